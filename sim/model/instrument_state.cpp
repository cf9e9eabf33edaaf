/*
 * Models the instrument's USB side. bulk_out feeds host bytes to the frame decoder and dispatches
 * whole frames to handlers; bulk_in drains the queue of IN chunks that queue_frame and
 * queue_bytes_locked fill. State lives under `m`, and `cv` wakes waiting transfers on new data,
 * fault changes and disconnects. Each plug_in starts a new generation, and handles stamped with an
 * older one fail in handle_error; end_connection ends the current one and fails the bridges.
 */
#include "model/instrument_state.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "d3xx/ftd3xx_abi.h"
#include "model/bench_state.h"
#include "model/bridge_state.h"
#include "model/identity.h"

namespace orvel_virtual::detail {

// Missing fields are derived in turn: model from the serial, groups from the model, then product,
// manufacturer and one bridge serial per group.
std::shared_ptr<instrument> instrument_state::create(instrument_desc desc) {
    auto s = std::make_unique<instrument_state>();
    s->model = desc.model ? desc.model : model_from_serial(desc.serial);
    s->groups = desc.groups ? desc.groups : groups_of_model(s->model);
    if (desc.product.empty()) desc.product = default_product(s->model);
    if (desc.manufacturer.empty()) desc.manufacturer = default_manufacturer;
    if (desc.bridge_serials.empty()) {
        for (size_t g = 0; g < s->groups; ++g) {
            if (g < orvel_virtual::bridge_serials.size()) {
                desc.bridge_serials.emplace_back(orvel_virtual::bridge_serials[g]);
            } else {
                char serial[16];
                // Groups past the given list get numbered serials: group index 3 gives
                // "739160900004".
                std::snprintf(serial, sizeof serial, "7391609000%02zu", (g + 1) % 100);
                desc.bridge_serials.emplace_back(serial);
            }
        }
    }
    s->desc = std::move(desc);
    instrument_state* raw = s.get();
    for (size_t g = 0; g < raw->desc.bridge_serials.size(); ++g)
        raw->bridges.push_back(bridge_state::create(raw, g, raw->desc.bridge_serials[g], raw->desc.bridge_description));
    // Bridges get the raw state pointer before the instrument takes ownership; `weak` is set last
    // so timers and power_cycle can lock it.
    std::shared_ptr<instrument> inst(new instrument(std::move(s)));
    raw->weak = inst;
    return inst;
}

// The checks run in order: a closed handle, a dead one (its own code), then a detached instrument
// or an older generation; 0 means usable.
int instrument_state::handle_error(const libusb_device_handle* h) const {
    // A closed handle is no longer in the set: never read through it then.
    if (!handles.count(const_cast<libusb_device_handle*>(h))) return LIBUSB_ERROR_NO_DEVICE;
    if (h->dead) return h->dead;
    if (!attached || h->generation != generation) return LIBUSB_ERROR_NO_DEVICE;
    return 0;
}

// Decodes host bytes into frames and dispatches them once `m` is released; an injected failure or
// NAK time-out takes no bytes.
int instrument_state::bulk_out(libusb_device_handle* h, const uint8_t* data, int length, int* transferred,
                               unsigned timeout_ms) {
    if (transferred) *transferred = 0;
    if (length < 0 || (length > 0 && !data)) return LIBUSB_ERROR_INVALID_PARAM;
    frame_decoder::result decoded;
    {
        std::unique_lock lock(m);
        if (int e = handle_error(h)) {
            ++counters.transfer_errors;
            return e;
        }
        // Each failing transfer uses up one count and returns the configured libusb error.
        if (faults.fail_transfers > 0) {
            --faults.fail_transfers;
            ++counters.transfer_errors;
            return faults.transfer_error;
        }
        if (faults.nak_out) {
            // The endpoint NAKs: nothing is taken until the time-out.
            const auto stop = [&] { return !faults.nak_out || handle_error(h) != 0; };
            // A zero time-out waits with no limit; set_faults and end_connection notify `cv`, so
            // the wait ends when the NAK is lifted or the connection goes.
            if (timeout_ms == 0)
                cv.wait(lock, stop);
            else
                cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), stop);
            if (int e = handle_error(h)) {
                ++counters.transfer_errors;
                return e;
            }
            if (faults.nak_out) {
                ++counters.out_timeouts;
                return LIBUSB_ERROR_TIMEOUT;
            }
        }
        // All bytes are taken at once; a partial frame stays in the decoder for the next transfer.
        decoder.feed(std::span<const uint8_t>(data, size_t(length)), decoded);
        counters.bad_frames += decoded.bad;
        ++counters.out_transfers;
        if (transferred) *transferred = length;
    }
    if (decoded.bad) log_line("dropped " + std::to_string(decoded.bad) + " bad frame(s) from the host");
    // Handlers run without `m`, since dispatch and queue_frame lock it themselves.
    for (auto& f : decoded.frames) dispatch(std::move(f));
    return 0;
}

// Copies released IN bytes until `length` bytes are in, a chunk marked as the end is used up, or
// the time-out passes; partial counts are reported on failure.
int instrument_state::bulk_in(libusb_device_handle* h, uint8_t* data, int length, int* transferred,
                              unsigned timeout_ms) {
    if (transferred) *transferred = 0;
    if (length < 0 || (length > 0 && !data)) return LIBUSB_ERROR_INVALID_PARAM;
    std::unique_lock lock(m);
    // An injected failure is used up only on a usable handle.
    if (faults.fail_transfers > 0 && handle_error(h) == 0) {
        --faults.fail_transfers;
        ++counters.transfer_errors;
        return faults.transfer_error;
    }
    const bool forever = timeout_ms == 0;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    const size_t want = size_t(length);
    for (;;) {
        if (int e = handle_error(h)) {
            if (transferred) *transferred = int(got);
            ++counters.transfer_errors;
            return e;
        }
        const auto now = clock::now();
        // A zero-length read completes at once.
        bool complete = want == 0;
        while (!complete && !in.empty() && in.front().release <= now && got < want) {
            in_chunk& c = in.front();
            const size_t n = std::min(want - got, c.bytes.size() - c.pos);
            std::memcpy(data + got, c.bytes.data() + c.pos, n);
            c.pos += n;
            got += n;
            in_bytes -= n;
            // A chunk larger than the room left stays at the front with `pos` advanced: with 512
            // bytes wanted and an 11-byte end chunk, 11 are returned; with 4 wanted, 4 are
            // returned and 7 remain.
            if (c.pos == c.bytes.size()) {
                complete = c.end;  // a short packet ends the host's transfer
                in.pop_front();
            }
        }
        if (complete || got == want) {
            if (transferred) *transferred = int(got);
            ++counters.in_transfers;
            return 0;
        }
        if (!forever && now >= deadline) {
            if (transferred) *transferred = int(got);
            ++counters.in_timeouts;
            return LIBUSB_ERROR_TIMEOUT;
        }
        // Sleeps until the deadline or the release of the front chunk, whichever comes first;
        // queued bytes and disconnects wake it sooner.
        auto wake = forever ? clock::time_point::max() : deadline;
        if (!in.empty() && in.front().release > now) wake = std::min(wake, in.front().release);
        if (wake == clock::time_point::max())
            cv.wait(lock);
        else
            cv.wait_until(lock, wake);
    }
}

// Caller holds `m`. A chunk that would overflow `in_capacity` is refused whole, never split.
bool instrument_state::queue_bytes_locked(std::vector<uint8_t> bytes, bool end, clock::time_point release) {
    if (in_bytes + bytes.size() > in_capacity) {
        log_line("IN buffer full: " + std::to_string(bytes.size()) + " bytes dropped");
        return false;
    }
    in_bytes += bytes.size();
    in.push_back(in_chunk{std::move(bytes), 0, end, release});
    cv.notify_all();
    return true;
}

bool instrument_state::queue_frame(uint8_t endpoint, std::span<const uint8_t> payload, uint8_t ack,
                                   std::chrono::milliseconds delay) {
    // Encoded before locking; a too-long payload throws std::length_error from here.
    std::vector<uint8_t> bytes = encode_frame(endpoint, ack, payload);
    std::lock_guard lock(m);
    if (!attached || !plugged || faults.silent) {
        ++counters.frames_dropped;
        return false;
    }
    // A negative `only_endpoint` applies the faults to every endpoint; each fault counter is used
    // up one frame at a time.
    const bool applies = faults.only_endpoint < 0 || faults.only_endpoint == endpoint;
    if (applies && faults.drop_frames > 0) {
        --faults.drop_frames;
        ++counters.frames_dropped;
        log_line("frame for endpoint " + std::to_string(endpoint) + " lost (fault)");
        return false;
    }
    if (applies && faults.corrupt_crc > 0) {
        --faults.corrupt_crc;
        // Flips the lowest bit of the CRC's low byte, so the host's CRC check fails.
        bytes.back() ^= 0x01;
    }
    if (applies && faults.garbage_frames > 0) {
        --faults.garbage_frames;
        // Bytes put before the marker make the host's decoder find the frame again.
        bytes.insert(bytes.begin(), faults.garbage.begin(), faults.garbage.end());
    }
    if (!queue_bytes_locked(std::move(bytes), true, clock::now() + delay)) {
        ++counters.frames_dropped;
        return false;
    }
    ++counters.frames_sent;
    return true;
}

// Records a frame from the host and runs its endpoint's handler as firmware code.
void instrument_state::dispatch(frame f) {
    frame_handler handler;
    {
        std::lock_guard lock(m);
        // A lost frame is neither recorded nor counted as received.
        if (faults.lose_received > 0) {
            --faults.lose_received;
            log_line("frame from the host for endpoint " + std::to_string(f.endpoint) + " lost (fault)");
            return;
        }
        f.received_at = clock::now();
        received.push_back(f);
        // The history keeps the newest `received_capacity` frames.
        if (received.size() > received_capacity) received.pop_front();
        ++counters.frames_received;
        cv.notify_all();
        auto it = handlers.find(f.endpoint);
        if (it == handlers.end()) {
            ++counters.unknown_endpoint;
            log_line("frame for unknown endpoint " + std::to_string(f.endpoint) + " ignored (" +
                     std::to_string(f.payload.size()) + " payload bytes)");
            return;
        }
        // The handler is copied so it runs outside `m` and may be replaced meanwhile.
        handler = it->second;
    }
    as_firmware([&] { handler(*self, f); });
}

void instrument_state::end_connection(int code, bool detaching) {
    {
        std::lock_guard lock(m);
        // A plain unplug of an unplugged instrument does nothing; a detach still goes on while
        // attached.
        if (!plugged && !detaching) return;
        if (!attached) return;
        for (libusb_device_handle* h : handles)
            if (!h->dead && h->generation == generation) h->dead = code;
        plugged = false;
        if (detaching) attached = false;
        in.clear();
        in_bytes = 0;
        cv.notify_all();
    }
    // Bridges are failed after `m` is released.
    for (auto& b : bridges) b->state().fail_open_handle(FT_IO_ERROR);
    cancel_timers();
    log_line(detaching ? "detached" : "unplugged");
}

void instrument_state::plug_in(uint8_t root_port) {
    uint8_t port;
    {
        bench_state& b = the_bench();
        // The bench lock is taken before the instrument's `m`; an address is looked up even when
        // the plug-in is then skipped.
        kor::lock_guard bench_lock(b.m);  // addresses are handed out one at a time
        const uint8_t address = b.next_free_address(this);
        std::lock_guard lock(m);
        if (!attached || plugged) return;
        // The new generation makes every earlier handle fail in handle_error.
        ++generation;
        plugged = true;
        usb_address = address;
        std::lock_guard desc_lock(desc_m);
        if (!next_serial.empty()) desc.serial = std::exchange(next_serial, {});
        if (root_port != 0) desc.root_port = root_port;
        port = desc.root_port;
        in.clear();
        in_bytes = 0;
        // Bytes and half-decoded frames of the last connection are dropped.
        decoder.reset();
    }
    log_line(root_port != 0 ? "plugged in at root port " + std::to_string(port) : std::string("plugged in again"));
    // Hooks run after the locks are released, as firmware code.
    power_up();
}

void instrument_state::cancel_timers() {
    {
        std::lock_guard lock(m);
        live_timers.clear();
    }
    // As in cancel(), the second argument is false when this thread is running this instrument's
    // firmware code.
    the_bench().timers.cancel_owner(this, dispatch_owner.load() != std::this_thread::get_id());
}

void instrument_state::power_up() {
    std::vector<std::function<void(instrument&)>> hooks;
    {
        std::lock_guard lock(bench_state::hooks_mutex());
        // Hooks are copied so that none runs under the hooks mutex.
        hooks = bench_state::hooks();
    }
    for (auto& hook : hooks) as_firmware([&] { hook(*self); });
}

// Takes only `desc_m` and `log_m`, never `m`, so it is called with `m` held; the log keeps its
// newest `log_capacity` lines and each line also goes to the bench.
void instrument_state::log_line(const std::string& text) {
    std::string serial;
    {
        std::lock_guard lock(desc_m);
        serial = desc.serial;
    }
    const std::string line = "[virtual " + serial + "] " + text;
    {
        std::lock_guard lock(log_m);
        log.push_back(line);
        if (log.size() > log_capacity) log.pop_front();
    }
    the_bench().write_log(line);
}

}  // namespace orvel_virtual::detail
