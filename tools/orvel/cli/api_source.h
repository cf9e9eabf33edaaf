#pragma once
// A channel's transitions read through the library's per-channel iterator.
#include <cstdint>
#include <stdexcept>

#include "edge_source.h"

namespace orvel_cli {

// Thrown by api_edge_source when Ctrl-C, SIGTERM or SIGHUP arrives while an
// interrupt_guard lives: the file being written is given up.
struct writing_interrupted : std::runtime_error {
    writing_interrupted() : std::runtime_error("interrupted") {}
};

// Walks channel `channel` of `handle` from its first record: reset, then the
// next record while the iterator reports more. Every call goes through the
// exported API; a failing call throws api_failure. One source per channel at
// a time (the handle has one iterator per channel).
class api_edge_source : public capture_file::edge_source {
public:
    api_edge_source(void* handle, uint8_t channel) : handle_(handle), channel_(channel) {}
    bool next(capture_file::edge& out) override;

private:
    void* handle_;
    uint8_t channel_;
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace orvel_cli
