#pragma once
// The object behind the opaque handle of the C interface: it owns, in
// construction order, the log sink (with the lower layers' view of it), the
// trigger mode, the model's
// capabilities, the device list, the two semaphores, the transition manager
// with one iterator per channel, the trigger position, the capture groups and
// the device core. Destruction runs in reverse: the core's destructor aborts
// and joins every thread of the core first, so nothing runs on the handle
// once it is gone.
//
// Threading: exported functions run on the callers' threads. The device list
// has its own lock, each channel's iterator is stepped under its own lock
// (two threads reading one channel interleave but never race), launches are
// serialised by the launch lock; the flags and the trigger position are
// atomics. Log lines go through `log` (see log_sink.h), which outlives
// every thread of the handle.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call_frame.h"
#include "features/trs/manager.h"
#include "hw/drivers/driver-libusb/device.h"
#include "hw/drivers/driver-orvx/internal/capabilities.h"
#include "hw/hostview_capture.h"
#include "hw/orvel/core.h"
#include "hw/orvel/trigger_mode.h"
#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/thread_annotations.h"
#include "log_sink.h"
#include "orvel_api.h"

namespace api_utils {

using capture_groups = hw::hostview_capture<>;
using device_core = orvel::core<capture_groups>;

struct api_handles {
    // Each record of a group's pre-trigger history is one parsed change.
    static constexpr uint64_t watermark = 10'000'000;

    explicit api_handles(hw::model_t model);
    ~api_handles();
    api_handles(const api_handles&) = delete;
    api_handles& operator=(const api_handles&) = delete;

    log_sink log{&log_sink::process()};
    // The lower layers' sink: their lines are informational.
    std::function<void(std::string)> log_fn;
    std::atomic<hw::trigger_mode_t> trigger_mode{hw::trigger_mode_t{}};
    const orvel::capabilities caps;

    kor::mutex device_list_mutex;
    std::vector<libusb::device> device_list GUARDED_BY(device_list_mutex);
    // Devices with the instrument's ids that the listing could not open.
    libusb::unopened device_list_unopened GUARDED_BY(device_list_mutex);

    kor::semaphore status_changed{0, 1};
    kor::semaphore data_changed{0, 1};
    trs::manager manager;
    std::vector<trs::iterator> iterators;
    std::unique_ptr<kor::mutex[]> iterator_mutexes;  // one per channel
    std::atomic<int64_t> trigger_position{0};
    // The capture groups have fixed trigger_position for the current capture.
    std::atomic<bool> trigger_known{false};
    capture_groups capture;
    device_core core;

    // Serialises launches, so the "no capture pending" check and the start
    // are one step.
    kor::mutex launch_mutex;

    // The description of the last failed call on this handle (for the
    // last-error text when no background failure is stored).
    kor::mutex call_error_mutex;
    std::string call_error GUARDED_BY(call_error_mutex);
    // The same per calling thread, most recent last: what each thread's own
    // last failed call returned, whatever other threads or the background
    // failed since. Kept for the threads that failed most recently.
    static constexpr std::size_t max_thread_call_errors = 64;
    std::vector<std::pair<std::thread::id, std::string>> thread_call_errors GUARDED_BY(call_error_mutex);

    // Logs the failure of an exported call and keeps its description.
    void note_call_failure(const std::string& function, std::exception_ptr e) noexcept;
};

// Runs `body` in the call frame; a failure is logged on the handle and kept
// as its last call error. Null handles give INVALID_ARGUMENT.
template <typename Body>
ihwapi_err_code_t call_on(void* h, const char* function, Body&& body) noexcept {
    if (!h) return INVALID_ARGUMENT;
    auto& handle = *static_cast<api_handles*>(h);
    try {
        body(handle);
        return OK;
    } catch (...) {
        const auto e = std::current_exception();
        handle.note_call_failure(function, e);
        return error_code_of(e);
    }
}

}  // namespace api_utils
