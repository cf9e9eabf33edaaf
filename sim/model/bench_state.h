#pragma once
// Inside of the bench: the attached instruments in bus order, bench-wide
// settings, the registries of host objects, the misuse record, the timer
// thread.
//
// Lock order: `m`, then an instrument's mutex, then a bridge's mutex.
// `objects_m`, `misuse_m` and `log_m` are leaves: nothing else is taken
// while one of them is held.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kor_cpp/utils/thread_annotations.h"
#include "model/host_objects.h"
#include "model/timer_service.h"
#include "orvel_virtual/bench.h"

namespace orvel_virtual::detail {

struct instrument_state;

// The handles of one kind that the host holds or has closed. Closed ones are
// kept (retired) so that a late call with one is recognised and never reads
// freed memory; beyond `retired_capacity` the oldest ones are freed once no
// call runs on them.
template <class H>
struct handle_registry {
    static constexpr size_t retired_capacity = 1024;
    std::set<H*> open;
    std::deque<H*> retired;  // oldest first

    bool is_retired(const H* h) const;
    // Moves an open handle to the retired ones and marks it closed.
    void retire(H* h);
};

// What closing a handle hands back to the stand-in that ends its
// connection; `inst` is null when the handle was not an open one.
struct closed_handle {
    std::shared_ptr<instrument> inst;
    libusb_device* dev = nullptr;    // libusb: the device the handle referenced
    bridge_state* bridge = nullptr;  // D3XX: the bridge the handle was open on
};

struct bench_state {
    mutable kor::mutex m;
    std::vector<instrument_ptr> instruments GUARDED_BY(m);  // attached, in bus order
    bool exclusive_open GUARDED_BY(m) = false;
    int enumeration_error GUARDED_BY(m) = 0;
    unsigned enumeration_error_count GUARDED_BY(m) = 0;
    unsigned attaches GUARDED_BY(m) = 0;     // since the last reset: picks the default root port
    uint8_t last_address GUARDED_BY(m) = 0;  // the USB address handed out last

    // Host objects, kept reachable so that a handle the host forgets is no
    // leak, and validated on every call.
    mutable kor::mutex objects_m;
    handle_registry<libusb_device_handle> usb_handles GUARDED_BY(objects_m);
    handle_registry<d3xx_handle> bridge_handles GUARDED_BY(objects_m);
    std::atomic<size_t> contexts{0};
    std::atomic<size_t> device_lists{0};
    std::atomic<size_t> devices{0};

    static constexpr size_t misuse_log_capacity = 1000;
    mutable kor::mutex misuse_m;
    host_misuse misuse GUARDED_BY(misuse_m);
    std::deque<std::string> misuse_lines GUARDED_BY(misuse_m);
    std::atomic<bool> strict{false};  // ORVEL_VIRTUAL_STRICT: misuse aborts the process

    kor::mutex log_m;
    std::function<void(const std::string&)> log_sink GUARDED_BY(log_m);
    bool log_to_stderr GUARDED_BY(log_m) = false;

    timer_service timers;

    static std::mutex& hooks_mutex();
    static std::vector<std::function<void(instrument&)>>& hooks();
    static std::vector<std::function<void()>>& reset_hooks();

    // A host call on a handle: registered for its whole run so that closing
    // the handle meanwhile is caught. begin_call returns the instrument behind
    // the handle (kept alive for the call), or null when the handle is not an
    // open one; a closed handle of ours is then recorded as used after close.
    // end_call returns true when the host closed the handle while the call ran.
    std::shared_ptr<instrument> begin_call(libusb_device_handle* h, const char* call) EXCLUDES(objects_m, misuse_m);
    std::shared_ptr<instrument> begin_call(d3xx_handle* h, const char* call) EXCLUDES(objects_m, misuse_m);
    bool end_call(libusb_device_handle* h, const char* call) EXCLUDES(objects_m);
    bool end_call(d3xx_handle* h, const char* call) EXCLUDES(objects_m);

    // The host closes a handle: it is retired and what it referenced is handed
    // back (nothing when it was not an open one; a closed one of ours is then
    // recorded as used after close). A call still running on it is recorded
    // as closed in flight. The caller then ends the handle's hold on the
    // instrument or bridge.
    closed_handle close_handle(libusb_device_handle* h, const char* call) EXCLUDES(objects_m, misuse_m);
    closed_handle close_handle(d3xx_handle* h, const char* call) EXCLUDES(objects_m, misuse_m);

    // Adds one count of `kind` with its line; aborts when strict.
    void record_misuse(uint64_t host_misuse::*kind, const std::string& text) EXCLUDES(misuse_m, log_m);

    void write_log(const std::string& line) EXCLUDES(log_m);
    void load_environment(bench& b);

    // The USB address of a new connection of `self` on the command links' bus:
    // the next one after the last handed out (1 to 127, round robin, as Linux
    // does) that no other plugged instrument holds. Takes the instruments'
    // mutexes; `self`'s must not be held.
    uint8_t next_free_address(const instrument_state* self) REQUIRES(m);
};

// The bench's state without going through bench::get() (same object).
bench_state& the_bench();

// "handle 0x…" for the misuse record.
std::string describe_handle(const void* h);

}  // namespace orvel_virtual::detail
