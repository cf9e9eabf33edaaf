#pragma once
// Owns a library handle and the instrument opened on it: on every exit a
// running operation is stopped, the instrument closed and the handle freed,
// each with a bounded wait.
#include "orvel_api.h"

namespace orvel_bench {

class handle_guard {
public:
    handle_guard() = default;
    ~handle_guard() { release(); }
    handle_guard(const handle_guard&) = delete;
    handle_guard& operator=(const handle_guard&) = delete;

    // Creates a handle for the model of the first listed instrument, builds
    // its device list and opens that instrument (errors through assert_err).
    void open_first();
    void* get() const { return handle_; }
    // Starts closing the instrument (the guard waits for the close when it frees).
    void close();
    // Stops, closes and frees now; does nothing the second time.
    void release();

private:
    void* handle_ = nullptr;
    bool open_ = false;
};

}  // namespace orvel_bench
