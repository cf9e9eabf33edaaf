#pragma once
// Multiplexes the instrument's USB 2 bulk interface into numbered endpoints
// and owns the USB3 bridges of the channel groups.
//
// Threads: a receive listener polls the IN endpoint, keeps the link alive
// with an echo and feeds the frame interpreter (every endpoint handler runs
// on it); a transmit worker drains the bounded queue that `tx` fills. Both
// start in the constructor and are joined by the destructor. USB errors
// never stop them: they are logged and the next frame or poll proceeds.
// Neither thread ever runs a pass faster than its poll time-out while the
// instrument is silent, busy or gone, and both wake at once when the object
// is destroyed.
//
// Link state (whether the echo was answered, a frame half received) belongs
// to one connection: when the driver's handle disappears or is replaced, the
// listener drops both, so a new connection starts with an echo and an empty
// frame reader.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hw/drivers/driver-libusb/interface_bulk.h"
#include "hw/drivers/ftdi-d3xx/exception.h"
#include "hw/drivers/ftdi-d3xx/usb_group.h"
#include "hw/orvel/endpoints.h"
#include "kor_cpp/korcom/interpreter.h"
#include "kor_cpp/korcom/packetizer.h"
#include "kor_cpp/utils/objqueue.h"
#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace orvel {

using usb_group_t = d3xx::usb_group_t;

class communication {
public:
    using handler_t = std::function<void(kor_com::acknowledge, std::vector<uint8_t>)>;
    using log_t = std::function<void(std::string)>;

    static constexpr int32_t tx_queue_capacity = 100;
    static constexpr uint32_t tx_slot_timeout_ms = 500;
    static constexpr uint32_t tx_poll_ms = 100;
    static constexpr unsigned tx_transfer_timeout_ms = 100;
    static constexpr unsigned rx_timeout_alive_ms = 50;
    static constexpr unsigned rx_timeout_probe_ms = 250;
    static constexpr uint32_t idle_sleep_ms = 100;
    static constexpr std::size_t rx_buffer_size = 512;
    static constexpr uint64_t usb3_initial_capacity = 128'000'000;
    static constexpr std::array<const char*, 3> bridge_serials{"739160900001", "739160900002", "739160900003"};
    static constexpr const char* bridge_description = "ORVEL-CORE";
    static constexpr std::array<uint8_t, 4> echo_payload{0xAA, 0xBB, 0xCC, 0xDD};

    // `log` is kept by reference and must outlive the object.
    communication(libusb::interface_bulk& bulk, const log_t& log);
    ~communication();
    communication(const communication&) = delete;
    communication& operator=(const communication&) = delete;

    // Handlers run on the receive listener with a copy of the payload, and
    // may register and unregister endpoints themselves. Registering an id
    // twice is a contract failure.
    void register_ep(commands::endpoints ep, handler_t handler);
    // Removes every handler of `ep`; after it returns the handler is not
    // called again.
    void unregister_ep(commands::endpoints ep) noexcept;

    // Frames `data` and queues the frame; returns once it is queued. Throws
    // std::length_error for a payload too long for a frame, and
    // hw::exception 12 (not responding, "transmit queue full") when no queue
    // slot frees up in 500 ms.
    void tx(commands::endpoints ep, const std::vector<uint8_t>& data);
    // Frames waiting for the transmit worker.
    std::size_t tx_pending() const { return tx_queue_.size(); }

    // Creates and opens one bridge per channel group (at most three); 0 when
    // all are open, else the failing status (the failed bridge holds no
    // handle, so the next call opens it again). `locations[g]`, when given,
    // is where group g's bridge must sit (its LocId); without it the first
    // free bridge of the group's serial number is taken. hw::exception 6 for
    // more groups than bridges.
    d3xx::err create_usb3(uint8_t groups, const std::vector<std::optional<uint32_t>>& locations = {})
        EXCLUDES(usb3_mutex_);
    // Closes every bridge, each once the transfer in flight on it (a read or
    // a write through its group) has ended, and drops the groups.
    void clear_usb3() EXCLUDES(usb3_mutex_);
    // The bridge and buffers of group `n`; hw::exception 2 (not open) when no
    // such group exists. The group's memory stays valid while the pointer is
    // held; clear_usb3 closes its bridge all the same.
    std::shared_ptr<usb_group_t> usb_group(std::size_t n) const EXCLUDES(usb3_mutex_);
    std::size_t usb_groups_count() const EXCLUDES(usb3_mutex_);

    // Throws d3xx::exception(e) when e is not 0; `what` names the operation.
    static void throw_usb_err(d3xx::err e, const std::string& what = "USB3 bridge operation");

    // True from the instrument's echo answer on the current connection until
    // the handle disappears or is replaced.
    bool link_alive() const { return link_alive_.load(); }
    // Notified on every echo answer.
    kor::semaphore& link_semaphore() { return link_semaphore_; }

private:
    void receive_listener();
    void transmit_worker();
    // Sends one frame, going on where a short transfer stopped while bytes
    // move and the connection stays the same.
    void send_frame(const std::vector<uint8_t>& frame);
    void queue_echo();
    void on_echo(const std::vector<uint8_t>& payload);
    // Forgets the link state of the connection that ended (listener thread).
    void drop_link_state();
    // Waits until `deadline` or until the object is being destroyed; false then.
    bool idle_until(std::chrono::steady_clock::time_point deadline);
    bool idle_for(uint32_t ms);
    void log(std::string text) noexcept;
    void log_error(const char* libusb_prefix) noexcept;
    void stop_threads() noexcept;

    libusb::interface_bulk& bulk_;
    const log_t& log_;
    kor_com::interpreter<> interpreter_;
    kor_com::packetizer<> packetizer_;
    kor::semaphore link_semaphore_{0, 1};
    std::atomic<bool> link_alive_{false};

    mutable kor::mutex usb3_mutex_;
    std::vector<std::shared_ptr<usb_group_t>> usb3_ GUARDED_BY(usb3_mutex_);

    kor::objqueue<std::vector<uint8_t>> tx_queue_{tx_queue_capacity};

    std::atomic<bool> running_{false};
    kor::mutex stop_mutex_;  // only for the wake-up on destruction
    std::condition_variable stop_cv_;
    std::thread listener_;
    std::thread worker_;
};

}  // namespace orvel
