/*
 * Keeps the process-wide bench. bench::get builds its state once and, on first use, reads
 * ORVEL_VIRTUAL_LOG, ORVEL_VIRTUAL_STRICT and ORVEL_VIRTUAL_BENCH, attaching the instruments the
 * last one lists. Attaching powers an instrument up, then, under the bench mutex, gives it a USB
 * address and a default root port and appends it in bus order. Host calls on a handle are
 * bracketed by begin_call and end_call, and close_handle retires the handle. Misuse found along
 * the way is counted and logged, and it aborts the process when strict. reset ends every
 * connection, clears the misuse record, runs the reset hooks and drops the log sink.
 */
#include "orvel_virtual/bench.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "model/bench_state.h"
#include "model/bridge_state.h"
#include "model/instrument_state.h"
#include "model/topology.h"

namespace orvel_virtual {
namespace detail {

namespace {
// Strips spaces and tabs at both ends, so " ab\t" gives "ab"; an all-blank text gives an empty
// string.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}
}  // namespace

bench_state& the_bench() { return bench::get().state(); }

// Allocated once and never deleted, so the mutex and the hook lists below are never destroyed,
// even during process exit.
std::mutex& bench_state::hooks_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::vector<std::function<void(instrument&)>>& bench_state::hooks() {
    static auto* h = new std::vector<std::function<void(instrument&)>>;
    return *h;
}

// bench::reset runs a copy of these hooks but never clears them, nor the power-up hooks.
std::vector<std::function<void()>>& bench_state::reset_hooks() {
    static auto* h = new std::vector<std::function<void()>>;
    return *h;
}

template <class H>
bool handle_registry<H>::is_retired(const H* h) const {
    return std::find(retired.begin(), retired.end(), h) != retired.end();
}

// After the handle joins the back, the oldest retired handles with no call running are freed until
// the count is back at retired_capacity. Busy ones are skipped and kept, so the deque can grow
// past the capacity. Example: with 1025 retired and the oldest still running a call, that one
// stays, the second oldest is deleted, and the loop stops at 1024.
template <class H>
void handle_registry<H>::retire(H* h) {
    open.erase(h);
    h->calls.closed = true;
    retired.push_back(h);
    for (auto it = retired.begin(); retired.size() > retired_capacity && it != retired.end();) {
        if ((*it)->calls.running.empty()) {
            delete *it;
            it = retired.erase(it);
        } else {
            ++it;
        }
    }
}

// The members are defined only in this file, so both handle kinds are instantiated here.
template struct handle_registry<libusb_device_handle>;
template struct handle_registry<d3xx_handle>;

std::string describe_handle(const void* h) {
    char text[32];
    std::snprintf(text, sizeof text, "handle %p", h);
    return text;
}

namespace {

template <class H>
std::string on_handle(const char* call, const H* h) {
    return std::string(call) + " on " + h->label + " (" + describe_handle(h) + ")";
}

// An open handle gets the call name pushed onto its running list and yields its instrument, which
// the returned shared pointer keeps alive for the call. A null or unknown pointer yields null
// silently; a retired one yields null and sets the used-after-close text.
template <class H>
std::shared_ptr<instrument> begin_call_on(handle_registry<H>& reg, H* h, const char* call, std::string& misuse) {
    if (h && reg.open.count(h)) {
        h->calls.running.push_back(call);
        return h->inst;
    }
    if (h && reg.is_retired(h)) misuse = on_handle(call, h) + " after it was closed";
    return nullptr;
}

// Only for a handle whose begin_call succeeded: the call keeps it from being
// freed until it ends here.
template <class H>
bool end_call_on(H* h, const char* call) {
    // Removes the one entry whose pointer equals `call`, so the caller must pass the same pointer
    // it gave begin_call. The flag returned tells the caller whether the host closed the handle
    // meanwhile.
    auto& running = h->calls.running;
    if (auto it = std::find(running.begin(), running.end(), call); it != running.end()) running.erase(it);
    return h->calls.closed;
}

// Returns false and changes nothing for a null, unknown or already retired handle; a retired one
// also sets the "closed already" text. An open handle is always retired and true is returned. If
// calls still run on it, the text lists them: running {"r", "w"} gives "... while r, w was in
// flight on it".
template <class H>
bool close_on(handle_registry<H>& reg, H* h, const char* call, std::string& misuse) {
    if (!h || !reg.open.count(h)) {
        if (h && reg.is_retired(h)) misuse = on_handle(call, h) + ", closed already";
        return false;
    }
    if (!h->calls.running.empty()) {
        std::string calls;
        for (const char* c : h->calls.running) calls += (calls.empty() ? "" : ", ") + std::string(c);
        misuse = on_handle(call, h) + " while " + calls + " was in flight on it";
    }
    reg.retire(h);
    return true;
}

}  // namespace

// The misuse is recorded only after objects_m is released, because objects_m is a leaf lock and
// record_misuse takes misuse_m and log_m and may abort.
std::shared_ptr<instrument> bench_state::begin_call(libusb_device_handle* h, const char* call) {
    std::string misuse_text;
    std::shared_ptr<instrument> inst;
    {
        kor::lock_guard lock(objects_m);
        inst = begin_call_on(usb_handles, h, call, misuse_text);
    }
    if (!misuse_text.empty()) record_misuse(&host_misuse::used_after_close, misuse_text);
    return inst;
}

std::shared_ptr<instrument> bench_state::begin_call(d3xx_handle* h, const char* call) {
    std::string misuse_text;
    std::shared_ptr<instrument> inst;
    {
        kor::lock_guard lock(objects_m);
        inst = begin_call_on(bridge_handles, h, call, misuse_text);
    }
    if (!misuse_text.empty()) record_misuse(&host_misuse::used_after_close, misuse_text);
    return inst;
}

bool bench_state::end_call(libusb_device_handle* h, const char* call) {
    kor::lock_guard lock(objects_m);
    return end_call_on(h, call);
}

bool bench_state::end_call(d3xx_handle* h, const char* call) {
    kor::lock_guard lock(objects_m);
    return end_call_on(h, call);
}

// The instrument pointer is moved out, so the retired handle no longer keeps the instrument alive;
// the device pointer is copied. A handle closed with calls running counts as closed in flight,
// while a repeat close of a retired one counts as used after close.
closed_handle bench_state::close_handle(libusb_device_handle* h, const char* call) {
    std::string misuse_text;
    closed_handle out;
    bool closed;
    {
        kor::lock_guard lock(objects_m);
        closed = close_on(usb_handles, h, call, misuse_text);
        if (closed) {
            out.inst = std::move(h->inst);
            out.dev = h->dev;
        }
    }
    if (!misuse_text.empty())
        record_misuse(closed ? &host_misuse::closed_in_flight : &host_misuse::used_after_close, misuse_text);
    return out;
}

closed_handle bench_state::close_handle(d3xx_handle* h, const char* call) {
    std::string misuse_text;
    closed_handle out;
    bool closed;
    {
        kor::lock_guard lock(objects_m);
        closed = close_on(bridge_handles, h, call, misuse_text);
        if (closed) {
            out.inst = std::move(h->inst);
            out.bridge = h->bridge;
        }
    }
    if (!misuse_text.empty())
        record_misuse(closed ? &host_misuse::closed_in_flight : &host_misuse::used_after_close, misuse_text);
    return out;
}

// `kind` points to the counter member to bump. The line list keeps the latest misuse_log_capacity
// lines and drops the oldest. Logging and the strict abort come after misuse_m is released, so the
// misuse is already counted and logged when the process aborts.
void bench_state::record_misuse(uint64_t host_misuse::*kind, const std::string& text) {
    const std::string line = "[virtual] host misuse: " + text;
    {
        kor::lock_guard lock(misuse_m);
        ++(misuse.*kind);
        misuse_lines.push_back(line);
        if (misuse_lines.size() > misuse_log_capacity) misuse_lines.pop_front();
    }
    write_log(line);
    if (strict.load()) {
        std::fprintf(stderr, "%s\nORVEL_VIRTUAL_STRICT: aborting\n", line.c_str());
        std::abort();
    }
}

void bench_state::write_log(const std::string& line) {
    kor::lock_guard lock(log_m);
    if (log_to_stderr) std::fprintf(stderr, "%s\n", line.c_str());
    if (log_sink) log_sink(line);
}

// A flag counts as set when its variable is non-empty and not "0". ORVEL_VIRTUAL_BENCH is a comma
// list of parse_bench_entry entries, each one trimmed and blank ones skipped. For example, "A@3,
// ,B=m" attaches A on root port 3 and B with product "m".
void bench_state::load_environment(bench& b) {
    const auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v && std::string(v) != "0";
    };
    if (set("ORVEL_VIRTUAL_LOG")) {
        kor::lock_guard lock(log_m);
        log_to_stderr = true;
    }
    strict.store(set("ORVEL_VIRTUAL_STRICT"));
    const char* list = std::getenv("ORVEL_VIRTUAL_BENCH");
    if (!list) return;
    std::string text(list);
    size_t pos = 0;
    // The loop runs once past the last comma so the final entry is read; after it, pos becomes
    // size + 1 and the loop ends.
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(pos, end - pos);
        pos = end + 1;
        const auto first = entry.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
        instrument_desc desc;
        try {
            desc = parse_bench_entry(entry);
        } catch (const std::invalid_argument& e) {
            // Shown as an instrument that refuses to attach, as a malformed
            // signal or fault name is.
            desc = {};
            // The serial is the entry's text before its first '@' or '=', or the whole entry when
            // it has neither.
            desc.serial = trimmed(std::string_view(entry).substr(0, entry.find_first_of("@=")));
            b.attach(std::move(desc))->refuse(std::string("ORVEL_VIRTUAL_BENCH: ") + e.what());
            continue;
        }
        b.attach(std::move(desc));
    }
}

// Marks the addresses held by the other attached and plugged instruments, then steps round robin
// from last_address. After 127 comes 1, and after a reset (last_address 0) the first address
// handed out is 1.
uint8_t bench_state::next_free_address(const instrument_state* self) {
    constexpr unsigned max_address = 127;
    std::bitset<max_address + 1> used;
    for (const auto& inst : instruments) {
        const instrument_state& st = inst->state();
        if (&st == self) continue;
        std::lock_guard lock(st.m);
        if (st.attached && st.plugged) used.set(st.usb_address);
    }
    // With every address taken (more than 127 instruments plugged), the next
    // one is shared.
    for (unsigned tries = 0; tries < max_address; ++tries) {
        last_address = uint8_t(last_address % max_address + 1);
        if (!used[last_address]) return last_address;
    }
    // After 127 tries last_address is back where it started, so this returns the address after it,
    // the same one the first try gave.
    return last_address = uint8_t(last_address % max_address + 1);
}

}  // namespace detail

namespace {
std::atomic<int> environment_loaded{0};
std::mutex environment_m;
// Set while this thread loads the environment, so a bench::get reached from inside the loading
// returns at once instead of locking environment_m a second time.
thread_local bool loading_environment = false;
}  // namespace

bench::bench() : s_(std::make_unique<detail::bench_state>()) {}
bench::~bench() = default;

bench& bench::get() {
    // Never destroyed: host threads may still call the stand-ins while the
    // process exits, and a leaked object stays reachable (no leak report).
    static bench* b = new bench();
    // Double-checked: once the environment is loaded, the acquire load skips the lock. A thread
    // that finds 0 waits on environment_m and checks again, so loading happens once and other
    // threads see its results.
    if (environment_loaded.load(std::memory_order_acquire) == 0 && !loading_environment) {
        std::lock_guard lock(environment_m);
        if (environment_loaded.load() == 0) {
            loading_environment = true;
            b->s_->load_environment(*b);
            loading_environment = false;
            environment_loaded.store(1, std::memory_order_release);
        }
    }
    return *b;
}

// Entries take the form serial[@port][=product]. The '=' is split off first, so an '@' inside the
// product is kept, and the product is not trimmed. "7391@4=m" gives serial "7391", root port 4 and
// product "m". The port must be all digits that valid_port accepts; otherwise
// std::invalid_argument is thrown.
instrument_desc parse_bench_entry(std::string_view entry) {
    instrument_desc desc;
    std::string_view serial = entry;
    if (const auto eq = entry.find('='); eq != std::string_view::npos) {
        serial = entry.substr(0, eq);
        desc.product = std::string(entry.substr(eq + 1));
    }
    if (const auto at = serial.find('@'); at != std::string_view::npos) {
        const std::string port = detail::trimmed(serial.substr(at + 1));
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || error != std::errc() || end != port.data() + port.size() || !detail::valid_port(value))
            throw std::invalid_argument("entry \"" + std::string(entry) + "\": root port \"" + port +
                                        "\" is not 1 to 15");
        desc.root_port = uint8_t(value);
        serial = serial.substr(0, at);
    }
    desc.serial = detail::trimmed(serial);
    return desc;
}

// Root port 0 asks for the default. The instrument is powered up before it enters the list. Its
// address and port are then set under `m` and after that its own mutex, in the lock order
// bench_state names. next_free_address runs before `st.m` is taken because that mutex must not be
// held during it.
instrument_ptr bench::attach(instrument_desc desc) {
    if (desc.root_port != 0 && !detail::valid_port(desc.root_port))
        throw std::invalid_argument("root port " + std::to_string(desc.root_port) +
                                    " is not 0 (the default) or 1 to 15");
    instrument_ptr inst = detail::instrument_state::create(std::move(desc));
    inst->restore_echo();
    inst->state().log_line("attached");
    // The firmware is up before the instrument shows on the bus.
    inst->state().power_up();
    detail::instrument_state& st = inst->state();
    kor::lock_guard lock(s_->m);
    // Counts attaches since the last reset, so the first attach after a reset gets
    // default_root_port(1).
    const unsigned number = ++s_->attaches;
    const uint8_t address = s_->next_free_address(&st);
    {
        std::lock_guard state_lock(st.m);
        st.usb_address = address;
        std::lock_guard desc_lock(st.desc_m);
        if (st.desc.root_port == 0) st.desc.root_port = detail::default_root_port(number);
    }
    s_->instruments.push_back(inst);
    return inst;
}

instrument_ptr bench::attach(const std::string& serial) {
    instrument_desc desc;
    desc.serial = serial;
    return attach(std::move(desc));
}

// A null pointer is ignored. The connection is ended after `m` is released and the instrument is
// already off the list.
void bench::detach(const instrument_ptr& inst) {
    if (!inst) return;
    {
        kor::lock_guard lock(s_->m);
        std::erase(s_->instruments, inst);
    }
    inst->state().end_connection(LIBUSB_ERROR_NO_DEVICE, true);
}

// The list is swapped out under `m`, and connections are ended outside it. Reset hooks are copied
// under hooks_mutex and run without it, so a hook may register hooks. Strict mode and stderr
// logging are left as they are.
void bench::reset() {
    std::vector<instrument_ptr> gone;
    {
        kor::lock_guard lock(s_->m);
        gone.swap(s_->instruments);
        s_->exclusive_open = false;
        s_->enumeration_error = 0;
        s_->enumeration_error_count = 0;
        s_->attaches = 0;
        s_->last_address = 0;
    }
    for (auto& inst : gone) inst->state().end_connection(LIBUSB_ERROR_NO_DEVICE, true);
    clear_misuse();
    std::vector<std::function<void()>> resets;
    {
        std::lock_guard lock(detail::bench_state::hooks_mutex());
        resets = detail::bench_state::reset_hooks();
    }
    for (const auto& hook : resets) hook();
    kor::lock_guard lock(s_->log_m);
    s_->log_sink = nullptr;
}

std::vector<instrument_ptr> bench::instruments() const {
    kor::lock_guard lock(s_->m);
    return s_->instruments;
}

instrument_ptr bench::find(std::string_view serial) const {
    kor::lock_guard lock(s_->m);
    for (const auto& inst : s_->instruments)
        if (inst->serial() == serial) return inst;
    return nullptr;
}

void bench::set_exclusive_open(bool exclusive) {
    kor::lock_guard lock(s_->m);
    s_->exclusive_open = exclusive;
}

void bench::set_enumeration_error(int code, unsigned count) {
    kor::lock_guard lock(s_->m);
    s_->enumeration_error = code;
    s_->enumeration_error_count = count;
}

// The three counts are atomics read one at a time, and the handle counts are read under objects_m,
// so the fields are not taken at a single instant.
host_resources bench::resources() const {
    host_resources r;
    r.libusb_contexts = s_->contexts.load();
    r.device_lists = s_->device_lists.load();
    r.devices = s_->devices.load();
    kor::lock_guard lock(s_->objects_m);
    r.usb_handles = s_->usb_handles.open.size();
    r.bridge_handles = s_->bridge_handles.open.size();
    return r;
}

host_misuse bench::misuse() const {
    kor::lock_guard lock(s_->misuse_m);
    return s_->misuse;
}

std::vector<std::string> bench::misuse_log() const {
    kor::lock_guard lock(s_->misuse_m);
    return {s_->misuse_lines.begin(), s_->misuse_lines.end()};
}

void bench::clear_misuse() {
    kor::lock_guard lock(s_->misuse_m);
    s_->misuse = {};
    s_->misuse_lines.clear();
}

void bench::set_log_sink(std::function<void(const std::string&)> sink) {
    kor::lock_guard lock(s_->log_m);
    s_->log_sink = std::move(sink);
}

void bench::add_power_up_hook(std::function<void(instrument&)> hook) {
    std::lock_guard lock(detail::bench_state::hooks_mutex());
    detail::bench_state::hooks().push_back(std::move(hook));
}

void bench::add_reset_hook(std::function<void()> hook) {
    std::lock_guard lock(detail::bench_state::hooks_mutex());
    detail::bench_state::reset_hooks().push_back(std::move(hook));
}

}  // namespace orvel_virtual
