#pragma once
// What the virtual instrument counted; read by tests, never reset except by
// instrument::reset_counters.
#include <cstdint>

namespace orvel_virtual {

struct link_counters {
    uint64_t opens = 0;            // libusb_open on any connection of this instrument
    uint64_t closes = 0;           // libusb_close
    uint64_t claims = 0;           // successful libusb_claim_interface
    uint64_t releases = 0;         // libusb_release_interface (and implicit releases on close)
    uint64_t resets = 0;           // libusb_reset_device
    uint64_t kernel_detaches = 0;  // libusb_detach_kernel_driver
    uint64_t out_transfers = 0;    // bulk OUT transfers that delivered their bytes
    uint64_t in_transfers = 0;     // bulk IN transfers that returned bytes
    uint64_t out_timeouts = 0;
    uint64_t in_timeouts = 0;
    uint64_t transfer_errors = 0;   // transfers failed by unplug or by an injected error
    uint64_t short_out = 0;         // OUT transfers cut short by max_out_chunk (then timed out)
    uint64_t frames_received = 0;   // valid frames from the host (lost ones excluded)
    uint64_t bad_frames = 0;        // frames from the host with a bad CRC or length
    uint64_t unknown_endpoint = 0;  // valid frames for an endpoint with no handler (logged, ignored)
    uint64_t frames_sent = 0;       // frames queued towards the host (dropped ones excluded)
    uint64_t frames_dropped = 0;    // lost by a fault, by silence or by the IN buffer being full
    uint64_t echoes_answered = 0;
};

struct bridge_counters {
    uint64_t opens = 0;  // FT_Create
    uint64_t closes = 0;
    uint64_t reads = 0;  // FT_ReadPipe calls
    uint64_t bytes_read = 0;
    uint64_t short_reads = 0;  // successful reads of less than asked (short packet, max_read_chunk)
    uint64_t read_timeouts = 0;
    uint64_t writes = 0;           // FT_WritePipe calls that succeeded
    uint64_t bytes_written = 0;    // bytes the OUT pipe took (short writes included)
    uint64_t write_timeouts = 0;   // writes that timed out (with part of their bytes taken or none)
    uint64_t short_writes = 0;     // writes that timed out after the FIFO took part of their bytes
    uint64_t aborts = 0;           // FT_AbortPipe
    uint64_t implicit_aborts = 0;  // aborts done by a read that followed a timed-out read
    uint64_t flushes = 0;          // FT_FlushPipe
    uint64_t set_pipe_timeouts = 0;
    uint64_t gpio_calls = 0;
};

// What the host did that a real USB library punishes (a crash, freed memory
// read, the wrong device opened) or that leaves a real instrument broken (a
// restart onto firmware its boot loader rejects), which the virtual bench
// records instead, with a line each in bench::misuse_log(). Correct host code
// leaves all of it zero; tests check that (tests/support/virtual_checks.h).
struct host_misuse {
    // FT_Close or libusb_close on a handle while another call on that handle
    // was still running (the call then fails with FT_INVALID_HANDLE or
    // LIBUSB_ERROR_NO_DEVICE).
    uint64_t closed_in_flight = 0;
    // A call with a handle the host had already closed (double close included).
    uint64_t used_after_close = 0;
    // FT_GetDeviceInfoList or FT_Create by index on a thread whose own device
    // list was replaced by another thread's FT_CreateDeviceInfoList: the list
    // is process-wide, so list-then-open needs one lock around both.
    uint64_t list_races = 0;
    // Images that did not verify when the host restarted the instrument (a
    // reboot or boot-loader request): "fpga.bin", "mcu.bin" or
    // "recovery_mcu.bin" missing, its ".hash" file missing, or the ".hash"
    // not the image's SHA-256. One per image; the instrument then runs its
    // recovery image (orvel_virtual::files::running_recovery).
    uint64_t unverified_restarts = 0;
    // Restarts requested while "sn.txt" was missing, empty or held no serial
    // number of the instrument's model; the instrument kept its serial.
    uint64_t invalid_serial_files = 0;

    uint64_t total() const {
        return closed_in_flight + used_after_close + list_races + unverified_restarts + invalid_serial_files;
    }
};

}  // namespace orvel_virtual
