// Encoder of a channel group's bridge stream.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/stream.h"

namespace orvel_virtual::engine {

namespace {

// Seven 18-bit samples fill 126 of a packet's 128 bits, leaving the top two bits of byte 15 for
// the packet type.
constexpr unsigned samples_per_packet = 7;
constexpr size_t packet_size = 16;
constexpr uint64_t max_idle_packets = 0xFFFFFF;
// Keeps only the channel bits, so the marker bit that value_ also carries never reaches a samples
// packet.
constexpr uint64_t channel_mask = (uint64_t{1} << channels_per_group) - 1;

enum packet_type : uint8_t { samples = 0, idle = 1, trigger_mask = 2, marker = 3 };

void put_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A packet whose byte 0 (and, for idle packets, bytes 1-2) carry `payload`.
void control_packet(uint8_t* p, packet_type type, uint32_t payload) {
    // Bytes 3 to 14 stay zero. Trigger-mask and marker payloads use only byte 0. An idle count of
    // 300 writes 0x2C, 0x01, 0x00.
    std::memset(p, 0, packet_size);
    p[0] = static_cast<uint8_t>(payload);
    p[1] = static_cast<uint8_t>(payload >> 8);
    p[2] = static_cast<uint8_t>(payload >> 16);
    p[15] = static_cast<uint8_t>(type << 6);
}

// Seven 18-bit samples, oldest first, as one 128-bit little-endian field.
void samples_packet(uint8_t* p, const uint64_t (&v)[samples_per_packet]) {
    // Sample k starts at bit 18k. s3 spans bits 54 to 71: its low 10 bits end the first word and
    // its high 8 bits begin the second, where s4 starts at bit 8. s6 ends at bit 61.
    const uint64_t s0 = v[0] & channel_mask, s1 = v[1] & channel_mask, s2 = v[2] & channel_mask,
                   s3 = v[3] & channel_mask, s4 = v[4] & channel_mask, s5 = v[5] & channel_mask,
                   s6 = v[6] & channel_mask;
    put_le64(p, s0 | s1 << 18 | s2 << 36 | s3 << 54);
    put_le64(p + 8, s3 >> 10 | s4 << 8 | s5 << 26 | s6 << 44 | uint64_t{samples} << 62);
}

}  // namespace

// Each line's cursor is positioned at the group's start. value_ starts as the lines' levels there,
// and live_ lists only the lines that change later.
group_stream::group_stream(const scene& s, unsigned group) : group_(group) {
    s.validate();
    const unsigned first = first_channel(group, s.groups);
    start_ = s.group_start(group);
    pos_ = start_;
    for (unsigned j = 0; j < lines; ++j) {
        cursors_[j] = j < channels_per_group ? s.channel(first + j).start() : s.marker.start();
        cursors_[j]->seek(start_);
        value_ |= static_cast<uint64_t>(cursors_[j]->level()) << j;
        next_[j] = cursors_[j]->next();
        if (next_[j] != never) live_[live_count_++] = static_cast<uint8_t>(j);
    }
    next_change_ = *std::min_element(next_.begin(), next_.end());
}

group_stream::group_stream(group_stream&&) noexcept = default;
group_stream& group_stream::operator=(group_stream&&) noexcept = default;
group_stream::~group_stream() = default;

void group_stream::set_trigger(std::optional<sample_t> sample) {
    if (sample && *sample < start_) throw std::logic_error("trigger before the start of the group's stream");
    if (trigger_done_ || (sample && *sample < pos_))
        throw std::logic_error("trigger among the samples already encoded");
    trigger_ = sample;
}

void group_stream::set_end(sample_t samples) {
    // Rounds up to whole packets: 10 samples give 2 packets, so the stream ends 14 samples after
    // its start. A count too large to add to start_ makes the stream endless instead of
    // overflowing.
    const sample_t packets = samples / samples_per_packet + (samples % samples_per_packet != 0);
    end_ = packets > (never - start_) / samples_per_packet ? never : start_ + packets * samples_per_packet;
}

std::vector<uint8_t> group_stream::read(size_t max_bytes) {
    std::vector<uint8_t> out(max_bytes);
    out.resize(read(std::span<uint8_t>(out)));
    return out;
}

// When less than max_step_bytes of room is left, a step is encoded into stage_ instead, because
// encode_step writes up to 48 bytes unchecked. Staged bytes always go out before a new step is
// encoded.
size_t group_stream::read(std::span<uint8_t> out) {
    size_t n = 0;
    while (n < out.size()) {
        if (stage_pos_ < stage_len_) {
            const size_t take = std::min(stage_len_ - stage_pos_, out.size() - n);
            std::memcpy(out.data() + n, stage_.data() + stage_pos_, take);
            stage_pos_ += take;
            n += take;
            continue;
        }
        if (ended_) break;
        if (out.size() - n >= max_step_bytes) {
            const size_t k = encode_step(out.data() + n);
            n += k;
            ended_ = k == 0;
        } else {
            stage_len_ = encode_step(stage_.data());
            stage_pos_ = 0;
            ended_ = stage_len_ == 0;
        }
    }
    delivered_ += n;
    return n;
}

// Brings every line up to sample s (its changes included).
void group_stream::apply_changes(sample_t s) {
    // A line that settles is swapped with the last live line and i is not advanced, so the
    // swapped-in line is still examined.
    sample_t nc = never;
    for (unsigned i = 0; i < live_count_;) {
        const unsigned j = live_[i];
        if (next_[j] <= s) {
            cursor& c = *cursors_[j];
            c.seek(s);
            value_ = (value_ & ~(uint64_t{1} << j)) | static_cast<uint64_t>(c.level()) << j;
            next_[j] = c.next();
            if (next_[j] == never) {
                live_[i] = live_[--live_count_];  // settled for good
                continue;
            }
        }
        nc = std::min(nc, next_[j]);
        ++i;
    }
    next_change_ = nc;
}

size_t group_stream::encode_step(uint8_t* out) {
    if (pos_ >= end_ || pos_ > never - samples_per_packet) return 0;
    const bool trigger_ahead = trigger_ && !trigger_done_;

    // A run of packets without a change (and without the trigger) is one idle
    // packet. Invariant: every change before pos_ is applied, so value_ is the
    // value the host holds from the last samples packet.
    if (!first_) {
        // The first step is never idle, because the host needs one samples packet for its starting
        // value. Example: with pos_ at 100 and the next change at 130, 30 / 7 = 4 idle packets
        // cover 100 to 127, and the next samples packet, 128 to 134, holds the change.
        const sample_t stop = std::min({next_change_, trigger_ahead ? *trigger_ : never, end_});
        const uint64_t packets = std::min<uint64_t>((stop - pos_) / samples_per_packet, max_idle_packets);
        if (packets > 0) {
            control_packet(out, idle, static_cast<uint32_t>(packets));
            pos_ += packets * samples_per_packet;
            return packet_size;
        }
    }

    uint64_t v[samples_per_packet];
    uint8_t markers = 0;
    for (unsigned k = 0; k < samples_per_packet; ++k) {
        if (next_change_ <= pos_ + k) apply_changes(pos_ + k);
        v[k] = value_;
        markers |= static_cast<uint8_t>(((value_ >> marker_bit) & 1) << k);
    }

    size_t n = 0;
    if (trigger_ahead && *trigger_ < pos_ + samples_per_packet) {
        // Bit k of the mask marks sample pos_ + k: a trigger at pos_ + 3 sends 8.
        control_packet(out, trigger_mask, 1u << (*trigger_ - pos_));
        n += packet_size;
        trigger_done_ = true;
    }
    // The host applies the last marker level of the previous packet to every
    // sample unless a marker packet says otherwise.
    if ((carried_marker_ & 0x7F) != markers) {
        control_packet(out + n, marker, markers);
        n += packet_size;
    }
    // The last sample's marker bit (bit 6) becomes the carried level. Idle packets leave it valid
    // because no line changes during them.
    carried_marker_ = (markers & 0x40) ? 0xFF : 0x00;
    samples_packet(out + n, v);
    n += packet_size;
    pos_ += samples_per_packet;
    first_ = false;
    return n;
}

std::vector<group_stream> make_streams(const scene& s, std::optional<sample_t> trigger) {
    s.validate();
    std::vector<group_stream> out;
    out.reserve(s.groups);
    for (unsigned g = 0; g < s.groups; ++g) {
        out.emplace_back(s, g);
        out.back().set_trigger(trigger);
    }
    return out;
}

void step_counter::feed(std::span<const uint8_t> packets) {
    static_assert(packet_bytes == packet_size);
    for (size_t at = 0; at + packet_size <= packets.size(); at += packet_size) {
        const uint8_t* p = packets.data() + at;
        const auto type = static_cast<packet_type>(p[15] >> 6);
        // A step is counted once, at its first packet. After a trigger-mask or marker packet,
        // in_step_ stays set, so the samples packet that closes the step adds nothing.
        if (!in_step_) {
            // A step's first packet: an idle packet is the whole step, any
            // other begins a step that ends with one samples packet.
            samples_ +=
                type == idle ? sample_t(p[0] | p[1] << 8 | p[2] << 16) * samples_per_packet : samples_per_packet;
        }
        in_step_ = type == trigger_mask || type == marker;
    }
}

}  // namespace orvel_virtual::engine
