#pragma once
// One virtual instrument on the bench: its USB identity, its command link
// (endpoint handlers, frames to the host, what it received), its bridges,
// its faults and counters.
//
// Threading: every method may be called from any thread. Endpoint handlers
// and timer callbacks of one instrument run one at a time (never
// concurrently with each other), so state they share needs no lock of its
// own unless a byte source or the test thread reads it too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <typeindex>
#include <vector>

#include "orvel_virtual/bridge.h"
#include "orvel_virtual/counters.h"
#include "orvel_virtual/faults.h"
#include "orvel_virtual/types.h"

namespace orvel_virtual {

namespace detail {
struct instrument_state;
}

class instrument;
using instrument_ptr = std::shared_ptr<instrument>;

// Firmware code for one endpoint of the command link. Runs on the host's
// transmitting thread, inside the bulk OUT transfer that completed the frame
// (a handler that blocks holds that transfer), or on the bench's timer thread.
// Answers go out with instrument::send_frame.
using frame_handler = std::function<void(instrument& self, const frame& f)>;

using timer_id = uint64_t;

class instrument {
public:
    ~instrument();
    instrument(const instrument&) = delete;
    instrument& operator=(const instrument&) = delete;

    // Identity.
    instrument_desc desc() const;
    std::string serial() const;
    uint16_t model() const;
    uint8_t groups() const;

    // Bus state. Unplugging ends the current connection: blocked and later
    // transfers on its handles fail as `how` says, its bridges fail with
    // FT_IO_ERROR, and it leaves the device lists. Replugging makes a new
    // connection (old handles stay dead), clears the IN buffer and the
    // firmware's receive state, and runs the power-up hooks again.
    bool attached() const;
    bool plugged() const;
    void unplug(usb_failure how = usb_failure::io_error);
    // Plugs it in again at the root port it had.
    void replug();
    // Moves it to another root port (1 to 15; std::invalid_argument
    // otherwise): unplugged (no-device errors) unless it is already, then
    // plugged in there, its command link and bridges behind its hub on that
    // port. Does nothing to a detached instrument.
    void replug_at(uint8_t root_port);
    // The root port its hub hangs off (where it comes back when unplugged).
    uint8_t root_port() const;
    // A restart as on a reboot request: unplugged now, plugged in again after
    // `off_time` (unless detached meanwhile). May be called from a handler.
    void power_cycle(std::chrono::milliseconds off_time, usb_failure how = usb_failure::no_device);
    // The firmware refuses to come up (a power-up hook that cannot run with
    // what it was given): the instrument leaves the bus for good, as a detach
    // does, though the bench still lists it; `why` goes to the log and to
    // standard error.
    void refuse(const std::string& why);
    // The USB serial number reported from the next power-up on (a firmware
    // that rewrote its serial number shows it after a restart).
    void set_serial(std::string serial);
    // True while the host holds a libusb handle on the current connection.
    bool is_open() const;
    // libusb_kernel_driver_active reports 1 for interface 1 until the host
    // detaches the kernel driver (false by default).
    void set_kernel_driver_active(bool active);

    // Endpoint handlers of the firmware. `on` replaces the handler of that
    // endpoint; the echo endpoint has a built-in handler (answers the payload
    // back) that `on` may replace and `restore_echo` puts back. Frames for an
    // endpoint without handler are logged and ignored.
    void on(uint8_t endpoint, frame_handler handler);
    void off(uint8_t endpoint);
    bool has_handler(uint8_t endpoint) const;
    void restore_echo();

    // Frames towards the host. send_frame builds a correct frame (the link
    // faults then apply); `delay` holds it back from the host for that long.
    // send_raw queues the bytes as one USB transfer, unchanged; with
    // end_of_transfer false the host's read keeps waiting for more after them
    // (a transfer whose short packet has not come yet).
    void send_frame(uint8_t endpoint, std::span<const uint8_t> payload, uint8_t ack = 0,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void send_frame(uint8_t endpoint, std::initializer_list<uint8_t> payload, uint8_t ack = 0);
    void send_raw(std::span<const uint8_t> bytes, bool end_of_transfer = true);
    // Bytes queued towards the host and not yet read.
    size_t pending_in_bytes() const;
    void clear_in();

    // Frames the firmware received from the host, in order, each with the
    // time it arrived (frame::received_at; lost frames not included). The
    // record keeps the last 100000 frames.
    std::vector<frame> received() const;
    std::vector<frame> received(uint8_t endpoint) const;
    size_t received_count(uint8_t endpoint) const;
    // Waits until at least `count` frames for `endpoint` were received.
    bool wait_received(uint8_t endpoint, size_t count, std::chrono::milliseconds timeout) const;
    void clear_received();

    void set_faults(const link_faults& f);
    link_faults faults() const;
    link_counters counters() const;
    void reset_counters();

    // Firmware timers: `fn` runs on the bench's timer thread after `delay`
    // (`after`) or every `period` (`every`), one at a time with the handlers.
    // Cancelled by cancel, detach and unplug; not started (id 0) while the
    // instrument is unplugged or detached.
    timer_id after(std::chrono::milliseconds delay, std::function<void(instrument&)> fn);
    timer_id every(std::chrono::milliseconds period, std::function<void(instrument&)> fn);
    void cancel(timer_id id);

    // Bridges, one per group (or per desc().bridge_serials entry).
    size_t bridge_count() const;
    orvel_virtual::bridge& bridge(size_t index);

    // The instrument's log: what it noticed (unknown endpoints, bad frames,
    // unplugs...). The last 1000 lines.
    std::vector<std::string> log() const;
    void log_line(const std::string& text);

    // Per-instrument state of firmware parts (configuration, sample engine,
    // file system...): one default-constructed T per instrument, created on
    // first use and kept until the instrument is destroyed. T guards its own
    // members if byte sources or tests reach them too.
    template <class T>
    T& ext() {
        return *static_cast<T*>(ext_slot(typeid(T), [] { return std::shared_ptr<void>(std::make_shared<T>()); }));
    }

    detail::instrument_state& state() { return *s_; }

private:
    friend struct detail::instrument_state;
    explicit instrument(std::unique_ptr<detail::instrument_state> s);
    void* ext_slot(std::type_index type, std::shared_ptr<void> (*make)());
    std::unique_ptr<detail::instrument_state> s_;
};

}  // namespace orvel_virtual
