#pragma once
// Parser of a channel group's USB3 sample stream.
//
// The stream is a sequence of 16-byte packets; bits 6-7 of byte 15 give the type:
//   0  samples: seven 18-bit samples packed little-endian from bit 0, oldest first
//   1  idle:    bytes 0-2 = 24-bit count c; the value stayed unchanged for c x 7 samples
//   2  trigger mask for the following samples packets (byte 0; 0xFF = no trigger)
//   3  marker bits for the next samples packet (byte 0, bit k -> bit 18 of sample k)
// The parser turns it into hw::logic_trs records, each reported through the
// callback: one record per value change, one at the end of every samples packet,
// one for every run of idle packets, and one at the trigger sample itself, so the
// summed counts give the exact sample of every change and of the trigger.
//
// Buffers are parsed in stream order; a buffer may end inside a packet: the
// trailing bytes are kept and completed by the next buffer. The parser never
// reads past the end of a buffer and allocates nothing.
//
// Threading: one thread at a time per parser; the callback runs on that thread.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "hw/logic_trs.h"

namespace orvel {

using stream_record = hw::logic_trs<uint64_t, uint32_t>;
using record_callback = std::function<void(stream_record&, uint8_t)>;

namespace stream_packet {
inline constexpr size_t size = 16;
inline constexpr size_t samples_per_packet = 7;
inline constexpr unsigned bits_per_sample = 18;
inline constexpr uint64_t sample_mask = (uint64_t{1} << bits_per_sample) - 1;
inline constexpr uint64_t marker_bit = uint64_t{1} << 18;
inline constexpr uint32_t max_idle_count = 0xFFFFFF;
enum type : uint8_t { samples = 0, idle = 1, trigger_mask = 2, marker = 3 };
inline constexpr uint8_t no_trigger = 0xFF;
}  // namespace stream_packet

// `Callback` is any callable taking (stream_record&, uint8_t group). A lambda
// is inlined into the decoding loop; `buffer_parser<>` holds a std::function.
template <typename Callback = record_callback>
class buffer_parser {
public:
    using record = stream_record;

    buffer_parser(uint8_t group, Callback callback) : callback_(std::move(callback)), group_(group) { reset(); }

    // Back to the state of a new stream: the next packet is the first one.
    void reset() {
        type_ = stream_packet::marker;
        first_packet_ = true;
        last_ = record{};
        triggered_ = false;
        trig_mask_ = stream_packet::no_trigger;
        arm_trigger();
        marker_bits_ = 0;
        idle_pending_ = 0;
        tail_len_ = 0;
    }

    // Consumes the next bytes of the group's stream.
    void parse(const uint8_t* data, size_t size);
    void parse(std::span<const uint8_t> buffer) { parse(buffer.data(), buffer.size()); }
    void parse(const std::vector<uint8_t>& buffer) { parse(buffer.data(), buffer.size()); }

    uint8_t group() const { return group_; }
    // The trigger sample has been seen since the last reset.
    bool triggered() const { return triggered_; }
    // Bytes of an incomplete packet waiting for the next buffer.
    size_t pending_bytes() const { return tail_len_; }
    // The last record reported.
    const record& last() const { return last_; }

private:
    static uint64_t load_le64(const uint8_t* p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        return v;
    }

    void process_packet(const uint8_t* packet);
    void process_samples_packet(uint64_t lo, uint64_t hi);
    void report_idle();
    // Derives trig_from_ and trigger_bit_ from triggered_ and trig_mask_.
    void arm_trigger() {
        if (triggered_) {
            trig_from_ = 0;
            trigger_bit_ = 0;
        } else if (trig_mask_ != stream_packet::no_trigger && (trig_mask_ & 0x7F) != 0) {
            trig_from_ = static_cast<uint8_t>(std::countr_zero(static_cast<unsigned>(trig_mask_)));
            trigger_bit_ = static_cast<uint8_t>(1u << trig_from_);
        } else {
            trig_from_ = stream_packet::samples_per_packet;
            trigger_bit_ = 0;
        }
    }
    void emit(record& r) { callback_(r, group_); }

    Callback callback_;
    uint8_t group_;
    uint8_t type_ = stream_packet::marker;  // type of the packet being processed
    bool first_packet_ = true;
    bool triggered_ = false;  // sticky until reset
    uint8_t trig_mask_ = stream_packet::no_trigger;
    uint8_t trig_from_ = stream_packet::samples_per_packet;  // samples from this one on are triggered
    uint8_t trigger_bit_ = 0;                                // the trigger sample of the next samples packet, as a bit
    uint8_t marker_bits_ = 0;
    uint8_t tail_len_ = 0;
    record last_{};
    // Samples of idle packets not yet reported: consecutive idle packets make
    // one record (at most 2^32 - 1 samples each).
    uint64_t idle_pending_ = 0;
    uint8_t tail_[stream_packet::size] = {};
};

template <typename Callback>
void buffer_parser<Callback>::parse(const uint8_t* data, size_t size) {
    if (size == 0) return;
    if (tail_len_ != 0) {
        const size_t take = std::min(stream_packet::size - tail_len_, size);
        std::memcpy(tail_ + tail_len_, data, take);
        tail_len_ = static_cast<uint8_t>(tail_len_ + take);
        data += take;
        size -= take;
        if (tail_len_ == stream_packet::size) {
            tail_len_ = 0;
            process_packet(tail_);
        }
    }
    const uint8_t* const end = data + (size - size % stream_packet::size);
    for (; data != end; data += stream_packet::size) process_packet(data);
    if (const size_t rest = size % stream_packet::size; rest != 0) {
        std::memcpy(tail_, data, rest);
        tail_len_ = static_cast<uint8_t>(rest);
    }
    // The group's time must not lag behind the bytes received.
    report_idle();
}

template <typename Callback>
inline void buffer_parser<Callback>::process_packet(const uint8_t* packet) {
    const uint64_t lo = load_le64(packet);
    const uint64_t hi = load_le64(packet + 8);
    type_ = static_cast<uint8_t>(hi >> 62);
    if (type_ == stream_packet::samples) [[likely]] {
        report_idle();
        process_samples_packet(lo, hi);
    } else if (type_ == stream_packet::idle) {
        // The value before the stream's first packet is unknown: a leading
        // idle packet says nothing.
        if (!first_packet_) {
            const uint64_t run = (lo & stream_packet::max_idle_count) * stream_packet::samples_per_packet;
            if (idle_pending_ + run > std::numeric_limits<uint32_t>::max()) report_idle();
            idle_pending_ += run;
        }
    } else if (type_ == stream_packet::trigger_mask) {
        trig_mask_ = static_cast<uint8_t>(lo);
        arm_trigger();
    } else {
        marker_bits_ = static_cast<uint8_t>(lo);
    }
    first_packet_ = false;
}

template <typename Callback>
inline void buffer_parser<Callback>::report_idle() {
    if (idle_pending_ == 0) return;
    const auto count = static_cast<uint32_t>(idle_pending_);
    idle_pending_ = 0;
    // Built field by field rather than copied whole from last_ right after
    // its count was stored: a wide load over a fresh narrow store stalls.
    record r;
    r.value = last_.value;
    r.count = count;
    r.trig = last_.trig;
    last_.count = count;
    emit(r);
}

template <typename Callback>
inline void buffer_parser<Callback>::process_samples_packet(uint64_t lo, uint64_t hi) {
    using namespace stream_packet;
    uint64_t s[samples_per_packet] = {
        lo & sample_mask,         (lo >> 18) & sample_mask,
        (lo >> 36) & sample_mask, ((lo >> 54) | (hi << 10)) & sample_mask,
        (hi >> 8) & sample_mask,  (hi >> 26) & sample_mask,
        (hi >> 44) & sample_mask,
    };
    const uint64_t mk = marker_bits_;
    if (mk != 0) {
        for (unsigned k = 0; k < samples_per_packet; ++k) s[k] |= ((mk >> k) & 1) << 18;
    }
    // Bit k set: sample k differs from the sample before it.
    unsigned report = (s[0] != last_.value) | (s[1] != s[0]) << 1 | (s[2] != s[1]) << 2 | (s[3] != s[2]) << 3 |
                      (s[4] != s[3]) << 4 | (s[5] != s[4]) << 5 | 0x40u;
    // The first sample of the trigger mask, once: it gets a record of its own
    // so that the trigger instant is exact.
    report |= trigger_bit_;
    record r;
    unsigned next = 0;  // first sample not yet covered by a record
    do {
        const unsigned k = static_cast<unsigned>(std::countr_zero(report));
        report &= report - 1;
        r.value = s[k];
        r.count = k + 1 - next;
        r.trig = k >= trig_from_;
        next = k + 1;
        emit(r);
    } while (report != 0);
    // The packet always ends with a record of its last sample.
    last_.value = s[6];
    last_.count = 7;
    if (trigger_bit_ != 0) {
        triggered_ = true;
        arm_trigger();
    }
    last_.trig = triggered_;
    marker_bits_ = (mk & 0x40) ? 0xFF : 0x00;
}

// The capture procedure's parsers, built with a std::function callback.
extern template class buffer_parser<record_callback>;

}  // namespace orvel
