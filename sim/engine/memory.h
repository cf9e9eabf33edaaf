#pragma once
// One channel group's sample memory: the part of the group's stream that the
// instrument has acquired and the host has not read yet.
//
// Two walks go along the same stream. The writer stands for the acquisition:
// it counts the bytes acquired (they are not kept; the memory holds a level,
// not a copy). The reader makes the bytes the host reads, never past what was
// acquired nor past the limit (the end of the stream after an overflow or a
// stop).
//
// Live, both walks are encoders of their own, so the memory costs no more
// than its two encoders, whatever its size. Over a tape (engine/tape.h) both
// walk the kept bytes: the writer moves along them, the reader copies them.
// Both ways hand out the same bytes, and count the same samples and levels,
// for the same calls.
//
// One thread at a time: the owner locks.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/stream.h"
#include "engine/tape.h"

namespace orvel_virtual::engine {

class group_memory {
public:
    // The group's stream from its start (s.group_start(group)), with the
    // trigger mask packet at `trigger`.
    group_memory(const scene& s, unsigned group, sample_t trigger);
    // The stream a tape keeps.
    explicit group_memory(std::shared_ptr<stream_tape> tape);

    // Acquires until the acquisition stands at or after global sample
    // `until_sample` or has written `until_bytes` in all, and at most
    // `max_bytes` now; returns the bytes acquired.
    uint64_t acquire(sample_t until_sample, uint64_t until_bytes, uint64_t max_bytes);
    // The next bytes for the host, at most out.size().
    size_t serve(std::span<uint8_t> out);
    // The stream ends at this byte (no later than what is acquired then).
    void set_limit(uint64_t bytes);
    std::optional<uint64_t> limit() const { return limit_; }

    uint64_t written() const;
    uint64_t read() const;
    // Bytes the host can still read.
    uint64_t level() const;
    // Global sample where the acquisition stands (the next one to acquire).
    sample_t acquired_sample() const;
    // Global sample up to which the host has been served.
    sample_t read_sample() const;
    sample_t start() const;

private:
    using walk = std::variant<group_stream, tape_reader>;

    walk writer_;
    walk reader_;
    std::vector<uint8_t> scratch_;  // live writer only
    std::optional<uint64_t> limit_;
};

}  // namespace orvel_virtual::engine
