#pragma once
// Encoder of one channel group's sample stream, as the group's USB3 bridge
// carries it: 16-byte packets of seven 18-bit samples, idle packets for runs of
// unchanged samples (24-bit count of 7-sample packets), a trigger-mask packet
// before the samples packet holding the trigger sample, marker packets whenever
// the marker signal's bits in the next samples packet differ from the level
// the host carries over. The stream always starts with a samples packet.
//
// The stream is produced as the host reads it (`read`), a packet at a time;
// stretches without a change cost one idle packet, whatever their length.
// The instrument model around it decides where the trigger falls (with
// engine/trigger.h, once the pre-trigger fill is done) and tells the stream
// with set_trigger; an instrument that never triggers never calls it. The
// sample memory (engine/memory.h) walks two streams: one counts what is
// acquired, the other makes the bytes the host reads.
// One thread at a time per stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/scene.h"

namespace orvel_virtual::engine {

class group_stream {
public:
    group_stream(const scene& s, unsigned group);
    group_stream(group_stream&&) noexcept;
    group_stream& operator=(group_stream&&) noexcept;
    ~group_stream();

    // The trigger at global sample `sample` (nullopt: none in this stream). It
    // must lie at or after the stream's start and not among the samples already
    // encoded (std::logic_error otherwise).
    void set_trigger(std::optional<sample_t> sample);
    // The stream ends after `samples` samples from its start (rounded up to
    // whole packets); default: endless.
    void set_end(sample_t samples);

    // Writes the next stream bytes to the start of `out`; returns how many
    // (out.size() unless the stream ended). Packets may be split across reads.
    size_t read(std::span<uint8_t> out);
    std::vector<uint8_t> read(size_t max_bytes);

    unsigned group() const { return group_; }
    // Global sample of the stream's first sample.
    sample_t start() const { return start_; }
    // Samples covered by the packets encoded so far: the samples of every
    // step (a samples packet with the trigger-mask and marker packets before
    // it, or one idle packet) whose first byte was handed out.
    sample_t samples_encoded() const { return pos_ - start_; }
    // Bytes handed out by read().
    uint64_t bytes_delivered() const { return delivered_; }
    bool ended() const { return ended_ && stage_pos_ == stage_len_; }

private:
    static constexpr size_t max_step_bytes = 48;  // trigger mask + marker + samples
    static constexpr unsigned lines = channels_per_group + 1;

    size_t encode_step(uint8_t* out);
    void apply_changes(sample_t s);

    unsigned group_;
    sample_t start_;
    sample_t pos_;  // global sample of the next sample to encode
    sample_t end_ = never;
    std::optional<sample_t> trigger_;
    bool trigger_done_ = false;
    bool first_ = true;
    bool ended_ = false;
    uint8_t carried_marker_ = 0;  // marker bits the host applies when no marker packet comes
    uint64_t value_ = 0;          // value at the last sample whose changes are applied
    sample_t next_change_ = never;
    std::array<sample_t, lines> next_{};
    std::array<std::unique_ptr<cursor>, lines> cursors_;  // 18 channels, then the marker
    // The lines that will still change, so that constant lines cost nothing.
    std::array<uint8_t, lines> live_{};
    unsigned live_count_ = 0;
    std::array<uint8_t, max_step_bytes> stage_{};
    size_t stage_pos_ = 0, stage_len_ = 0;
    uint64_t delivered_ = 0;
};

// The streams of every group of a scene, all with the same trigger.
std::vector<group_stream> make_streams(const scene& s, std::optional<sample_t> trigger);

// Recovers group_stream::samples_encoded from a stream's bytes: fed the
// stream's packets in order, from its first, it counts the samples of the
// steps that begin in them.
class step_counter {
public:
    static constexpr size_t packet_bytes = 16;

    // Whole packets (a multiple of packet_bytes) that follow those fed so far.
    void feed(std::span<const uint8_t> packets);
    sample_t samples() const { return samples_; }

private:
    sample_t samples_ = 0;
    bool in_step_ = false;  // the last packet fed was a trigger-mask or marker packet
};

}  // namespace orvel_virtual::engine
