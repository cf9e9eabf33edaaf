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
    uint64_t short_reads = 0;  // reads ended early with success by max_read_chunk
    uint64_t read_timeouts = 0;
    uint64_t writes = 0;  // FT_WritePipe calls that succeeded
    uint64_t bytes_written = 0;
    uint64_t aborts = 0;           // FT_AbortPipe
    uint64_t implicit_aborts = 0;  // aborts done by a read that followed a timed-out read
    uint64_t flushes = 0;          // FT_FlushPipe
    uint64_t set_pipe_timeouts = 0;
    uint64_t gpio_calls = 0;
};

}  // namespace orvel_virtual
