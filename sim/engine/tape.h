#pragma once
// A group's stream encoded once and kept, as the bytes wait in a real
// instrument's memory and bridge FIFO: the same encoder makes them
// (engine/stream.h), readers copy them. A reader costs a copy whatever the
// signals, so a run that reads a kept stream measures its host, not the
// encoder.
//
// The tape grows as far as its furthest reader goes (a stream is endless
// while a capture runs) and keeps everything it encoded until it is
// destroyed: it costs memory as large as what was read.
//
// Threading: a stream_tape may be shared by any threads (readers of bytes
// it holds never wait for its encoder); a tape_reader belongs to one thread
// at a time.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/stream.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace orvel_virtual::engine {

class stream_tape {
public:
    // Group `group`'s stream of `s` (from s.group_start(group)) with the
    // trigger mask packet at `trigger`.
    stream_tape(const scene& s, unsigned group, std::optional<sample_t> trigger);
    stream_tape(const stream_tape&) = delete;
    stream_tape& operator=(const stream_tape&) = delete;

    unsigned group() const { return group_; }
    sample_t start() const { return start_; }
    std::optional<sample_t> trigger() const { return trigger_; }
    // Bytes encoded so far.
    uint64_t length() const { return length_.load(std::memory_order_acquire); }

    // Copies the stream's bytes from `offset` on into `out`, encoding first
    // what the tape lacks; returns how many (out.size() unless the stream
    // ended before).
    size_t copy(uint64_t offset, std::span<uint8_t> out);
    // Encodes until the tape holds `bytes` bytes or the stream ended;
    // returns the length then.
    uint64_t extend(uint64_t bytes) EXCLUDES(encode_m_, blocks_m_);
    // Calls `fn` with the tape's bytes [from, to), in pieces; `to` at most length().
    template <class Fn>
    void visit(uint64_t from, uint64_t to, Fn&& fn) const;

    // Whole packets, so that a packet never straddles two blocks.
    static constexpr size_t block_bytes = size_t(4) << 20;
    static constexpr size_t encode_chunk = 256 * 1024;

private:
    const uint8_t* block(size_t index) const EXCLUDES(blocks_m_);

    const unsigned group_;
    const sample_t start_;
    const std::optional<sample_t> trigger_;
    kor::mutex encode_m_ ACQUIRED_BEFORE(blocks_m_);  // also held while writing past length_
    group_stream encoder_ GUARDED_BY(encode_m_);
    bool ended_ GUARDED_BY(encode_m_) = false;
    mutable kor::mutex blocks_m_;
    // Blocks never move once made: a pointer taken under the lock stays good.
    std::vector<std::unique_ptr<uint8_t[]>> blocks_ GUARDED_BY(blocks_m_);
    // Bytes below it are written for good (published with release).
    std::atomic<uint64_t> length_{0};
};

// One walk along a tape, with the reading interface of group_stream: what it
// hands out, and how many samples those bytes cover, are exactly what a
// group_stream of the same stream would give for the same reads.
class tape_reader {
public:
    explicit tape_reader(std::shared_ptr<stream_tape> tape);

    // Copies the next bytes into `out`; returns how many (out.size() unless
    // the stream ended).
    size_t read(std::span<uint8_t> out);
    // Moves on by up to `bytes` without copying; returns by how many.
    uint64_t skip(uint64_t bytes);

    sample_t start() const { return tape_->start(); }
    // As group_stream::samples_encoded after the same reads; counted from
    // the bytes passed over when asked.
    sample_t samples_encoded() const;
    uint64_t bytes_delivered() const { return offset_; }
    bool ended() const { return ended_; }

private:
    std::shared_ptr<stream_tape> tape_;
    uint64_t offset_ = 0;
    bool ended_ = false;
    // Steps counted over the packets before counted_.
    mutable step_counter steps_;
    mutable uint64_t counted_ = 0;
};

template <class Fn>
void stream_tape::visit(uint64_t from, uint64_t to, Fn&& fn) const {
    while (from < to) {
        const size_t in_block = size_t(from % block_bytes);
        const size_t n = size_t(std::min<uint64_t>(to - from, block_bytes - in_block));
        fn(std::span<const uint8_t>(block(size_t(from / block_bytes)) + in_block, n));
        from += n;
    }
}

}  // namespace orvel_virtual::engine
