#pragma once
// A channel's transitions read through the library's per-channel iterator.
#include <cstdint>
#include <future>
#include <stdexcept>
#include <vector>

#include "background_reader.h"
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
//
// With a `reader`, the next block is read on the reader's thread while the
// current one is handed out; the reader must outlive the source. The
// library calls of a source then all run on that thread.
class api_edge_source : public capture_file::edge_source {
public:
    api_edge_source(void* handle, uint8_t channel, uint64_t from = 0, background_reader* reader = nullptr);
    ~api_edge_source() override;
    api_edge_source(const api_edge_source&) = delete;
    api_edge_source& operator=(const api_edge_source&) = delete;
    bool next(capture_file::edge& out) override;

private:
    // Reads the next block into spare_; on the reader's thread when there is one.
    void fetch();

    void* handle_;
    uint8_t channel_;
    uint64_t from_;
    background_reader* reader_;
    // Written by fetch() only; read by next() once pending_ is ready.
    bool started_ = false;
    std::vector<orvelapi_trs_t> spare_;
    bool spare_last_ = false;  // no record after those in spare_
    std::future<void> pending_;
    // The block being handed out.
    std::vector<orvelapi_trs_t> block_;
    size_t at_ = 0;
    bool block_last_ = false;
    bool have_block_ = false;
};

// Whether channel `channel` of `handle` holds nothing, as the channels of a
// group that never saw the trigger do. Moves the channel's iterator. A call
// that fails gives false: the writers then read the channel and report the
// failure for each file, rather than the capture losing every file.
bool channel_holds_nothing(void* handle, uint8_t channel);

}  // namespace orvel_cli
