/*
 * orvel_api: host library for the ORVEL family of USB logic analyzers
 * (18, 36 or 54 channels in groups of 18).
 *
 * Every function takes the opaque handle made by orvelapi_create_new_handle
 * first and returns an ihwapi_err_code_t; no function lets a C++ exception
 * escape. Work that runs on the library's background threads (closing,
 * capturing, firmware update, serial-number change) reports its failure
 * later through orvelapi_get_last_error.
 *
 * This header compiles as C (C11) and as C++. The seven functions declared in
 * the __cplusplus section at the end are exported under C++ (mangled) names.
 */
#ifndef ORVEL_API_H
#define ORVEL_API_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#if defined(ORVEL_API_BUILDING)
#define ORVEL_API __declspec(dllexport)
#else
#define ORVEL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ORVEL_API __attribute__((visibility("default")))
#else
#define ORVEL_API
#endif

#ifdef __cplusplus
#define ORVEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define ORVEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/*
 * Result of every exported function.
 *  - 1000 + n: hardware error n raised by the instrument layers.
 *  - 2000 - e: the USB bulk interface (libusb) failed with libusb error e
 *    (e is negative, so an I/O error, -1, gives 2001; these never collide
 *    with UNKNOWN_ERROR).
 *  - 3000 + s: a USB3 bridge (D3XX) call failed with status s.
 *  - UNKNOWN_ERROR: anything else (bad channel or device index, internal
 *    failure, out of memory).
 */
/* The hardware errors as one list, X(API name, library name, hardware code n):
 * the API code is 1000 + n. The library's own error enumeration (hw::error_code)
 * is made from this same list, so the two cannot drift apart. */
#define ORVEL_HW_ERROR_LIST(X)                \
    X(NOT_SUPPORTED, not_supported, 1)        \
    X(DEVICE_NOT_OPEN, device_not_open, 2)    \
    X(DEVICE_NOT_FOUND, device_not_found, 3)  \
    X(INVALID_SERIAL, invalid_serial, 4)      \
    X(INVALID_CONFIG, invalid_config, 5)      \
    X(INVALID_ARGUMENT, invalid_argument, 6)  \
    X(BUSY, busy, 7)                          \
    X(ABORTED, aborted, 8)                    \
    X(POWER_FAILURE, power_failure, 9)        \
    X(PLL_FAILURE, pll_failure, 10)           \
    X(FLUSH_TIMEOUT, flush_timeout, 11)       \
    X(NOT_RESPONDING, not_responding, 12)     \
    X(NO_DATA, no_data, 13)                   \
    X(FIRMWARE_ERROR, firmware_error, 14)     \
    X(FIRM_UPDT_FAILED, firm_updt_failed, 15) \
    X(DATA_NOT_ALIGNED, data_not_aligned, 16) \
    X(HARDWARE_FAULT, hardware_fault, 100)    \
    X(UNKNOWN_ERROR, unknown, 999)

#define ORVEL_API_ERROR_ENTRY_(name, lib_name, n) name = 1000 + (n),
typedef enum ihwapi_err_code_t {
    OK = 0,
    HW_ERRORS = 1000,
    ORVEL_HW_ERROR_LIST(ORVEL_API_ERROR_ENTRY_) USB_ERRORS = 2000,
    USB3_ERRORS = 3000,
    NOT_IMPLEMENTED = 99998
} ihwapi_err_code_t;
#undef ORVEL_API_ERROR_ENTRY_

typedef enum orvelapi_trigger_type_t {
    TRG_FALLING = 0,
    TRG_RISING = 1,
    TRG_CHANGE = 3,
    TRG_EXT_FALLING = 15,
    TRG_EXT_RISING = 31,
    TRG_NOTRIG = 99
} orvelapi_trigger_type_t;

typedef enum orvelapi_state_clk_mode_t {
    SCLK_DISABLE = 0,
    SCLK_RISING = 1,
    SCLK_FALLING = 2,
    SCLK_DUAL = 3
} orvelapi_state_clk_mode_t;

typedef enum orvelapi_state_clk_source_t { SCLK_CH9 = 0, SCLK_CH18 = 1 } orvelapi_state_clk_source_t;

typedef enum orvelapi_timebase_clk_t { TIMEBASE_INTERNAL = 3, TIMEBASE_EXTERNAL = 2 } orvelapi_timebase_clk_t;

typedef enum orvelapi_io_type_t {
    IO_IN = 0, /* input */
    IO_PP = 1, /* push-pull */
    IO_OD = 2  /* open-drain */
} orvelapi_io_type_t;

typedef enum orvelapi_pull_t { PULL_DOWN = 0, PULL_UP = 1 } orvelapi_pull_t;

typedef enum orvelapi_model_t {
    ORVEL_S = 7001, /* 18 channels */
    ORVEL_M = 7002, /* 36 channels */
    ORVEL_L = 7003  /* 54 channels */
} orvelapi_model_t;

/* An instrument found on USB. Both strings are NUL-terminated copies that
 * belong to the caller; they are allocated with malloc() and released with
 * free(). */
typedef struct orvelapi_descriptor_t {
    char* serial_number;
    char* description; /* USB product string */
} orvelapi_descriptor_t;

/* A simple trigger: `channel` -1 means any channel (TRG_CHANGE only). */
typedef struct orvelapi_trigger_description_t {
    orvelapi_trigger_type_t type;
    int8_t channel;
} orvelapi_trigger_description_t;

#pragma pack(push, 4)

/* Capture settings; the layout (4-byte packing, 556 bytes) is part of the
 * binary interface. Thresholds and supply voltages are per 9-channel half
 * (two per group), pin modes and pulls per channel, output clocks per group
 * entry and clock. */
typedef struct orvelapi_settings_t {
    uint64_t sampling_depth;
    uint64_t post_trig_depth;
    uint32_t s_clk;
    uint32_t t_clk[2];
    uint16_t thresh_capture_mv[6];
    uint16_t vcc_gen_mv[6];
    orvelapi_io_type_t io_type[54];
    orvelapi_pull_t io_pull[54];
    orvelapi_state_clk_mode_t state_clk_mode;
    orvelapi_state_clk_source_t state_clk_src;
    orvelapi_timebase_clk_t timebase_src;
    bool ext_trig_50r;
    uint16_t ext_in_threshold_mv;
    bool ext_trig_out_polarity;
    uint8_t trig_order;
    bool oci_clk_out_enable[3][2];
    uint64_t oci_clk_out_freq[3][2];
} orvelapi_settings_t;

/* One transition: value 0/1 is the new level, 2 marks a burst of close
 * transitions, 3 an empty channel. */
typedef struct orvelapi_trs_t {
    uint8_t value;
    uint64_t sample_index;
} orvelapi_trs_t;

#pragma pack(pop)

ORVEL_STATIC_ASSERT(sizeof(ihwapi_err_code_t) == 4, "error codes are 32-bit");
ORVEL_STATIC_ASSERT(sizeof(orvelapi_trigger_type_t) == 4, "enumerations are 32-bit");
ORVEL_STATIC_ASSERT(sizeof(orvelapi_trigger_description_t) == 8, "trigger description is 8 bytes");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_trigger_description_t, channel) == 4, "channel follows type");
ORVEL_STATIC_ASSERT(sizeof(orvelapi_trs_t) == 12, "transition record is 12 bytes");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_trs_t, sample_index) == 4, "sample index at offset 4");
ORVEL_STATIC_ASSERT(sizeof(orvelapi_settings_t) == 556, "settings record is 556 bytes");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, post_trig_depth) == 8, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, s_clk) == 16, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, t_clk) == 20, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, thresh_capture_mv) == 28, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, vcc_gen_mv) == 40, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, io_type) == 52, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, io_pull) == 268, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, state_clk_mode) == 484, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, state_clk_src) == 488, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, timebase_src) == 492, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, ext_trig_50r) == 496, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, ext_in_threshold_mv) == 498, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, ext_trig_out_polarity) == 500, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, trig_order) == 501, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, oci_clk_out_enable) == 502, "settings layout");
ORVEL_STATIC_ASSERT(offsetof(orvelapi_settings_t, oci_clk_out_freq) == 508, "settings layout");

/* ---- Handle ---------------------------------------------------------- */

/* Builds a handle for a model (ORVEL_S, ORVEL_M or ORVEL_L; any other value
 * gives INVALID_ARGUMENT and no handle). Opens nothing. */
ORVEL_API ihwapi_err_code_t orvelapi_create_new_handle(void** handle, orvelapi_model_t model);
/* Destroys a handle; a null handle is accepted. */
ORVEL_API ihwapi_err_code_t orvelapi_free(void* handle);
/* True when no operation (open, close, capture, update) is in progress. */
ORVEL_API ihwapi_err_code_t orvelapi_get_ready_flag(void* handle, bool* ready);
/* The failure last recorded by a background operation, or OK. Kept until the
 * next open, capture launch, firmware update or serial-number change. */
ORVEL_API ihwapi_err_code_t orvelapi_get_last_error(void* handle);
/* The text of that failure (code, name and what failed, e.g. "1012
 * NOT_RESPONDING: no acknowledgement from endpoint 3 ..."), or, when none is
 * stored, of the last exported call on this handle that failed; "" when
 * neither. Copies at most size - 1 characters and a NUL. */
ORVEL_API ihwapi_err_code_t orvelapi_get_last_error_text(void* handle, char* text, uint32_t size);

/* ---- Discovery and open ---------------------------------------------- */

ORVEL_API ihwapi_err_code_t orvelapi_create_device_list(void* handle);
ORVEL_API ihwapi_err_code_t orvelapi_free_device_list(void* handle);
/* Entries of the device list, capped at 255. */
ORVEL_API ihwapi_err_code_t orvelapi_get_devices_count(void* handle, uint16_t* count);
ORVEL_API ihwapi_err_code_t orvelapi_get_device_descriptor(void* handle, uint8_t device_number,
                                                           orvelapi_descriptor_t* descriptor);
/* Opens the instrument with the descriptor's serial number; both fields must
 * be non-null (INVALID_ARGUMENT otherwise). */
ORVEL_API ihwapi_err_code_t orvelapi_device_open(void* handle, orvelapi_descriptor_t descriptor);
ORVEL_API ihwapi_err_code_t orvelapi_device_open_first(void* handle);
/* Starts closing; the open flag turns false once the close has completed. */
ORVEL_API ihwapi_err_code_t orvelapi_device_close(void* handle);
ORVEL_API ihwapi_err_code_t orvelapi_get_device_open_flag(void* handle, bool* open);
ORVEL_API ihwapi_err_code_t orvelapi_get_mcu_version_major(void* handle, uint8_t* major);
ORVEL_API ihwapi_err_code_t orvelapi_get_mcu_version_minor(void* handle, uint8_t* minor);
ORVEL_API ihwapi_err_code_t orvelapi_get_fpga_version_major(void* handle, uint8_t* major);
ORVEL_API ihwapi_err_code_t orvelapi_get_fpga_version_minor(void* handle, uint8_t* minor);

/* ---- Capture ---------------------------------------------------------- */

ORVEL_API ihwapi_err_code_t orvelapi_request_abort(void* handle);
ORVEL_API ihwapi_err_code_t orvelapi_launch_new_capture_simple_trigger(void* handle,
                                                                       orvelapi_trigger_description_t trigger,
                                                                       orvelapi_trigger_description_t trigger_b,
                                                                       orvelapi_settings_t settings);
ORVEL_API ihwapi_err_code_t orvelapi_get_triggered_flag(void* handle, bool* triggered);
ORVEL_API ihwapi_err_code_t orvelapi_get_config_done_flag(void* handle, bool* done);
ORVEL_API ihwapi_err_code_t orvelapi_get_capture_done_flag(void* handle, bool* done);
ORVEL_API ihwapi_err_code_t orvelapi_get_available_samples(void* handle, uint64_t* total, uint64_t* post_trigger);
ORVEL_API ihwapi_err_code_t orvelapi_get_trigger_position(void* handle, int64_t* position);

/* ---- Transitions (channel_index below the model's channel count) ------ */

ORVEL_API ihwapi_err_code_t orvelapi_trs_reset(void* handle, uint8_t channel_index);
ORVEL_API ihwapi_err_code_t orvelapi_trs_before(void* handle, uint8_t channel_index, uint64_t target_sample);
ORVEL_API ihwapi_err_code_t orvelapi_trs_get_next(void* handle, uint8_t channel_index, orvelapi_trs_t* out);
ORVEL_API ihwapi_err_code_t orvelapi_trs_get_previous(void* handle, uint8_t channel_index, orvelapi_trs_t* out);
ORVEL_API ihwapi_err_code_t orvelapi_trs_is_not_last(void* handle, uint8_t channel_index, bool* not_last);
/* Copies up to `capacity` transitions of the channel, from the iterator's
 * position on (as that many orvelapi_trs_get_next calls would return them),
 * into `out`, and stores how many it wrote in `written`. It stops after the
 * channel's last transition, so fewer than `capacity` means the end was
 * reached; the iterator then stands on the last one written. */
ORVEL_API ihwapi_err_code_t orvelapi_trs_get_block(void* handle, uint8_t channel_index, orvelapi_trs_t* out,
                                                   uint32_t capacity, uint32_t* written);

#ifdef __cplusplus
} /* extern "C" */

/* ---- C++ linkage: capture without simple triggers, firmware, serial --- */

ORVEL_API ihwapi_err_code_t orvelapi_launch_new_capture_complex_trigger(void* handle, orvelapi_settings_t settings);
/* Images in the order MCU, recovery MCU, FPGA; a null pointer with length 0
 * is an empty image. */
ORVEL_API ihwapi_err_code_t orvelapi_check_fw_update_needed(void* handle, bool* needed, char* mcu, uint32_t mcu_len,
                                                            char* recovery, uint32_t recovery_len, char* fpga,
                                                            uint32_t fpga_len);
ORVEL_API ihwapi_err_code_t orvelapi_launch_fw_update(void* handle, bool force, char* mcu, uint32_t mcu_len,
                                                      char* recovery, uint32_t recovery_len, char* fpga,
                                                      uint32_t fpga_len);
ORVEL_API ihwapi_err_code_t orvelapi_reboot_and_close(void* handle);
ORVEL_API ihwapi_err_code_t orvelapi_get_firmware_update_done_flag(void* handle, bool* done);
ORVEL_API ihwapi_err_code_t orvelapi_get_firmware_update_progress(void* handle, uint8_t* progress);
/* Serial number as `length` characters, not NUL-terminated. */
ORVEL_API ihwapi_err_code_t orvelapi_change_sn(void* handle, char* serial_number, uint32_t length);
#endif

#endif /* ORVEL_API_H */
