#pragma once
// One channel group's sample memory: the part of the group's stream that the
// instrument has acquired and the host has not read yet.
//
// Two encoders walk the same stream. The writer stands for the acquisition:
// it counts the bytes acquired (they are not kept; the memory holds a level,
// not a copy). The reader makes the bytes the host reads, never past what was
// acquired nor past the limit (the end of the stream after an overflow or a
// stop). So the memory costs no more than its two encoders, whatever its size.
//
// One thread at a time: the owner locks.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/stream.h"

namespace orvel_virtual::engine {

class group_memory {
public:
    // The group's stream from its start (s.group_start(group)), with the
    // trigger mask packet at `trigger`.
    group_memory(const scene& s, unsigned group, sample_t trigger);

    // Acquires until the acquisition stands at or after global sample
    // `until_sample` or has written `until_bytes` in all, and at most
    // `max_bytes` now; returns the bytes acquired.
    uint64_t acquire(sample_t until_sample, uint64_t until_bytes, uint64_t max_bytes);
    // The next bytes for the host, at most out.size().
    size_t serve(std::span<uint8_t> out);
    // The stream ends at this byte (no later than what is acquired then).
    void set_limit(uint64_t bytes);
    std::optional<uint64_t> limit() const { return limit_; }

    uint64_t written() const { return writer_.bytes_delivered(); }
    uint64_t read() const { return reader_.bytes_delivered(); }
    // Bytes the host can still read.
    uint64_t level() const;
    // Global sample where the acquisition stands (the next one to acquire).
    sample_t acquired_sample() const { return writer_.start() + writer_.samples_encoded(); }
    // Global sample up to which the host has been served.
    sample_t read_sample() const { return reader_.start() + reader_.samples_encoded(); }
    sample_t start() const { return reader_.start(); }

private:
    group_stream writer_;
    group_stream reader_;
    std::vector<uint8_t> scratch_;
    std::optional<uint64_t> limit_;
};

}  // namespace orvel_virtual::engine
