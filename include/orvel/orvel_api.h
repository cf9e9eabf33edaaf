/*
 * orvel_api: host library for the ORVEL family of USB logic analyzers
 * (18, 36 or 54 channels in groups of 18).
 *
 * Every function takes the opaque handle made by orvelapi_create_new_handle
 * first and returns an ihwapi_err_code_t; no function lets a C++ exception
 * escape. A null handle (orvelapi_free and orvelapi_set_log_callback accept
 * one), or a null pointer where a result is to be written, gives
 * INVALID_ARGUMENT and changes nothing.
 *
 * Threading: every function runs on the caller's thread. The long operations
 * (closing, capturing, firmware update, serial-number change) are started by
 * their call and go on on the handle's own threads; they report through the
 * flags below and through orvelapi_get_last_error, which the caller polls.
 * One handle may be called from several threads at once, except that
 * orvelapi_free must be its last call. The flag, counter and version readers
 * return at once. An instrument is held by one handle of the process at a
 * time. The library writes progress and failure lines on standard output,
 * unless a log callback takes them (orvelapi_set_log_callback).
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
 *  - MEMORY_BUDGET_REACHED (1017): a capture's transition stores reached the
 *    host memory budget (orvelapi_set_memory_limit) and the capture ended
 *    there in good order, like an overflow: trimmed to one common length,
 *    its capture-done flag set, its samples readable.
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
    X(UNKNOWN_ERROR, unknown, 999)            \
    X(MEMORY_BUDGET_REACHED, memory_budget_reached, 17)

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

/* Limits the launches check: a depth of 1 to ORVELAPI_MAX_SAMPLING_DEPTH
 * samples, and each half's output supply 0 (off) or ORVELAPI_VCC_GEN_MIN_MV to
 * ORVELAPI_VCC_GEN_MAX_MV. */
#define ORVELAPI_MAX_SAMPLING_DEPTH 9223372036854775ULL
#define ORVELAPI_VCC_GEN_MIN_MV 1800
#define ORVELAPI_VCC_GEN_MAX_MV 3300

#pragma pack(push, 4)

/* Capture settings; the layout (4-byte packing, 556 bytes) is part of the
 * binary interface. Thresholds and supply voltages are per 9-channel half
 * (two per group), pin modes and pulls per channel, output clocks per group
 * entry and clock. */
typedef struct orvelapi_settings_t {
    uint64_t sampling_depth;
    uint64_t post_trig_depth; /* checked (at most the depth), not applied: see the launches */
    uint32_t s_clk;
    uint32_t t_clk[2];
    uint16_t thresh_capture_mv[6];
    uint16_t vcc_gen_mv[6]; /* 1800-3300 mV (ORVELAPI_VCC_GEN_*), or 0: that half's supply off */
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

/* One transition: value 0/1 is the level from sample_index on, 3 marks an
 * empty channel (2, a burst of close transitions, never comes from this
 * interface, whose iterators return every transition). */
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

/* Builds a handle for a model (ORVEL_S, ORVEL_M or ORVEL_L) into *handle.
 * Opens nothing, but starts the handle's threads (USB link listener and
 * sender, store writers, change watcher). INVALID_ARGUMENT for another model
 * (no handle is made); UNKNOWN_ERROR when memory or threads run out. */
ORVEL_API ihwapi_err_code_t orvelapi_create_new_handle(void** handle, orvelapi_model_t model);
/* Destroys a handle and releases its instrument; a null handle is accepted.
 * Blocks until every thread of the handle has ended: a running capture is
 * aborted, a close, firmware update or serial-number change in progress runs
 * to its end first. Must be the last call on the handle. Returns OK. */
ORVEL_API ihwapi_err_code_t orvelapi_free(void* handle);
/* *ready: no operation is in progress: no capture, firmware update or
 * serial-number change launched and not ended, no close pending, and the
 * operation lock free (an open and a firmware check hold it too). */
ORVEL_API ihwapi_err_code_t orvelapi_get_ready_flag(void* handle, bool* ready);
/* The failure last recorded by a background operation (close, capture,
 * firmware update, serial-number change), or OK; the calls' own failures are
 * their results and are not stored here. Reading keeps it; the next open,
 * capture launch, firmware update or serial-number change clears it. */
ORVEL_API ihwapi_err_code_t orvelapi_get_last_error(void* handle);
/* The text of that failure (code, name and what failed, e.g. "1012
 * NOT_RESPONDING: no acknowledgement from endpoint 1 (configuration) ..."), or, when none is
 * stored, of the last exported call on this handle that failed; "" when
 * neither. Copies at most size - 1 characters and a NUL. INVALID_ARGUMENT for
 * a null `text` or a `size` of 0. */
ORVEL_API ihwapi_err_code_t orvelapi_get_last_error_text(void* handle, char* text, uint32_t size);
/* The text of the failure that the calling thread's own last failed call on
 * this handle returned ("orvelapi_trs_get_next: 1999 UNKNOWN_ERROR: ..."):
 * unlike orvelapi_get_last_error_text, a stored background failure does not
 * come first, and failures of other threads' calls do not replace it, so
 * a caller that has just seen a call fail reads that call's own text. ""
 * when none of this thread's calls on the handle failed (kept for the 64
 * threads that failed last). Calls refused before they reach the handle (a
 * null handle or output pointer) leave it unchanged. Copies at most size - 1
 * characters and a NUL; INVALID_ARGUMENT for a null `text` or a `size` of 0. */
ORVEL_API ihwapi_err_code_t orvelapi_get_call_error_text(void* handle, char* text, uint32_t size);

/* ---- Discovery and open ---------------------------------------------- */

/* Replaces the handle's device list with the instruments of the family on
 * USB: every model, also those other handles hold. Enumerates USB on the
 * caller's thread (any time, also during a capture); 2000 - e when libusb
 * fails with e. */
ORVEL_API ihwapi_err_code_t orvelapi_create_device_list(void* handle);
/* Why an instrument may be missing from the device list: the devices with
 * the instrument's USB ids (vendor 0x1FC9, product 0x82A5) that the handle's
 * last orvelapi_create_device_list could not open to read their serial
 * numbers, so it could not list them. Devices this process holds open are
 * listed, not counted. *count: how many (capped at 255; 0 before a list is
 * made and after orvelapi_free_device_list). *reason: 2000 - e for the
 * libusb error e that refused them (2003, LIBUSB_ERROR_ACCESS, when any
 * refused for want of permission: the udev rules are not installed; 2006,
 * LIBUSB_ERROR_BUSY: another program holds it), OK when *count is 0.
 * `text`, when not null, receives what to tell the user ("1 USB device with
 * the instrument's ids could not be opened: permission denied; install the
 * udev rules (see README, Real hardware)"), "" when *count is 0: at most
 * size - 1 characters and a NUL. INVALID_ARGUMENT for a null `count` or
 * `reason`, or a `text` with a `size` of 0. An open that finds no instrument
 * while such a device is attached returns DEVICE_NOT_FOUND with this text in
 * its error text. */
ORVEL_API ihwapi_err_code_t orvelapi_get_unopened_devices(void* handle, uint16_t* count, ihwapi_err_code_t* reason,
                                                          char* text, uint32_t size);
/* Empties the handle's device list. */
ORVEL_API ihwapi_err_code_t orvelapi_free_device_list(void* handle);
/* Entries of the device list, capped at 255; 0 before a list is made. */
ORVEL_API ihwapi_err_code_t orvelapi_get_devices_count(void* handle, uint16_t* count);
/* Entry `device_number` of the device list: copies of its serial number and
 * USB product string. UNKNOWN_ERROR for a number at or past the count
 * (descriptor untouched). */
ORVEL_API ihwapi_err_code_t orvelapi_get_device_descriptor(void* handle, uint8_t device_number,
                                                           orvelapi_descriptor_t* descriptor);
/* Where entry `device_number` of the device list sits on USB, as bus and
 * ports from the root hub down ("1-3.1": bus 1, root port 3, hub port 1), or
 * "" when USB did not say. Copies at most size - 1 characters and a NUL.
 * INVALID_ARGUMENT for a null `text` or a `size` of 0, UNKNOWN_ERROR for a
 * number at or past the count. */
ORVEL_API ihwapi_err_code_t orvelapi_get_device_location(void* handle, uint8_t device_number, char* text,
                                                         uint32_t size);
/* Opens the instrument with the descriptor's serial number (both fields
 * non-null, else INVALID_ARGUMENT; the description is not used) and blocks
 * until it is ready: up to 500 ms for the operation lock, up to 20 s for its
 * startup report (an instrument that sends none is not refused for it), then
 * its USB3 bridges, with up to three recovery trials of about 5 s. A close
 * of this handle requested before and still pending is waited for first, up
 * to 10 s, so the open never reports an instrument that the close then takes
 * away. Clears the stored failure, except when refused for the model or
 * another handle. INVALID_SERIAL: a serial of another model; BUSY: another
 * handle holds it, another instrument is open on this handle, an operation
 * keeps the lock or that close has not ended within its 10 s;
 * DEVICE_NOT_FOUND: not attached, or gone meanwhile, or its bridges cannot
 * be told apart from another instrument's (the text says why); ABORTED: a
 * close requested meanwhile cut it short; UNKNOWN_ERROR: the USB3 bridge
 * library cannot be loaded (the text names its file and the loader's reason);
 * 3000 + s: the bridges stay down (the link stays open: close it). */
ORVEL_API ihwapi_err_code_t orvelapi_device_open(void* handle, orvelapi_descriptor_t descriptor);
/* Opens, as orvelapi_device_open does, the first attached instrument of the
 * handle's model that no other handle of this process holds; the device list
 * is not used. DEVICE_NOT_FOUND when there is none; when the open of the
 * instrument chosen fails, its failure is returned (no other is tried). */
ORVEL_API ihwapi_err_code_t orvelapi_device_open_first(void* handle);
/* Starts closing on a thread of the handle and returns at once (also when
 * nothing is open). The close aborts a running capture and waits up to 30 s
 * for its end, waits for a firmware update or serial-number change to end,
 * makes an open in progress give up (ABORTED), then closes the USB link and
 * the bridges. The open flag turns false and the ready flag true once it has
 * completed; its failures go to orvelapi_get_last_error. */
ORVEL_API ihwapi_err_code_t orvelapi_device_close(void* handle);
/* *open: the handle holds the instrument's USB link, from early in an open
 * (before the bridges are up) until a close has completed or the link
 * dropped the instrument after an I/O failure. */
ORVEL_API ihwapi_err_code_t orvelapi_get_device_open_flag(void* handle, bool* open);
/* The firmware versions in the instrument's last status report: the MCU's
 * major and minor, and the FPGA's (group 0's FPGA code, high and low
 * nibble). 0 before the first report; a close keeps the last values. */
ORVEL_API ihwapi_err_code_t orvelapi_get_mcu_version_major(void* handle, uint8_t* major);
ORVEL_API ihwapi_err_code_t orvelapi_get_mcu_version_minor(void* handle, uint8_t* minor);
ORVEL_API ihwapi_err_code_t orvelapi_get_fpga_version_major(void* handle, uint8_t* major);
ORVEL_API ihwapi_err_code_t orvelapi_get_fpga_version_minor(void* handle, uint8_t* minor);

/* ---- Capture ---------------------------------------------------------- */

/* Asks the capture launched on the handle to stop and returns at once; it
 * ends with ABORTED (orvelapi_get_last_error) unless it has ended already,
 * within half a second (while the configuration loads, after the command in
 * flight; an instrument that does not acknowledge the stop adds its second
 * of waiting). Without a capture it does nothing; opens, closes and updates
 * go on. */
ORVEL_API ihwapi_err_code_t orvelapi_request_abort(void* handle);
/* Checks the settings and triggers, stores the configuration and starts a
 * capture on a thread of the handle, returning once it runs; resets the
 * flags, the progress and the trigger position and clears the stored
 * failure. Refused at once, nothing changed: INVALID_ARGUMENT for a trigger
 * type or channel out of range (edges take channels 0-17), INVALID_CONFIG for
 * settings the instrument cannot run (zero clock or depth, a depth above
 * 9 223 372 036 854 775 samples, post-trigger depth above the depth, an
 * output supply voltage of a half the model has outside 1800-3300 mV, an
 * unknown enumeration value, an external `trigger` with
 * trigger_b in use or with ext_trig_out_polarity unlike its edge), BUSY while
 * the last capture has not ended or a firmware update or serial-number
 * change runs (the capture flags are then reset). Later failures go to
 * orvelapi_get_last_error: DEVICE_NOT_OPEN without an open instrument, BUSY
 * when another operation keeps the lock for 5 s, ABORTED, NO_DATA after a
 * memory overflow, ... Both trigger engines stay in their flexible mode
 * here, so a capture keeps max(95 % of the depth, depth - 10000) samples
 * after the trigger whatever post_trig_depth says, and trig_order becomes 3. */
ORVEL_API ihwapi_err_code_t orvelapi_launch_new_capture_simple_trigger(void* handle,
                                                                       orvelapi_trigger_description_t trigger,
                                                                       orvelapi_trigger_description_t trigger_b,
                                                                       orvelapi_settings_t settings);
/* The capture flags, each reset by a launch:
 * - triggered: the instrument has reported the trigger;
 * - config done: the configuration is in the instrument (set before arming);
 * - armed: the instrument has acknowledged the run flag (after the resend
 *   that a lost acknowledgement needs, up to 2 x 500 ms after config done):
 *   it samples from then on, and its trigger can fire once its pre-trigger
 *   part (sampling_depth - post-trigger depth samples) is full;
 * - capture done: the capture has ended after its trigger, however it ended:
 *   complete (OK; NOT_RESPONDING when the instrument then left its stop
 *   unacknowledged), the host memory budget reached (MEMORY_BUDGET_REACHED,
 *   see orvelapi_set_memory_limit), a memory overflow or a silent bridge (NO_DATA: a
 *   bridge that delivers nothing for 5 s while a block waits, or that has
 *   delivered nothing since the trigger once the capture's duration,
 *   depth / sampling clock, and 5 s more have passed, unless another group
 *   is still being read up to the trigger), an abort or a close (ABORTED), a
 *   command link silent for 2 s or lost (NOT_RESPONDING), a failed bridge (a
 *   USB3 error), ... Whenever it is set the stores hold one trimmed,
 *   consistent capture: every channel that holds data starts at the same
 *   sample and ends at the total of orvelapi_get_available_samples, with no
 *   transition at or after it and the level of its last sample last. A
 *   channel group that never saw the trigger is uncaptured: its channels
 *   hold nothing (orvelapi_trs_get_next gives value 3) and the total leaves
 *   them out. A capture that ends before its trigger (configuration,
 *   countdown, trigger wait) never sets it and leaves the stores empty: poll
 *   orvelapi_get_last_error too. The ready flag turns true just after. */
ORVEL_API ihwapi_err_code_t orvelapi_get_triggered_flag(void* handle, bool* triggered);
ORVEL_API ihwapi_err_code_t orvelapi_get_config_done_flag(void* handle, bool* done);
ORVEL_API ihwapi_err_code_t orvelapi_get_armed_flag(void* handle, bool* armed);
ORVEL_API ihwapi_err_code_t orvelapi_get_capture_done_flag(void* handle, bool* done);
/* *total: samples that every channel's store holds so far; *post_trigger:
 * how many of them lie at or after the trigger position (total - position),
 * 0 until the trigger position is known. Both grow while a capture
 * streams. */
ORVEL_API ihwapi_err_code_t orvelapi_get_available_samples(void* handle, uint64_t* total, uint64_t* post_trigger);
/* *position: the trigger's sample index in the stores (the scale of
 * orvelapi_trs_t.sample_index); 0 from a launch until it is known. */
ORVEL_API ihwapi_err_code_t orvelapi_get_trigger_position(void* handle, int64_t* position);

/* ---- Transitions --------------------------------------------------------
 * Each channel has one iterator, shared by every caller of the handle and
 * stepped under its own lock: two threads stepping one channel interleave
 * their steps. Iterators read what the stores hold at that moment, also
 * while a capture appends; a new capture empties the stores, so reset them
 * after a launch. A step waits only for the store's short locks. A
 * channel_index at or past the model's channel count gives UNKNOWN_ERROR and
 * leaves the output untouched. */

/* Rewinds the iterator: the next step forward returns the first transition
 * (the channel's level at the first sample). */
ORVEL_API ihwapi_err_code_t orvelapi_trs_reset(void* handle, uint8_t channel_index);
/* Positions the iterator at target_sample: orvelapi_trs_get_next then returns
 * the first transition at or after it (the last one when none is), and
 * orvelapi_trs_get_previous the last at or before it (else the first). */
ORVEL_API ihwapi_err_code_t orvelapi_trs_before(void* handle, uint8_t channel_index, uint64_t target_sample);
/* Steps forward and writes the transition reached. At the channel's last
 * transition it writes that one again; an empty channel gives value 3. */
ORVEL_API ihwapi_err_code_t orvelapi_trs_get_next(void* handle, uint8_t channel_index, orvelapi_trs_t* out);
/* Steps back and writes the transition reached; at the first transition it
 * writes that one again; an empty channel gives value 3. */
ORVEL_API ihwapi_err_code_t orvelapi_trs_get_previous(void* handle, uint8_t channel_index, orvelapi_trs_t* out);
/* *not_last: the iterator's transition is not the channel's last one stored
 * so far; false for an empty channel. Right after orvelapi_trs_reset or
 * orvelapi_trs_before it first steps onto the first transition, as
 * orvelapi_trs_get_next would (which then returns the second): read the
 * first with orvelapi_trs_get_next before asking. */
ORVEL_API ihwapi_err_code_t orvelapi_trs_is_not_last(void* handle, uint8_t channel_index, bool* not_last);
/* Copies up to `capacity` transitions of the channel, from the iterator's
 * position on (as that many orvelapi_trs_get_next calls would return them),
 * into `out`, and stores how many it wrote in `written`. It stops after the
 * channel's last transition, so fewer than `capacity` means the end was
 * reached; the iterator then stands on the last one written. Holds the
 * channel's lock for the whole block. INVALID_ARGUMENT for a null `written`,
 * or a null `out` with a non-zero capacity. */
ORVEL_API ihwapi_err_code_t orvelapi_trs_get_block(void* handle, uint8_t channel_index, orvelapi_trs_t* out,
                                                   uint32_t capacity, uint32_t* written);

/* ---- Host memory budget --------------------------------------------------
 * A capture's transitions are kept in memory, in the stores of the handle.
 * They are charged, for the whole process (every handle), against one budget
 * in bytes: what the stores' blocks hold, which grows with the capture. When
 * they reach it, every capture running in the process ends there in good
 * order, as an overflow does: trimmed to one common length, capture done
 * set, its samples readable, and MEMORY_BUDGET_REACHED (1017) from
 * orvelapi_get_last_error with a text naming the budget and the samples kept
 * ("capture: the host memory budget of 1024.0 MiB for the transition stores
 * was reached (they held 1030.2 MiB): 81234567 samples kept of 200000000").
 * So a long capture of busy signals ends with what fitted instead of the
 * process being killed when memory runs out.
 *
 * The default, derived when a capture starts: U = the smaller of the
 * physical memory and the limit of the process's memory cgroup (v1 or v2,
 * the smallest on its path), less a reserve for the rest of the process of
 * max(U / 4, min(1 GiB, U / 2)): 2 GiB gives 1 GiB, 8 GiB gives 6 GiB,
 * 24 GiB gives 18 GiB. Not counted, beside it, are the buffers of fixed size
 * whatever the capture's length: per channel group two USB3 bridge buffers
 * of up to 128 MB each, and a pre-trigger ring of up to 10 000 000 records
 * of 16 bytes (160 MB); the reserve leaves room for them. The budget may
 * be passed by what one pass of the capture parses (a read of at most 16 MB
 * per group) before the capture sees it. */

/* Sets the budget in bytes; 0 restores the default. BUSY while a capture runs
 * anywhere in the process (its budget is fixed for the run): set it between
 * captures. */
ORVEL_API ihwapi_err_code_t orvelapi_set_memory_limit(uint64_t bytes);
/* *bytes: the budget in force while a capture runs; otherwise the one the
 * next capture would apply (the one set, or the default derived now).
 * INVALID_ARGUMENT for a null `bytes`. */
ORVEL_API ihwapi_err_code_t orvelapi_get_memory_limit(uint64_t* bytes);
/* *bytes: what the transition stores of the process hold now, counted as the
 * budget counts it. INVALID_ARGUMENT for a null `bytes`. */
ORVEL_API ihwapi_err_code_t orvelapi_get_memory_use(uint64_t* bytes);

/* ---- Log lines -----------------------------------------------------------
 * The library reports progress and failures as lines of text. Without a
 * callback they go to standard output, one line each, flushed. */

/* Levels of the lines (libusb's numbering). The library writes:
 * ERROR: an exported call failed (the line names the call, its code and what
 *   failed, as orvelapi_get_last_error_text does), or the USB3 bridge
 *   library (D3XX) could not be loaded;
 * INFO: everything else: the steps of an open, a capture, a close or an
 *   update, USB link events and retries.
 * WARNING and DEBUG are not written yet; a callback should accept any
 * level. */
typedef enum orvelapi_log_level_t {
    ORVELAPI_LOG_ERROR = 1,
    ORVELAPI_LOG_WARNING = 2,
    ORVELAPI_LOG_INFO = 3,
    ORVELAPI_LOG_DEBUG = 4
} orvelapi_log_level_t;

/* A log callback: `user` as given to orvelapi_set_log_callback, `level` an
 * orvelapi_log_level_t value, `line` one NUL-terminated line without its
 * newline, valid only during the call. */
typedef void (*orvelapi_log_fn)(void* user, int level, const char* line);

/* Sends the lines of `handle` to fn(user, level, line); a null fn restores
 * the default. With a null handle it sets the process-wide callback, which
 * gets the lines that belong to no handle (the loading of the D3XX library,
 * shared by the whole process) and the lines of every handle without a
 * callback of its own, including those written while
 * orvelapi_create_new_handle builds it. Without a process-wide callback
 * those go to standard output: set it first to keep standard output free of
 * the library's lines.
 *
 * Threading: fn is called on the thread that wrote the line: the caller's
 * thread inside an exported call, or one of the handle's threads (USB link,
 * close, capture and its workers, store writers, firmware update). The
 * calls for one handle, or for the process-wide callback, never overlap.
 * They may come while the library holds its own
 * locks, so fn must return soon, must not throw, and must not call any
 * function of this library: a line it causes is dropped, and
 * orvelapi_set_log_callback called from inside it returns BUSY. (A Python or
 * other interpreter binding therefore hands the lines to its own thread
 * rather than taking its interpreter lock here.) Once
 * orvelapi_set_log_callback returns, the callback it replaced is not running
 * and is not called again; once orvelapi_free returns, no line of that handle
 * reaches any callback. `user` must stay valid until then. */
ORVEL_API ihwapi_err_code_t orvelapi_set_log_callback(void* handle, orvelapi_log_fn fn, void* user);

#ifdef __cplusplus
} /* extern "C" */

/* ---- C++ linkage: capture without simple triggers, firmware, serial ----
 * Firmware images come in the order MCU, recovery MCU, FPGA; a null pointer
 * with length 0 is an empty image, a null one with another length gives
 * INVALID_ARGUMENT. */

/* As orvelapi_launch_new_capture_simple_trigger without triggers: neither
 * engine has a simple trigger, and no trigger program can be given, so the
 * engines' tables are empty too. t_clk is not used: the engines run at
 * 250 MHz. */
ORVEL_API ihwapi_err_code_t orvelapi_launch_new_capture_complex_trigger(void* handle, orvelapi_settings_t settings);
/* *needed: whether an image must be installed (the recovery, MCU, then FPGA
 * image is asked about; the first that must answers true): its signature
 * file on the instrument is missing or holds another digest. An empty image
 * never must. Writes false first. Asks the instrument on the caller's thread
 * under the operation lock, waited for 500 ms; BUSY at once while a capture,
 * a firmware update (its restart included) or a serial-number change is
 * pending or running; DEVICE_NOT_OPEN without an open instrument;
 * NOT_RESPONDING when it does not answer (three 5 s waits in a row per file
 * request, up to 40 s for a checksum). */
ORVEL_API ihwapi_err_code_t orvelapi_check_fw_update_needed(void* handle, bool* needed, char* mcu, uint32_t mcu_len,
                                                            char* recovery, uint32_t recovery_len, char* fpga,
                                                            uint32_t fpga_len);
/* Starts installing the images on a thread of the handle and returns at once.
 * Refused at once, leaving the running operation's done flag and stored
 * failure as they are: BUSY while a capture, another update (its restart
 * included) or a serial-number change is pending or running, or a close is;
 * DEVICE_NOT_OPEN without an open instrument. Otherwise clears the stored
 * failure and the done flag; the thread waits up to 5 s for the operation
 * lock (BUSY), installs each non-empty image that must be (each non-empty
 * one when `force`), FPGA first, then recovery, then MCU, and restarts the
 * instrument (into its boot loader after an MCU image), opens it again under
 * the serial number last written to it and brings its bridges back, all
 * under the lock. An image is written only after its old signature file is
 * removed, and its new signature only after the instrument proved the image;
 * a failure after that removes the new signature again. No restart happens
 * while any of the three images lacks its signature file or has an empty one
 * (an earlier install or signature write cut short): FIRMWARE_ERROR naming
 * the image to install again; nor while the serial-number file does not hold
 * the serial number to come back under. After the restart the versions the
 * instrument reports are logged; an instrument that reports running its
 * recovery image (an image did not verify) fails the update with
 * FIRMWARE_ERROR (install the three images again with `force`). Success sets
 * the done flag; failures go to orvelapi_get_last_error (FIRMWARE_ERROR,
 * NOT_RESPONDING when it does not come back, ...). An update is not aborted
 * by orvelapi_request_abort. */
ORVEL_API ihwapi_err_code_t orvelapi_launch_fw_update(void* handle, bool force, char* mcu, uint32_t mcu_len,
                                                      char* recovery, uint32_t recovery_len, char* fpga,
                                                      uint32_t fpga_len);
/* Asks the instrument to restart into its boot loader, waiting up to 5 s on
 * the caller's thread for its status report, then starts a close as
 * orvelapi_device_close does. Refused, nothing sent and the instrument left
 * open: DEVICE_NOT_OPEN without an open instrument; BUSY while a capture, a
 * firmware update or a serial-number change is pending or running;
 * FIRMWARE_ERROR when an image has no signature file or an empty one (an
 * install or signature write cut short: the boot loader would not verify
 * it and start the recovery image), the text naming the image to install
 * again, or when its serial-number file does not hold the serial number
 * it is to come back under (a serial-number change cut short). Otherwise OK
 * whether or not the instrument answered the request.
 * NOT_RESPONDING when the send queue stays full. */
ORVEL_API ihwapi_err_code_t orvelapi_reboot_and_close(void* handle);
/* *done: the firmware update or serial-number change launched last on this
 * handle has succeeded; false from its launch on, and after a failure. */
ORVEL_API ihwapi_err_code_t orvelapi_get_firmware_update_done_flag(void* handle, bool* done);
/* *progress, 0 to 100: the handle's progress value: the image being written
 * during an update (from 0 again for each image and each check), the share
 * of the post-trigger samples collected during a capture. */
ORVEL_API ihwapi_err_code_t orvelapi_get_firmware_update_progress(void* handle, uint8_t* progress);
/* Writes `length` characters (not NUL-terminated) as the instrument's new
 * serial number, which it takes at its next restart; this handle then keeps
 * holding it under the new number. Refused at once: INVALID_SERIAL unless
 * it is at most 127 characters: this model's product code (7391601, 7391602
 * or 7391603) followed by the unit number's digits, at least one;
 * DEVICE_NOT_OPEN without an open instrument; BUSY as for
 * orvelapi_launch_fw_update. Otherwise clears the stored failure and the
 * done flag and writes on a thread of the handle (up to 5 s for the
 * operation lock: BUSY); success sets the done flag (the handle knows the
 * new number by then), failures go to orvelapi_get_last_error. */
ORVEL_API ihwapi_err_code_t orvelapi_change_sn(void* handle, char* serial_number, uint32_t length);
#endif

#endif /* ORVEL_API_H */
