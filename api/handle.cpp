/*
 * Builds the handle's members in declaration order, wiring the capture groups and core to the
 * handle's log and trigger state, and records the failures of exported calls both per handle and
 * per calling thread.
 */
#include "handle.h"

#include "held_devices.h"

namespace api_utils {

api_handles::api_handles(hw::model_t model)
    : log_fn([this](const std::string& line) { log.write(ORVELAPI_LOG_INFO, line); }),
      caps(model),
      manager(caps.channels, data_changed),
      iterators(manager.create_iterators()),
      iterator_mutexes(new kor::mutex[caps.channels]),
      capture(
          caps.channels, manager, watermark,
          [this](int64_t instant) {
              // The position is stored before the flag, so a reader that finds trigger_known true
              // and then loads the position gets this capture's value.
              trigger_position.store(instant);
              trigger_known.store(true);
          },
          [this](const std::string& line) { log_fn(line); }),
      core(
          capture, manager, status_changed, model, [this](std::string line) { log_fn(std::move(line)); },
          trigger_mode) {}

// Dropping the claim releases any serial this handle held, so another handle may open that
// instrument.
api_handles::~api_handles() { held_devices::instance().forget(this); }

void api_handles::note_call_failure(const std::string& function, std::exception_ptr e) noexcept {
    try {
        std::string text = function + ": " + describe_error(e);
        log.write(ORVELAPI_LOG_ERROR, text);
        kor::lock_guard lock(call_error_mutex);
        const auto self = std::this_thread::get_id();
        // Each thread keeps only its latest entry; with 64 stored, a new thread's entry evicts the
        // oldest one first.
        std::erase_if(thread_call_errors, [&](const auto& entry) { return entry.first == self; });
        if (thread_call_errors.size() >= max_thread_call_errors) thread_call_errors.erase(thread_call_errors.begin());
        thread_call_errors.emplace_back(self, text);
        call_error = std::move(text);
    } catch (...) {
        // Out of memory while describing a failure: the code still reaches the caller.
    }
}

}  // namespace api_utils
