#pragma once
// The operation state of one instrument as the API reports it: a value from
// 0 to 10 and a text ("Waiting trigger", "Pre-trigger buffering (1.5s)", ...).
// Every change notifies the API's semaphore.
//
// Threading: any thread may set and read it; one mutex guards value and text.
// The optional listener is called under that mutex, in the order of the
// changes, and must not call back into the object.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace hw {

class status {
public:
    enum v : uint8_t {
        unknown_error = 0,
        idle = 1,
        preparing = 2,
        aborting = 3,
        waiting_trigger = 4,
        triggered = 5,
        downloading = 6,
        uploading = 7,
        streaming = 8,
        generating = 9,
        updating_firmware = 10,
    };
    using listener_t = std::function<void(uint8_t value, const std::string& message)>;

    explicit status(kor::semaphore& changed) : changed_(changed) {}
    status(const status&) = delete;
    status& operator=(const status&) = delete;

    // Stores `value` and `message` (its default text when empty) and notifies
    // the semaphore, unless both equal the current ones.
    void set(uint8_t value, const std::string& message = {}) EXCLUDES(mutex_);

    uint8_t value() const EXCLUDES(mutex_);
    std::string message() const EXCLUDES(mutex_);
    std::pair<uint8_t, std::string> get() const EXCLUDES(mutex_);

    // Sees every change from now on (nullptr: none).
    void set_listener(listener_t listener) EXCLUDES(mutex_);

    // "Waiting trigger" for 4, "?" for a value outside 0..10.
    static const char* default_text(uint8_t value);

private:
    mutable kor::mutex mutex_;
    kor::semaphore& changed_;
    uint8_t value_ GUARDED_BY(mutex_) = idle;
    std::string message_ GUARDED_BY(mutex_);
    listener_t listener_ GUARDED_BY(mutex_);
};

}  // namespace hw
