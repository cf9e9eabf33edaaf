#include "hw/orvel/communication.h"

#include <new>
#include <span>
#include <string>

#include "hw/drivers/driver-libusb/exception.h"
#include "hw/exception.h"
#include "kor_cpp/korcom/except.h"
#include "kor_cpp/utils/string.h"

namespace orvel {

namespace {

kor_com::frame_conf link_frame_conf() {
    kor_com::frame_conf c;
    c.marker = {0x55, 0xAA};
    c.length_width = 2;
    return c;
}

// Closes every bridge (waiting for a transfer in flight) and drops the groups;
// a user still holding a group keeps valid buffers and sees a closed bridge.
void close_all(std::vector<std::shared_ptr<usb_group_t>>& groups) {
    for (auto& g : groups)
        if (g) g->close_bridge();
    groups.clear();
}

}  // namespace

communication::communication(libusb::interface_bulk& bulk, const log_t& log)
    : bulk_(bulk), log_(log), interpreter_(link_frame_conf()), packetizer_(link_frame_conf()) {
    register_ep(commands::endpoints::echo,
                [this](kor_com::acknowledge, std::vector<uint8_t> payload) { on_echo(payload); });
    running_ = true;
    try {
        listener_ = std::thread([this] { receive_listener(); });
        worker_ = std::thread([this] { transmit_worker(); });
    } catch (...) {
        stop_threads();
        throw;
    }
}

communication::~communication() {
    stop_threads();
    unregister_ep(commands::endpoints::echo);
    tx_queue_.clear();
}

void communication::stop_threads() noexcept {
    {
        kor::lock_guard lock(stop_mutex_);
        running_ = false;
    }
    stop_cv_.notify_all();
    if (listener_.joinable()) listener_.join();
    if (worker_.joinable()) worker_.join();
}

void communication::register_ep(commands::endpoints ep, handler_t handler) {
    kor_com::interpreter<>::struct_cmd cmd;
    cmd.id = uint8_t(ep);
    cmd.handler = std::move(handler);
    interpreter_.add_cmd(std::move(cmd));
}

void communication::unregister_ep(commands::endpoints ep) noexcept { interpreter_.remove_cmd(uint8_t(ep)); }

void communication::tx(commands::endpoints ep, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> frame = packetizer_.packetize(uint8_t(ep), kor_com::acknowledge::none, data);
    if (!tx_queue_.push(std::move(frame), kor::timeout(tx_slot_timeout_ms))) {
        log("No response after TX");
        throw hw::exception(hw::error_code::not_responding, "transmit queue full: frame for endpoint " +
                                                                commands::describe(ep) + " not queued after " +
                                                                std::to_string(tx_slot_timeout_ms) + " ms");
    }
}

// The listener must never wait for a queue slot: while it waits nothing is
// received. A full queue already holds frames for the instrument, so the
// echo of this pass is simply skipped.
void communication::queue_echo() {
    std::vector<uint8_t> frame = packetizer_.packetize(uint8_t(commands::endpoints::echo), kor_com::acknowledge::none,
                                                       std::span<const uint8_t>(echo_payload));
    tx_queue_.push(std::move(frame), kor::timeout(0));
}

void communication::on_echo(const std::vector<uint8_t>& payload) {
    if (payload.size() != echo_payload.size() || !std::equal(payload.begin(), payload.end(), echo_payload.begin()))
        return;
    link_alive_ = true;
    link_semaphore_.notify();
}

void communication::drop_link_state() {
    link_alive_ = false;
    // A frame cut by the end of the connection never completes: the next
    // connection's bytes start a new search for the marker.
    interpreter_.reset();
}

bool communication::idle_until(std::chrono::steady_clock::time_point deadline) {
    kor::unique_lock lock(stop_mutex_);
    return !stop_cv_.wait_until(lock.native(), deadline, [this] { return !running_.load(); });
}

bool communication::idle_for(uint32_t ms) {
    return idle_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

void communication::log(std::string text) noexcept {
    try {
        if (log_) log_(std::move(text));
    } catch (...) {
        // A failing log sink must not take a USB thread down.
    }
}

// Logs the exception being handled; a libusb error also pauses the thread.
void communication::log_error(const char* libusb_prefix) noexcept {
    try {
        throw;
    } catch (const libusb::exception& e) {
        std::string text = libusb_prefix + std::to_string(e.code());
        if (!e.message().empty()) text += " (" + e.message() + ")";
        log(std::move(text));
        idle_for(idle_sleep_ms);
    } catch (const kor_com::except& e) {
        log("KORCOM error: " + std::to_string(e.code()));
    } catch (const hw::exception& e) {
        std::string text = "HW exceptionr: " + std::to_string(e.code());
        if (const std::string m = e.message(); !m.empty()) text += " (" + m + ")";
        log(std::move(text));
    } catch (const std::exception& e) {
        log(std::string("HW exceptionr: ") + e.what());
    } catch (...) {
        log("HW exceptionr: unknown exception");
    }
}

void communication::receive_listener() {
    using clock = std::chrono::steady_clock;
    std::vector<uint8_t> buffer(rx_buffer_size);
    auto& handles = bulk_.handles();
    // Echoes are sent at most once per probe time-out, even when bytes that
    // are not the answer keep arriving.
    clock::time_point last_echo{};
    // Generation of the connection whose bytes the interpreter holds.
    uint64_t connection = handles.generation();
    const auto follow = [&](uint64_t generation) {
        if (generation == connection) return;
        connection = generation;
        drop_link_state();
        last_echo = {};
    };

    while (running_) {
        const auto pass_start = clock::now();
        unsigned poll_ms = rx_timeout_alive_ms;
        try {
            const libusb::handle_manager::current_t now = handles.current();
            follow(now.generation);
            if (now.handle == nullptr) {
                link_alive_ = false;
                idle_for(idle_sleep_ms);
                continue;
            }
            if (!link_alive_) {
                poll_ms = rx_timeout_probe_ms;
                if (last_echo == clock::time_point{} || pass_start - last_echo >= std::chrono::milliseconds(poll_ms)) {
                    queue_echo();
                    last_echo = pass_start;
                }
            }
            std::size_t received = 0;
            if (!handles.busy) {
                if (auto r = bulk_.receive(buffer, poll_ms)) {
                    // The handle may have been replaced since the pass began:
                    // these bytes belong to the new connection.
                    follow(r->generation);
                    received = r->transferred;
                }
            }
            if (received > 0) {
                interpreter_.append(std::span<const uint8_t>(buffer.data(), received));
                continue;
            }
            // Nothing arrived: a pass never ends before its poll time-out, even
            // when the transfer was skipped or returned at once.
            idle_until(pass_start + std::chrono::milliseconds(poll_ms));
        } catch (...) {
            log_error("Libusb RX exception: ");
        }
    }
}

void communication::transmit_worker() {
    while (running_) {
        std::optional<std::vector<uint8_t>> frame = tx_queue_.pop(kor::timeout(tx_poll_ms));
        if (!frame) continue;
        try {
            if (bulk_.handles().busy) continue;  // the handle is being closed: drop the frame
            send_frame(*frame);
        } catch (...) {
            log_error("Libusb TX exception: ");
        }
    }
}

void communication::send_frame(const std::vector<uint8_t>& frame) {
    std::size_t sent = 0;
    std::optional<uint64_t> connection;
    while (sent < frame.size()) {
        // The rest of a frame goes to no other connection than its start.
        const auto r = bulk_.send(std::span(frame).subspan(sent), tx_transfer_timeout_ms, connection);
        if (!r) break;  // no handle, or another one
        connection = r->generation;
        sent += r->transferred;
        if (r->status != 0) log("LibUSB ERR - " + std::to_string(int(r->status)));
        // A short transfer goes on with the rest while bytes move; the bytes
        // already sent are never sent again.
        if (r->transferred == 0) break;
    }
    if (sent != 0 && sent < frame.size())
        log("Libusb TX short write: " + std::to_string(sent) + " of " + std::to_string(frame.size()) +
            " bytes of a frame for endpoint " +
            commands::describe(commands::endpoints(frame.size() > 4 ? frame[4] : 0)));
}

d3xx::err communication::create_usb3(uint8_t groups, const std::vector<std::optional<uint32_t>>& locations) {
    log("creating USB3 interfaces, groups count=" + std::to_string(groups));
    if (groups > bridge_serials.size())
        throw hw::exception(hw::error_code::invalid_argument, "creating USB3 bridges: " + std::to_string(groups) +
                                                                  " channel groups, at most " +
                                                                  std::to_string(bridge_serials.size()));

    kor::lock_guard lock(usb3_mutex_);
    const bool all_open =
        std::all_of(usb3_.begin(), usb3_.end(), [](const auto& g) { return g && g->bridge().handle() != nullptr; });
    if (usb3_.size() == groups && all_open) return 0;

    // Close and free the previous bridges before reserving anew, so that the
    // old buffers do not compete with the new ones and the bridges can be
    // opened again.
    close_all(usb3_);
    usb3_.resize(groups);
    uint64_t capacity = usb3_initial_capacity;
    for (;;) {
        log("Tryin USB buffer capacity reserve: " + kor::string::to_string_double(double(capacity) / 1e6, 6) + "MB");
        try {
            for (auto& g : usb3_) g = std::make_shared<usb_group_t>(capacity);
            break;
        } catch (const std::bad_alloc&) {
            log("reserve Failed!");
            for (auto& g : usb3_) g.reset();
            if (capacity == 0) throw;
            capacity /= 2;
        }
    }

    for (std::size_t n = 0; n < usb3_.size(); ++n) {
        log("Openning Core " + std::to_string(n));
        const std::optional<uint32_t> location = n < locations.size() ? locations[n] : std::nullopt;
        const d3xx::err status = usb3_[n]->open_bridge(bridge_serials[n], bridge_description, 0, location);
        const bool handle_ok = usb3_[n]->bridge().handle() != nullptr;
        log("Core " + std::to_string(n) + " USB3 port open, handle ok?" + kor::string::to_string_bool(handle_ok));
        if (status != 0) return status;
        if (!handle_ok) return 3;
    }
    return 0;
}

void communication::clear_usb3() {
    log("Clearing USB3 interfaces");
    kor::lock_guard lock(usb3_mutex_);
    close_all(usb3_);
}

std::shared_ptr<usb_group_t> communication::usb_group(std::size_t n) const {
    kor::lock_guard lock(usb3_mutex_);
    if (n >= usb3_.size() || !usb3_[n])
        throw hw::exception(
            hw::error_code::device_not_open,
            "channel group " + std::to_string(n) + " has no USB3 bridge (" + std::to_string(usb3_.size()) + " open)");
    return usb3_[n];
}

std::size_t communication::usb_groups_count() const {
    kor::lock_guard lock(usb3_mutex_);
    return usb3_.size();
}

void communication::throw_usb_err(d3xx::err e, const std::string& what) {
    if (e != 0) throw d3xx::exception(e, what + ": D3XX status " + std::to_string(e));
}

}  // namespace orvel
