#pragma once
// A library handle and the instrument opened on it, released on every exit.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api.h"

namespace orvel_cli {

struct instrument_entry {
    std::string serial;
    std::string description;
    std::string location;  // bus and ports, "1-3.1"; empty when unknown
};

class session {
public:
    // Creates a handle for `model`; nothing is opened.
    explicit session(orvelapi_model_t model);
    // Stops a running operation, closes the instrument and frees the handle,
    // each step with a bounded wait.
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void* handle() const { return handle_; }
    orvelapi_model_t model() const { return model_; }

    // The instruments attached now (the handle's device list).
    std::vector<instrument_entry> list();
    // Why devices with the instrument's ids were left out of the last list()
    // ("1 USB device with the instrument's ids could not be opened: ..."),
    // "" when none was.
    std::string unopened_text() const;
    void open(const instrument_entry& entry);
    bool is_open() const { return open_; }
    // Serial number of the open instrument.
    const std::string& serial() const { return serial_; }
    // Where it sits on USB, and how many instruments were attached when it
    // was chosen (open_instrument).
    const std::string& location() const { return location_; }
    std::size_t attached() const { return attached_; }

    // Asks the instrument to restart into its boot loader and closes it
    // (orvelapi_reboot_and_close), waiting for the close to complete.
    void reboot_and_close();
    // Waits up to `limit` for an instrument with serial number `serial` to be
    // listed, then opens it. Throws api_failure (DEVICE_NOT_FOUND) when it
    // does not appear.
    void open_when_back(const std::string& serial, std::chrono::milliseconds limit);

    bool ready() const;
    // Polls the ready flag until it is true or `limit` has passed.
    bool wait_ready(std::chrono::milliseconds limit) const;

private:
    // Waits (bounded) for a close begun on the handle to complete.
    void wait_closed();

    void* handle_ = nullptr;
    orvelapi_model_t model_;
    bool open_ = false;
    std::string serial_;
    std::string location_;
    std::size_t attached_ = 0;

    friend std::unique_ptr<session> open_instrument(const std::optional<std::string>& serial);
};

// Throws api_failure(code, operation) unless code is OK, with the handle's
// last-error text in the message.
void check_with_text(void* handle, ihwapi_err_code_t code, const char* operation);
// Throws when the operation running on `handle` in the background has failed
// (orvelapi_get_last_error), with its text.
void check_background(void* handle, const char* operation);

// Opens the instrument with serial number `serial` (the first one listed when
// empty) on a handle made for its model. Throws api_failure (DEVICE_NOT_FOUND
// when it is not attached).
std::unique_ptr<session> open_instrument(const std::optional<std::string>& serial);

}  // namespace orvel_cli
