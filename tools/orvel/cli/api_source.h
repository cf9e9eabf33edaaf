#pragma once
// A channel's transitions read through the library's per-channel iterator.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "edge_source.h"
#include "orvel_api.h"

namespace orvel_cli {

// Thrown by api_edge_source when Ctrl-C, SIGTERM or SIGHUP arrives while an
// interrupt_guard lives: the file being written is given up.
struct writing_interrupted : std::runtime_error {
    writing_interrupted() : std::runtime_error("interrupted") {}
};

// Walks channel `channel` of `handle` in blocks of transitions, from the last
// one at or before `from` (from the first when there is none). Every call goes
// through the exported API; a failing call throws api_failure. One source per
// channel at a time (the handle has one iterator per channel).
class api_edge_source : public capture_file::edge_source {
public:
    api_edge_source(void* handle, uint8_t channel, uint64_t from = 0)
        : handle_(handle), channel_(channel), from_(from) {}
    bool next(capture_file::edge& out) override;

private:
    void start();
    void refill();

    void* handle_;
    uint8_t channel_;
    uint64_t from_;
    bool started_ = false;
    bool exhausted_ = false;  // the library has no record past those in block_
    std::vector<orvelapi_trs_t> block_;
    size_t at_ = 0;
};

}  // namespace orvel_cli
