/*
 * Forwards the test-facing instrument calls to its instrument_state. The description is read and
 * written under `desc_m`, the log under `log_m`, and everything else under `m`: connection flags,
 * frame handlers, the received history, faults and counters. Frames from the host reach the
 * handlers registered with on(), which answer through queue_frame. Timers go to the bench's timer
 * list and run their bodies as firmware code.
 */
#include "orvel_virtual/instrument.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "model/bench_state.h"
#include "model/bridge_state.h"
#include "model/identity.h"
#include "model/instrument_state.h"
#include "model/topology.h"

namespace orvel_virtual {

using detail::instrument_state;

// The state keeps a back pointer so it can hand handlers and hooks this instrument.
instrument::instrument(std::unique_ptr<instrument_state> s) : s_(std::move(s)) { s_->self = this; }
instrument::~instrument() {
    // Timers added after a detach hold no reference: drop them with the instrument.
    detail::the_bench().timers.cancel_owner(s_.get(), false);
}

instrument_desc instrument::desc() const {
    std::lock_guard lock(s_->desc_m);
    return s_->desc;
}

std::string instrument::serial() const {
    std::lock_guard lock(s_->desc_m);
    return s_->desc.serial;
}

// Detaching with LIBUSB_ERROR_NO_DEVICE clears `attached`, so a later replug does nothing.
void instrument::refuse(const std::string& why) {
    const std::string line = "instrument " + serial() + " refuses to attach: " + why;
    std::fprintf(stderr, "orvel-virtual: %s\n", line.c_str());
    s_->log_line(line);
    s_->end_connection(LIBUSB_ERROR_NO_DEVICE, true);
}

// The new serial is only stored; plug_in moves it into the description at the next plug-in.
void instrument::set_serial(std::string serial) {
    std::lock_guard lock(s_->desc_m);
    s_->next_serial = std::move(serial);
}
uint16_t instrument::model() const { return s_->model; }
uint8_t instrument::groups() const { return s_->groups; }

bool instrument::attached() const {
    std::lock_guard lock(s_->m);
    return s_->attached;
}

bool instrument::plugged() const {
    std::lock_guard lock(s_->m);
    return s_->plugged;
}

// io_error maps to LIBUSB_ERROR_IO and every other failure to LIBUSB_ERROR_NO_DEVICE; open handles
// of the current connection then fail with that code.
void instrument::unplug(usb_failure how) {
    s_->end_connection(how == usb_failure::io_error ? LIBUSB_ERROR_IO : LIBUSB_ERROR_NO_DEVICE, false);
}

// Root port 0 keeps the port of the last plug-in.
void instrument::replug() { s_->plug_in(0); }

// The port is checked before unplugging, so a bad port throws with the connection untouched;
// unplugging an already unplugged instrument does nothing.
void instrument::replug_at(uint8_t root_port) {
    if (!detail::valid_port(root_port))
        throw std::invalid_argument("root port " + std::to_string(root_port) + " is not 1 to 15");
    unplug(usb_failure::no_device);
    s_->plug_in(root_port);
}

uint8_t instrument::root_port() const {
    std::lock_guard lock(s_->desc_m);
    return s_->desc.root_port;
}

void instrument::power_cycle(std::chrono::milliseconds off_time, usb_failure how) {
    unplug(how);
    // Owned by no instrument: unplugging does not cancel the way back.
    std::weak_ptr<instrument> weak = s_->weak;
    // The weak pointer lets the instrument be destroyed during the off time; the replug is then
    // skipped.
    detail::the_bench().timers.add(nullptr, off_time, std::chrono::milliseconds(0), [weak] {
        if (auto inst = weak.lock()) inst->replug();
    });
}

// Counts handles for which connection_open holds, not merely handles in the set.
bool instrument::is_open() const {
    std::lock_guard lock(s_->m);
    return std::any_of(s_->handles.begin(), s_->handles.end(),
                       [&](const libusb_device_handle* h) { return s_->connection_open(h); });
}

void instrument::set_kernel_driver_active(bool active) {
    std::lock_guard lock(s_->m);
    s_->kernel_driver = active;
}

// An empty handler removes the endpoint, as off() does.
void instrument::on(uint8_t endpoint, frame_handler handler) {
    std::lock_guard lock(s_->m);
    if (handler)
        s_->handlers[endpoint] = std::move(handler);
    else
        s_->handlers.erase(endpoint);
}

void instrument::off(uint8_t endpoint) {
    std::lock_guard lock(s_->m);
    s_->handlers.erase(endpoint);
}

bool instrument::has_handler(uint8_t endpoint) const {
    std::lock_guard lock(s_->m);
    return s_->handlers.count(endpoint) != 0;
}

void instrument::restore_echo() {
    on(echo_endpoint, [](instrument& self, const frame& f) {
        // The payload is sent back on the same endpoint with ack 0 and no delay; the count rises
        // only when queue_frame accepted the frame.
        if (self.state().queue_frame(echo_endpoint, f.payload, 0, std::chrono::milliseconds(0))) {
            // queue_frame has already released `m`, so it is locked again for the count.
            std::lock_guard lock(self.state().m);
            ++self.state().counters.echoes_answered;
        }
    });
}

void instrument::send_frame(uint8_t endpoint, std::span<const uint8_t> payload, uint8_t ack,
                            std::chrono::milliseconds delay) {
    s_->queue_frame(endpoint, payload, ack, delay);
}

void instrument::send_frame(uint8_t endpoint, std::initializer_list<uint8_t> payload, uint8_t ack) {
    s_->queue_frame(endpoint, std::span<const uint8_t>(payload.begin(), payload.size()), ack,
                    std::chrono::milliseconds(0));
}

void instrument::send_raw(std::span<const uint8_t> bytes, bool end_of_transfer) {
    std::lock_guard lock(s_->m);
    // Raw bytes skip the framing and the attached, plugged and fault checks of queue_frame and are
    // released at once; `end_of_transfer` ends the host's read after them.
    s_->queue_bytes_locked(std::vector<uint8_t>(bytes.begin(), bytes.end()), end_of_transfer,
                           instrument_state::clock::now());
}

// Includes delayed chunks not yet released to the host.
size_t instrument::pending_in_bytes() const {
    std::lock_guard lock(s_->m);
    return s_->in_bytes;
}

void instrument::clear_in() {
    std::lock_guard lock(s_->m);
    s_->in.clear();
    s_->in_bytes = 0;
}

std::vector<frame> instrument::received() const {
    std::lock_guard lock(s_->m);
    return {s_->received.begin(), s_->received.end()};
}

std::vector<frame> instrument::received(uint8_t endpoint) const {
    std::lock_guard lock(s_->m);
    std::vector<frame> out;
    for (const auto& f : s_->received)
        if (f.endpoint == endpoint) out.push_back(f);
    return out;
}

size_t instrument::received_count(uint8_t endpoint) const {
    std::lock_guard lock(s_->m);
    return size_t(std::count_if(s_->received.begin(), s_->received.end(),
                                [&](const frame& f) { return f.endpoint == endpoint; }));
}

// The count is taken from the capped received history, so cleared or evicted frames do not count;
// false means the time-out passed first.
bool instrument::wait_received(uint8_t endpoint, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(s_->m);
    return s_->cv.wait_for(lock, timeout, [&] {
        return size_t(std::count_if(s_->received.begin(), s_->received.end(),
                                    [&](const frame& f) { return f.endpoint == endpoint; })) >= count;
    });
}

void instrument::clear_received() {
    std::lock_guard lock(s_->m);
    s_->received.clear();
}

void instrument::set_faults(const link_faults& f) {
    std::lock_guard lock(s_->m);
    s_->faults = f;
    s_->cv.notify_all();  // a NAKed OUT transfer re-checks
}

link_faults instrument::faults() const {
    std::lock_guard lock(s_->m);
    return s_->faults;
}

link_counters instrument::counters() const {
    std::lock_guard lock(s_->m);
    return s_->counters;
}

void instrument::reset_counters() {
    std::lock_guard lock(s_->m);
    s_->counters = {};
}

namespace {
// Registers a timer that runs `fn` as firmware code while its id is in `live_timers`; 0 means no
// timer was made.
timer_id add_timer(instrument_state& s, std::chrono::milliseconds delay, std::chrono::milliseconds period,
                   std::function<void(instrument&)> fn) {
    std::weak_ptr<instrument> weak = s.weak;
    // The id is known only after add returns, so the body reads it through this shared holder.
    auto id_holder = std::make_shared<uint64_t>(0);
    std::lock_guard lock(s.m);                // the timer cannot run its body before it is live
    if (!s.attached || !s.plugged) return 0;  // a powered-off firmware runs no timers
    const uint64_t id = detail::the_bench().timers.add(
        &s, delay, period, [weak, id_holder, fn = std::move(fn), periodic = period.count() > 0] {
            auto inst = weak.lock();
            if (!inst) return;
            instrument_state& st = inst->state();
            st.as_firmware([&] {
                {
                    std::lock_guard l(st.m);
                    // A cancelled or cleared id makes a run that was already due return without
                    // calling `fn`.
                    if (!st.live_timers.count(*id_holder)) return;
                    // A one-shot drops its id before running, so cancelling it afterwards is a
                    // no-op.
                    if (!periodic) st.live_timers.erase(*id_holder);
                }
                fn(*inst);
            });
        });
    *id_holder = id;
    // Inserted while `m` is still held, so a body cannot look up its id before it is live.
    s.live_timers.insert(id);
    return id;
}
}  // namespace

// A zero period makes the timer fire once.
timer_id instrument::after(std::chrono::milliseconds delay, std::function<void(instrument&)> fn) {
    return add_timer(*s_, delay, std::chrono::milliseconds(0), std::move(fn));
}

timer_id instrument::every(std::chrono::milliseconds period, std::function<void(instrument&)> fn) {
    if (period.count() <= 0) throw std::invalid_argument("timer period must be positive");
    // The first run comes one period after the call.
    return add_timer(*s_, period, period, std::move(fn));
}

void instrument::cancel(timer_id id) {
    {
        std::lock_guard lock(s_->m);
        // Erased first, so a pending run returns early even when the bench's cancel below is
        // skipped.
        s_->live_timers.erase(id);
    }
    // A callback of this instrument cannot be inside its body while this
    // thread runs firmware code of the same instrument: no wait needed then.
    if (s_->dispatch_owner.load() != std::this_thread::get_id()) detail::the_bench().timers.cancel(id);
}

size_t instrument::bridge_count() const { return s_->bridges.size(); }

orvel_virtual::bridge& instrument::bridge(size_t index) {
    if (index >= s_->bridges.size()) throw std::out_of_range("no such bridge");
    return *s_->bridges[index];
}

std::vector<std::string> instrument::log() const {
    std::lock_guard lock(s_->log_m);
    return {s_->log.begin(), s_->log.end()};
}

void instrument::log_line(const std::string& text) { s_->log_line(text); }

// One object per type, made by `make` on first use under `m` and kept with the instrument; the
// caller casts the returned pointer.
void* instrument::ext_slot(std::type_index type, std::shared_ptr<void> (*make)()) {
    std::lock_guard lock(s_->m);
    auto& slot = s_->ext[type];
    if (!slot) slot = make();
    return slot.get();
}

}  // namespace orvel_virtual
