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
    void open(const instrument_entry& entry);
    bool is_open() const { return open_; }
    // Serial number of the open instrument.
    const std::string& serial() const { return serial_; }

    bool ready() const;
    // Polls the ready flag until it is true or `limit` has passed.
    bool wait_ready(std::chrono::milliseconds limit) const;

private:
    void* handle_ = nullptr;
    orvelapi_model_t model_;
    bool open_ = false;
    std::string serial_;
};

// Opens the instrument with serial number `serial` (the first one listed when
// empty) on a handle made for its model. Throws api_failure (DEVICE_NOT_FOUND
// when it is not attached).
std::unique_ptr<session> open_instrument(const std::optional<std::string>& serial);

}  // namespace orvel_cli
