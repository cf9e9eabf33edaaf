/*
 * Simulates the USB bridge a host opens through D3XX: one open handle at a time, an IN pipe fed
 * from a byte source, an OUT pipe feeding a write sink, two GPIO pins and a chip configuration
 * blob. bridge is the test-side view and bridge_state the model that D3XX calls reach; they share
 * `m`. read_m and write_m let one read and one write run at the same time. Waits use `cv`, which
 * set_source, wake, abort_pipe and the loss or close of the handle signal. A read or write learns
 * of an abort by comparing an abort count with the value it took when it began.
 */
#include "orvel_virtual/bridge.h"

#include <algorithm>
#include <cstring>

#include "d3xx/ftd3xx_abi.h"
#include "model/bridge_state.h"
#include "model/instrument_state.h"
#include "orvel_virtual/types.h"

namespace orvel_virtual {

using detail::bridge_state;

bridge::bridge(std::unique_ptr<bridge_state> s) : s_(std::move(s)) {}
bridge::~bridge() = default;

size_t bridge::group() const { return s_->group; }
const std::string& bridge::serial() const { return s_->serial; }
const std::string& bridge::description() const { return s_->description; }

// Bumping `wakes` lets a read that is polling for data pick up the new source at once instead of
// after its current slice.
void bridge::set_source(std::shared_ptr<byte_source> source) {
    kor::lock_guard lock(s_->m);
    s_->source = std::move(source);
    ++s_->wakes;
    s_->cv.notify_all();
}

// An empty function clears the source.
void bridge::set_source(source_fn fn) { set_source(fn ? make_source(std::move(fn)) : nullptr); }

std::shared_ptr<byte_source> bridge::source() const {
    kor::lock_guard lock(s_->m);
    return s_->source;
}

void bridge::wake() {
    kor::lock_guard lock(s_->m);
    ++s_->wakes;
    s_->cv.notify_all();
}

void bridge::set_write_sink(std::function<void(std::span<const uint8_t>)> sink) {
    kor::lock_guard lock(s_->m);
    s_->write_sink = std::move(sink);
}

std::vector<std::vector<uint8_t>> bridge::writes() const {
    kor::lock_guard lock(s_->m);
    return s_->writes;
}

void bridge::clear_writes() {
    kor::lock_guard lock(s_->m);
    s_->writes.clear();
}

// Replaces every fault at once. The counting faults (timeout_reads, timeout_writes, break_at_read)
// are then counted down by reads and writes.
void bridge::set_faults(const bridge_faults& f) {
    kor::lock_guard lock(s_->m);
    s_->faults = f;
}

bridge_faults bridge::faults() const {
    kor::lock_guard lock(s_->m);
    return s_->faults;
}

bridge_counters bridge::counters() const {
    kor::lock_guard lock(s_->m);
    return s_->counters;
}

bool bridge::is_open() const {
    kor::lock_guard lock(s_->m);
    return s_->open_handle != nullptr;
}

// Any pipe other than the OUT one reports the IN time-out.
uint32_t bridge::pipe_timeout(uint8_t pipe) const {
    kor::lock_guard lock(s_->m);
    return pipe == bridge_pipe_out ? s_->timeout_out : s_->timeout_in;
}

gpio_state bridge::gpio() const {
    kor::lock_guard lock(s_->m);
    return s_->gpio;
}

// Only the two GPIO pins are kept: 0x7 is stored as 0x3.
void bridge::set_gpio_inputs(uint32_t levels) {
    kor::lock_guard lock(s_->m);
    s_->gpio.input = levels & 0x3;
}

namespace detail {

std::unique_ptr<orvel_virtual::bridge> bridge_state::create(instrument_state* owner, size_t group, std::string serial,
                                                            std::string description) {
    auto s = std::make_unique<bridge_state>();
    s->owner = owner;
    s->group = group;
    s->serial = std::move(serial);
    s->description = std::move(description);
    return std::unique_ptr<orvel_virtual::bridge>(new orvel_virtual::bridge(std::move(s)));
}

// Returns FT_OK, which is zero, for the open handle. A handle lost through fail_open_handle keeps
// reporting the status it was lost with until it is closed; anything else gets FT_INVALID_HANDLE.
// Callers return any nonzero result unchanged.
uint32_t bridge_state::handle_status(const d3xx_handle* h) const {
    if (h && h == open_handle) return FT_OK;
    auto it = dead_handles.find(h);
    return it != dead_handles.end() ? it->second : uint32_t(FT_INVALID_HANDLE);
}

// A time-out of 0 means wait forever, and the deadline returned is then ignored.
bridge_state::clock::time_point bridge_state::deadline_of(uint32_t timeout_ms, bool& forever) {
    forever = timeout_ms == 0;
    return clock::now() + std::chrono::milliseconds(timeout_ms);
}

// May return early; every caller rechecks its conditions in a loop.
void bridge_state::wait(kor::unique_lock& lock, bool forever, clock::time_point deadline) {
    if (forever)
        cv.wait(lock.native());
    else
        cv.wait_until(lock.native(), deadline);
}

// The status stays recorded against the lost handle, and waiting reads and writes are woken so
// they see it.
void bridge_state::fail_open_handle(uint32_t status) {
    kor::lock_guard lock(m);
    if (open_handle) dead_handles[open_handle] = status;
    open_handle = nullptr;
    cv.notify_all();
}

// Refuses a second handle while one is open. Each open restores both pipe time-outs to the default
// and drops any pending implicit abort.
bool bridge_state::attach_handle(d3xx_handle* h) {
    kor::lock_guard lock(m);
    if (open_handle) return false;
    open_handle = h;
    timeout_in = timeout_out = default_pipe_timeout_ms;
    needs_abort = false;
    ++counters.opens;
    return true;
}

// Counts a close even for a handle that was no longer open. It forgets a lost handle's status, so
// later calls with that handle get FT_INVALID_HANDLE.
void bridge_state::detach_handle(d3xx_handle* h) {
    kor::lock_guard lock(m);
    if (open_handle == h) open_handle = nullptr;
    dead_handles.erase(h);
    ++counters.closes;
    cv.notify_all();
}

uint32_t bridge_state::read(d3xx_handle* h, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                            uint32_t timeout_ms) {
    using namespace std::chrono_literals;
    if (transferred) *transferred = 0;
    if (pipe != bridge_pipe_in || (!buffer && length)) return FT_INVALID_PARAMETER;
    kor::lock_guard read_lock(read_m);
    std::shared_ptr<byte_source> src;
    bool forever = false;
    clock::time_point deadline;
    uint32_t limit = length;
    uint64_t aborts0 = 0;
    {
        kor::unique_lock lock(m);
        ++counters.reads;
        // Checks run in this order: handle, the fail_status fault, break_at_read, then the
        // implicit abort and the timeout_reads fault. The read is counted before any of them.
        if (uint32_t st = handle_status(h)) return st;
        if (faults.fail_status) return faults.fail_status;
        if (faults.break_at_read != 0) {
            // Counts down to 1 and stays there: that read and every later one fail.
            if (faults.break_at_read == 1) return faults.broken_read_status;
            --faults.break_at_read;
        }
        if (needs_abort) {
            // A read after a time-out aborts the pipe first.
            needs_abort = false;
            ++counters.implicit_aborts;
        }
        // A call time-out of 0 uses the pipe's time-out, and a pipe time-out of 0 waits forever: a
        // call with 0 on a pipe set to 500 gets a 500 ms deadline.
        deadline = deadline_of(timeout_ms ? timeout_ms : timeout_in, forever);
        aborts0 = aborts_in;
        // A faulted read reads nothing and waits out the whole time-out unless the handle goes or
        // the pipe is aborted. It then leaves an implicit abort for the next read.
        if (faults.timeout_reads > 0) {
            --faults.timeout_reads;
            for (;;) {
                if (uint32_t st = handle_status(h)) return st;
                if (aborts_in != aborts0) return FT_OPERATION_ABORTED;
                if (!forever && clock::now() >= deadline) break;
                wait(lock, forever, deadline);
            }
            ++counters.read_timeouts;
            needs_abort = true;
            return FT_TIMEOUT;
        }
        if (faults.max_read_chunk) limit = std::min(limit, faults.max_read_chunk);
        // The source is copied and `m` released before reading from it, so the source is never
        // called with `m` held and abort_pipe or set_source can run meanwhile.
        src = source;
    }
    uint32_t got = 0;
    uint32_t status = FT_OK;
    // Each pass takes what the source gives, then rechecks the handle and the abort count under
    // `m` before waiting or reading again.
    while (got < limit) {
        size_t n = src ? src->read(std::span<uint8_t>(buffer + got, limit - got)) : 0;
        n = std::min<size_t>(n, limit - got);
        got += uint32_t(n);
        if (got == limit) break;
        kor::unique_lock lock(m);
        if ((status = handle_status(h)) != FT_OK) break;
        if (aborts_in != aborts0) {
            status = FT_OPERATION_ABORTED;
            break;
        }
        if (n == 0) {
            // The stream paused. Inside a packet the bridge sends what it
            // holds as a short packet, which ends the host's transfer; on a
            // packet boundary the transfer waits for more.
            if (got % bridge_packet_size != 0) break;
            const auto now = clock::now();
            if (!forever && now >= deadline) {
                ++counters.read_timeouts;
                needs_abort = true;
                status = FT_TIMEOUT;
                break;
            }
            // Nothing from the source right now: ask again shortly, or at
            // once when woken.
            const uint64_t wakes0 = wakes;
            // Waits at most 1 ms, less near the deadline, and leaves early on a wake, an abort or
            // a change in the handle's status. An empty source at a packet boundary, including at
            // 0 bytes, thus polls until the time-out and returns FT_TIMEOUT.
            const auto next = forever ? now + 1ms : std::min(deadline, now + 1ms);
            while (wakes == wakes0 && aborts_in == aborts0 && handle_status(h) == FT_OK)
                if (cv.wait_until(lock.native(), next) == std::cv_status::timeout) break;
        }
        // Taken again on each pass, so a source set during the read is used from the next pass on.
        src = source;
    }
    // Bytes are counted even when the read failed. A short read is counted only for FT_OK with
    // fewer bytes than asked, which includes reads cut by max_read_chunk or ended by a short
    // packet.
    kor::lock_guard lock(m);
    counters.bytes_read += got;
    if (status == FT_OK && got < length) ++counters.short_reads;
    if (transferred) *transferred = got;
    return status;
}

// Takes all of `buffer` unless a fault limits it: timeout_writes takes nothing, and
// max_write_chunk takes at most that many bytes. What is taken is recorded, up to writes_capacity
// copies with a zero-length write kept as an empty one, and handed to the write sink outside `m`.
// A write that took less than `length` then waits out its time-out and returns FT_TIMEOUT; it
// counts as short if it took any bytes.
uint32_t bridge_state::write(d3xx_handle* h, uint8_t pipe, const uint8_t* buffer, uint32_t length,
                             uint32_t* transferred, uint32_t timeout_ms) {
    if (transferred) *transferred = 0;
    if (pipe != bridge_pipe_out || (!buffer && length)) return FT_INVALID_PARAMETER;
    kor::lock_guard write_lock(write_m);
    std::function<void(std::span<const uint8_t>)> sink;
    uint32_t taken = length;
    bool forever = false;
    clock::time_point deadline;
    uint64_t aborts0 = 0;
    {
        kor::lock_guard lock(m);
        if (uint32_t st = handle_status(h)) return st;
        if (faults.fail_status) return faults.fail_status;
        deadline = deadline_of(timeout_ms ? timeout_ms : timeout_out, forever);
        aborts0 = aborts_out;
        // A full FIFO takes nothing, a nearly full one part of the bytes.
        if (faults.timeout_writes > 0) {
            --faults.timeout_writes;
            taken = 0;
        } else if (faults.max_write_chunk) {
            taken = std::min(taken, faults.max_write_chunk);
        }
        if (taken > 0 || length == 0) {
            if (writes.size() < writes_capacity) writes.emplace_back(buffer, buffer + taken);
            counters.bytes_written += taken;
            sink = write_sink;
        }
    }
    // The sink sees the caller's buffer, not the recorded copy.
    if (sink) owner->as_firmware([&] { sink(std::span<const uint8_t>(buffer, taken)); });
    if (transferred) *transferred = taken;
    // The rest waits for room in the FIFO, which does not come before the
    // time-out; the handle may be closed or lost meanwhile.
    kor::unique_lock lock(m);
    // The handle is checked first, so a write whose handle was lost while the sink ran returns
    // that status even though its bytes reached the sink. Only a complete write counts in
    // `writes`.
    for (;;) {
        if (uint32_t st = handle_status(h)) return st;
        if (taken == length) {
            ++counters.writes;
            return FT_OK;
        }
        if (aborts_out != aborts0) return FT_OPERATION_ABORTED;
        if (!forever && clock::now() >= deadline) break;
        wait(lock, forever, deadline);
    }
    ++counters.write_timeouts;
    if (taken > 0) ++counters.short_writes;
    return FT_TIMEOUT;
}

// Aborts work as generations: the count bumped here makes a read or write that began before it
// return FT_OPERATION_ABORTED, while later ones take the new count and run normally. Aborting IN
// also drops the implicit abort a time-out left behind.
uint32_t bridge_state::abort_pipe(d3xx_handle* h, uint8_t pipe) {
    kor::lock_guard lock(m);
    if (uint32_t st = handle_status(h)) return st;
    if (pipe != bridge_pipe_in && pipe != bridge_pipe_out) return FT_INVALID_PARAMETER;
    ++counters.aborts;
    if (pipe == bridge_pipe_in) {
        ++aborts_in;
        needs_abort = false;
    } else {
        ++aborts_out;
    }
    cv.notify_all();
    return FT_OK;
}

// Only validates and counts; no source data or recorded writes are discarded.
uint32_t bridge_state::flush_pipe(d3xx_handle* h, uint8_t pipe) {
    kor::lock_guard lock(m);
    if (uint32_t st = handle_status(h)) return st;
    if (pipe != bridge_pipe_in && pipe != bridge_pipe_out) return FT_INVALID_PARAMETER;
    if (faults.fail_status) return faults.fail_status;
    ++counters.flushes;
    return FT_OK;
}

// With 0 set here, later reads or writes on that pipe wait forever whenever they also pass 0
// themselves.
uint32_t bridge_state::set_pipe_timeout(d3xx_handle* h, uint8_t pipe, uint32_t ms) {
    kor::lock_guard lock(m);
    if (uint32_t st = handle_status(h)) return st;
    if (pipe == bridge_pipe_in)
        timeout_in = ms;
    else if (pipe == bridge_pipe_out)
        timeout_out = ms;
    else
        return FT_INVALID_PARAMETER;
    ++counters.set_pipe_timeouts;
    return FT_OK;
}

namespace {
// Bits for the two GPIO pins, 0 and 1.
constexpr uint32_t gpio_pins = 0x3;
}

// Any bit outside the two pins rejects the whole call, and the call is counted even when it fails.
uint32_t bridge_state::enable_gpio(d3xx_handle* h, uint32_t enable, uint32_t direction) {
    kor::lock_guard lock(m);
    if (uint32_t st = handle_status(h)) return st;
    ++counters.gpio_calls;
    if (faults.fail_status) return faults.fail_status;
    if ((enable | direction) & ~gpio_pins) return FT_INVALID_PARAMETER;
    gpio.enable = enable;
    gpio.direction = direction;
    return FT_OK;
}

// Only masked bits change: output 0b01 with mask 0b10 and data 0b11 gives 0b11.
uint32_t bridge_state::write_gpio(d3xx_handle* h, uint32_t mask, uint32_t data) {
    kor::lock_guard lock(m);
    if (uint32_t st = handle_status(h)) return st;
    ++counters.gpio_calls;
    if (faults.fail_status) return faults.fail_status;
    if (mask & ~gpio_pins) return FT_INVALID_PARAMETER;
    gpio.output = (gpio.output & ~mask) | (data & mask);
    return FT_OK;
}

// Pins set as outputs in `direction` read back what was written, and the others read the external
// inputs. Direction 0b01, output 0b01 and input 0b10 read as 0b11. `enable` plays no part here.
uint32_t bridge_state::read_gpio(d3xx_handle* h, uint32_t* data) {
    kor::lock_guard lock(m);
    if (uint32_t st = handle_status(h)) return st;
    ++counters.gpio_calls;
    if (faults.fail_status) return faults.fail_status;
    if (!data) return FT_INVALID_PARAMETER;
    *data = ((gpio.output & gpio.direction) | (gpio.input & ~gpio.direction)) & gpio_pins;
    return FT_OK;
}

// Pull settings use two bits per pin (pin 0 bits 0-1, pin 1 bits 2-3), while `mask` has one bit
// per pin. Mask 0b10 with pull 0b1111 changes only bits 2-3.
uint32_t bridge_state::set_gpio_pull(d3xx_handle* h, uint32_t mask, uint32_t pull) {
    kor::lock_guard lock(m);
    if (uint32_t st = handle_status(h)) return st;
    ++counters.gpio_calls;
    if (faults.fail_status) return faults.fail_status;
    if (mask & ~gpio_pins) return FT_INVALID_PARAMETER;
    for (uint32_t pin = 0; pin < 2; ++pin) {
        if (!(mask & (1u << pin))) continue;
        const uint32_t field = 0x3u << (2 * pin);
        gpio.pull = (gpio.pull & ~field) | (pull & field);
    }
    return FT_OK;
}

// Copies all chip_config_size bytes, so `config` must have room for them.
uint32_t bridge_state::get_chip_config(d3xx_handle* h, uint8_t* config) {
    kor::lock_guard lock(m);
    if (uint32_t st = handle_status(h)) return st;
    if (!config) return FT_INVALID_PARAMETER;
    std::memcpy(config, chip_config.data(), chip_config.size());
    return FT_OK;
}

// Overwrites the whole stored configuration with chip_config_size bytes, and nothing in them is
// checked.
uint32_t bridge_state::set_chip_config(d3xx_handle* h, const uint8_t* config) {
    kor::lock_guard lock(m);
    if (uint32_t st = handle_status(h)) return st;
    if (!config) return FT_INVALID_PARAMETER;
    std::memcpy(chip_config.data(), config, chip_config.size());
    return FT_OK;
}

}  // namespace detail
}  // namespace orvel_virtual

// The memcpy calls above move the D3XX configuration struct as chip_config_size bytes, so the two
// sizes must agree.
static_assert(sizeof(FT_60XCONFIGURATION) == orvel_virtual::detail::bridge_state::chip_config_size,
              "the chip configuration is kept whole");
