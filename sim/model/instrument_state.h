#pragma once
// Inside of one virtual instrument: the connection state, the command link
// in both directions, the firmware's handlers and timers, the bridges.
// Lock order: bench mutex, then instrument mutex `m`, then bridge mutexes.
// Handlers, timers and power-up hooks run under `dispatch_m` (recursive, so
// that a handler may call back into the instrument) and never under `m`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "model/frame_codec.h"
#include "model/host_objects.h"
#include "orvel_virtual/instrument.h"

namespace orvel_virtual::detail {

struct instrument_state {
    using clock = std::chrono::steady_clock;

    // The public object and its owner; set by the bench at attach.
    instrument* self = nullptr;
    std::weak_ptr<instrument> weak;

    mutable std::mutex desc_m;  // a leaf lock: taken under `m` too
    instrument_desc desc;
    std::string next_serial;  // applied at the next power-up when not empty
    uint16_t model = 0;
    uint8_t groups = 1;

    mutable std::mutex m;
    mutable std::condition_variable cv;  // IN data, connection changes, received frames
    bool attached = true;
    bool plugged = true;
    uint64_t generation = 1;  // one per connection (replug makes a new one)
    uint8_t usb_address = 0;  // the command link's address on its bus, one per connection (set by the bench)
    bool kernel_driver = false;
    std::set<libusb_device_handle*> handles;  // open on any connection

    // Towards the host: one entry per USB transfer the firmware queued.
    struct in_chunk {
        std::vector<uint8_t> bytes;
        size_t pos = 0;
        bool end = true;  // ends the host's transfer (short packet)
        clock::time_point release;
    };
    static constexpr size_t in_capacity = size_t(1) << 20;
    std::deque<in_chunk> in;
    size_t in_bytes = 0;

    // From the host.
    frame_decoder decoder;
    static constexpr size_t received_capacity = 100000;
    std::deque<frame> received;

    link_faults faults;
    link_counters counters;
    std::map<uint8_t, frame_handler> handlers;
    std::recursive_mutex dispatch_m;
    std::atomic<std::thread::id> dispatch_owner{};
    std::set<uint64_t> live_timers;

    std::vector<std::unique_ptr<orvel_virtual::bridge>> bridges;
    std::map<std::type_index, std::shared_ptr<void>> ext;
    static constexpr size_t log_capacity = 1000;
    mutable std::mutex log_m;  // may be taken under `m`
    std::deque<std::string> log;

    // Host side of the command link (called by the libusb stand-in).
    int bulk_out(libusb_device_handle* h, const uint8_t* data, int length, int* transferred, unsigned timeout_ms);
    int bulk_in(libusb_device_handle* h, uint8_t* data, int length, int* transferred, unsigned timeout_ms);
    // Non-zero libusb code when `h` can no longer be used. Caller holds `m`.
    int handle_error(const libusb_device_handle* h) const;
    bool connection_open(const libusb_device_handle* h) const { return handle_error(h) == 0; }

    // Queues a frame towards the host after the link faults; false when it
    // did not go out (silent, unplugged, dropped, buffer full).
    bool queue_frame(uint8_t endpoint, std::span<const uint8_t> payload, uint8_t ack, std::chrono::milliseconds delay);
    // Caller holds `m`.
    bool queue_bytes_locked(std::vector<uint8_t> bytes, bool end, clock::time_point release);

    // Runs the firmware on one received frame.
    void dispatch(frame f);
    // Runs `fn` as firmware code (serialised with handlers and timers).
    template <class Fn>
    void as_firmware(Fn&& fn) {
        std::lock_guard lock(dispatch_m);
        const auto previous = dispatch_owner.exchange(std::this_thread::get_id());
        try {
            fn();
        } catch (const std::exception& e) {
            log_line(std::string("firmware code failed: ") + e.what());
        } catch (...) {
            log_line("firmware code failed");
        }
        dispatch_owner.store(previous);
    }

    // Ends the current connection: handles die with `code`, bridges fail,
    // blocked calls wake, timers stop.
    void end_connection(int code, bool detaching);
    // Starts a new connection of an unplugged instrument, at `root_port`
    // (0: where it was), with the next free address; then the power-up
    // hooks run. Nothing when it is plugged or detached.
    void plug_in(uint8_t root_port);
    void power_up();
    void cancel_timers();

    void log_line(const std::string& text);

    static std::shared_ptr<instrument> create(instrument_desc desc);
};

}  // namespace orvel_virtual::detail
