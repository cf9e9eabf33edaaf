#pragma once
// Faults the virtual instrument can be told to show. Counters ("next n") count
// down as they are used; set a large value for "every time".
#include <cstdint>
#include <limits>
#include <vector>

namespace orvel_virtual {

inline constexpr unsigned always = std::numeric_limits<unsigned>::max();

// How the host sees an unplug on the command link: every transfer on a handle
// of the lost connection (including one blocked at that moment) fails with
// LIBUSB_ERROR_IO or LIBUSB_ERROR_NO_DEVICE.
enum class usb_failure { io_error, no_device };

// Faults of the command link (libusb side).
struct link_faults {
    // The firmware takes frames but answers nothing: no echo, handler answers
    // suppressed (send_raw still goes out).
    bool silent = false;
    // Applied to outgoing frames (instrument to host), in this order.
    unsigned drop_frames = 0;     // next n frames are lost
    unsigned corrupt_crc = 0;     // next n frames carry a flipped CRC
    unsigned garbage_frames = 0;  // next n frames are preceded by `garbage`
    std::vector<uint8_t> garbage{0x13, 0x55, 0x00, 0xAA, 0x55, 0xFE};
    int only_endpoint = -1;  // the three counters above apply to this endpoint only (-1: any)
    // Frames from the host that never reach the firmware (not recorded either).
    unsigned lose_received = 0;
    // OUT transfers are NAKed: each waits out its time-out and reports
    // LIBUSB_ERROR_TIMEOUT with nothing transferred.
    bool nak_out = false;
    // Bulk OUT transfers deliver at most this many bytes; a longer one waits
    // out its time-out and reports LIBUSB_ERROR_TIMEOUT with the delivered
    // count (a short write). 0: no limit.
    uint32_t max_out_chunk = 0;
    // The next n bulk transfers (either direction) fail with `transfer_error`
    // (a negative libusb code) without touching the connection.
    unsigned fail_transfers = 0;
    int transfer_error = -1;
    // libusb_open of this instrument fails with this negative libusb code (0: opens):
    // LIBUSB_ERROR_ACCESS is a host without the udev rules, LIBUSB_ERROR_BUSY
    // a device another program holds ("usb-access-denied", "usb-busy").
    int open_error = 0;
};

// Faults of one USB3 bridge (D3XX side).
struct bridge_faults {
    // The bridge is absent from the next n device lists the host builds
    // (every bridge open builds one), as if it enumerated late.
    unsigned missing_for_lists = 0;
    // The bridge reports no usable location: its device-list node's LocId
    // is 0.
    bool no_location = false;
    // Each pipe read returns at most this many bytes, with success status
    // (a short read). 0: no limit. Without it a read still ends short when the
    // stream pauses inside a USB packet (see bridge.h).
    uint32_t max_read_chunk = 0;
    // The next n pipe reads deliver nothing and time out.
    unsigned timeout_reads = 0;
    // The instrument's OUT FIFO takes at most this many bytes of a pipe
    // write; a longer write waits out its time-out and returns FT_TIMEOUT with
    // the bytes taken reported (a short write). 0: no limit.
    uint32_t max_write_chunk = 0;
    // The next n pipe writes take nothing and time out (the FIFO is full).
    unsigned timeout_writes = 0;
    // Every pipe read, write, flush and GPIO call fails with this D3XX status
    // (0: none). Unplugging makes the bridges fail with FT_IO_ERROR by itself.
    uint32_t fail_status = 0;
    // A bridge that breaks in the middle of a stream: when not 0, the n-th
    // pipe read from now and every read after it fail with
    // `broken_read_status` (the reads before it, and every other call, work).
    unsigned break_at_read = 0;
    uint32_t broken_read_status = 4;  // FT_IO_ERROR
};

}  // namespace orvel_virtual
