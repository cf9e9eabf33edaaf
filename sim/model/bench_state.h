#pragma once
// Inside of the bench: the attached instruments in bus order, bench-wide
// settings, the registries of host objects, the timer thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "model/host_objects.h"
#include "model/timer_service.h"
#include "orvel_virtual/bench.h"

namespace orvel_virtual::detail {

struct bench_state {
    mutable std::mutex m;
    std::vector<instrument_ptr> instruments;  // attached, in bus order
    bool exclusive_open = false;
    int enumeration_error = 0;
    unsigned enumeration_error_count = 0;

    // Host objects, kept reachable so that a handle the host forgets is no
    // leak, and validated on every call.
    std::mutex objects_m;
    std::set<libusb_device_handle*> usb_handles;
    std::set<d3xx_handle*> bridge_handles;
    std::atomic<size_t> contexts{0};
    std::atomic<size_t> device_lists{0};
    std::atomic<size_t> devices{0};

    std::mutex log_m;
    std::function<void(const std::string&)> log_sink;
    bool log_to_stderr = false;

    timer_service timers;

    static std::mutex& hooks_mutex();
    static std::vector<std::function<void(instrument&)>>& hooks();

    bool valid(libusb_device_handle* h);
    bool valid(d3xx_handle* h);
    void write_log(const std::string& line);
    void load_environment(bench& b);
};

// The bench's state without going through bench::get() (same object).
bench_state& the_bench();

}  // namespace orvel_virtual::detail
