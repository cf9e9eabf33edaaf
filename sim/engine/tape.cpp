// A group's stream encoded once, read by copying.
#include "engine/tape.h"

#include <algorithm>
#include <cstring>

namespace orvel_virtual::engine {

static_assert(stream_tape::block_bytes % step_counter::packet_bytes == 0 &&
                  stream_tape::encode_chunk % step_counter::packet_bytes == 0,
              "the tape holds whole packets");

stream_tape::stream_tape(const scene& s, unsigned group, std::optional<sample_t> trigger)
    : group_(group), start_(s.group_start(group)), trigger_(trigger), encoder_(s, group) {
    kor::lock_guard lock(encode_m_);
    encoder_.set_trigger(trigger);
}

const uint8_t* stream_tape::block(size_t index) const {
    kor::lock_guard lock(blocks_m_);
    return blocks_[index].get();
}

// Encodes under encode_m_ so only one thread extends at a time, while readers of bytes below
// length_ never take that lock. Each pass encodes at most encode_chunk bytes, and never past the
// current block's end.
uint64_t stream_tape::extend(uint64_t bytes) {
    kor::lock_guard lock(encode_m_);
    uint64_t len = length_.load(std::memory_order_relaxed);
    while (len < bytes && !ended_) {
        // With block_bytes = 4194304, len = 4194304 gives index 1 and in_block 0, so a new block
        // is appended.
        const size_t index = size_t(len / block_bytes);
        const size_t in_block = size_t(len % block_bytes);
        uint8_t* b = nullptr;
        {
            // blocks_m_ is held only for the push_back, so visit() callers wait for the vector
            // change and not for the encoding.
            kor::lock_guard blocks_lock(blocks_m_);
            // The new block's bytes start uninitialised, and readers never see them until length_
            // covers them.
            if (index == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(block_bytes));
            b = blocks_[index].get();
        }
        // Past length_: no reader looks here until it is published.
        const size_t want = std::min(encode_chunk, block_bytes - in_block);
        const size_t n = encoder_.read(std::span<uint8_t>(b + in_block, want));
        // A short read from the encoder means the stream ended. The flag stays set, so later calls
        // return len at once.
        ended_ = n < want;
        len += n;
        // The release store comes after the bytes are written, so a reader that acquires length()
        // sees them complete.
        length_.store(len, std::memory_order_release);
    }
    return len;
}

size_t stream_tape::copy(uint64_t offset, std::span<uint8_t> out) {
    const uint64_t end = offset + out.size();
    uint64_t len = length();
    // Encodes only when the tape falls short of the requested end. offset at or past the final
    // length yields 0.
    if (len < end) len = extend(end);
    if (offset >= len) return 0;
    size_t n = 0;
    // visit splits the range at block boundaries, and n places each piece right after the previous
    // one in out.
    visit(offset, std::min(end, len), [&](std::span<const uint8_t> piece) {
        std::memcpy(out.data() + n, piece.data(), piece.size());
        n += piece.size();
    });
    return n;
}

tape_reader::tape_reader(std::shared_ptr<stream_tape> tape) : tape_(std::move(tape)) {}

size_t tape_reader::read(std::span<uint8_t> out) {
    const size_t n = tape_->copy(offset_, out);
    offset_ += n;
    // ended_ is sticky: once any read comes back short, it stays true.
    ended_ = ended_ || n < out.size();
    return n;
}

uint64_t tape_reader::skip(uint64_t bytes) {
    uint64_t len = tape_->length();
    if (len < offset_ + bytes) len = tape_->extend(offset_ + bytes);
    // offset_ never exceeds len, because each read or skip moves it by at most what the tape
    // holds.
    const uint64_t n = std::min(bytes, len - offset_);
    offset_ += n;
    ended_ = ended_ || n < bytes;
    return n;
}

sample_t tape_reader::samples_encoded() const {
    // Every packet that begins before offset_ (the tape holds whole packets).
    constexpr uint64_t packet = step_counter::packet_bytes;
    // Rounds offset_ up to a packet boundary, capped at length(). With packet size P and offset_ =
    // 2P+1, to = 3P, so the packet being read counts whole.
    const uint64_t to = std::min((offset_ + packet - 1) / packet * packet, tape_->length());
    if (to > counted_) {
        // Feeds only [counted_, to), so each byte is counted once. The members are mutable so this
        // const query can cache its progress.
        tape_->visit(counted_, to, [this](std::span<const uint8_t> packets) { steps_.feed(packets); });
        counted_ = to;
    }
    return steps_.samples();
}

}  // namespace orvel_virtual::engine
