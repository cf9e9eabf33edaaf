/*
 * Turns a status code into its default text and keeps the current code and text under one mutex,
 * so readers always see a matching pair. The mutex is held while the listener runs, so listener
 * calls come in the order of the changes. The semaphore is notified only after the lock is
 * released.
 */
#include "hw/orvel/status.h"

namespace hw {

const char* status::default_text(uint8_t value) {
    switch (value) {
        case unknown_error:
            return "Unknown error";
        case idle:
            return "";
        case preparing:
            return "Preparing";
        case aborting:
            return "Aborting";
        case waiting_trigger:
            return "Waiting trigger";
        case triggered:
            // Codes 0 to 10 each have a case; any larger code falls through to "?".
            return "Trigg'd, collecting samples";
        case downloading:
            return "Downloading";
        case uploading:
            return "Uploading";
        case streaming:
            return "Streaming";
        case generating:
            return "Generating";
        case updating_firmware:
            return "Updating firmware";
        default:
            return "?";
    }
}

void status::set(uint8_t value, const std::string& message) {
    // The default text is filled in before the comparison below. So set(4) followed by set(4,
    // "Waiting trigger") counts as no change, and the second call notifies nothing.
    std::string text = message.empty() ? std::string(default_text(value)) : message;
    {
        kor::lock_guard lock(mutex_);
        if (value == value_ && text == message_) return;
        value_ = value;
        message_ = std::move(text);
        if (listener_) listener_(value_, message_);
    }
    // This is reached only when something changed, so a repeated set does not wake the semaphore's
    // waiter.
    changed_.notify();
}

uint8_t status::value() const {
    kor::lock_guard lock(mutex_);
    return value_;
}

std::string status::message() const {
    kor::lock_guard lock(mutex_);
    return message_;
}

std::pair<uint8_t, std::string> status::get() const {
    kor::lock_guard lock(mutex_);
    return {value_, message_};
}

void status::set_listener(listener_t listener) {
    kor::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

}  // namespace hw
