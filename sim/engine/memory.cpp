// A channel group's sample memory between acquisition and host.
#include "engine/memory.h"

#include <algorithm>

namespace orvel_virtual::engine {

namespace {
// Bytes the writer counts at a time: small enough that a target in samples
// is not overshot by much, large enough to count quickly.
constexpr size_t scratch_bytes = 16 * 1024;

// Each walk gets its own copy of the group stream with the trigger set, so writer and reader
// encode the same bytes independently.
group_stream with_trigger(group_stream s, sample_t trigger) {
    s.set_trigger(trigger);
    return s;
}

template <class Walk>
uint64_t delivered(const Walk& w) {
    // A byte count that works for either alternative of the walk variant.
    return std::visit([](const auto& x) { return uint64_t(x.bytes_delivered()); }, w);
}

template <class Walk>
sample_t position(const Walk& w) {
    // The global sample a walk stands at, which is its start plus the samples it has encoded.
    return std::visit([](const auto& x) { return x.start() + x.samples_encoded(); }, w);
}
}  // namespace

// Only the live writer needs scratch_, because its read() must write the bytes somewhere.
group_memory::group_memory(const scene& s, unsigned group, sample_t trigger)
    : writer_(with_trigger(group_stream(s, group), trigger)),
      reader_(with_trigger(group_stream(s, group), trigger)),
      scratch_(scratch_bytes) {}

group_memory::group_memory(std::shared_ptr<stream_tape> tape)
    : writer_(tape_reader(tape)), reader_(tape_reader(tape)) {}

uint64_t group_memory::acquire(sample_t until_sample, uint64_t until_bytes, uint64_t max_bytes) {
    uint64_t done = 0;
    // Steps of the same size either way, so that both stop at the same byte.
    const auto step = [this](uint64_t want) -> uint64_t {
        if (auto* live = std::get_if<group_stream>(&writer_))
            return live->read(std::span<uint8_t>(scratch_.data(), size_t(want)));
        return std::get<tape_reader>(writer_).skip(want);
    };
    const auto ended = [this] { return std::visit([](const auto& x) { return x.ended(); }, writer_); };
    // written() < until_bytes is checked first, so until_bytes - written() below cannot underflow.
    while (done < max_bytes && written() < until_bytes && (until_sample == never || acquired_sample() < until_sample) &&
           !ended()) {
        const uint64_t want = std::min<uint64_t>({scratch_bytes, max_bytes - done, until_bytes - written()});
        const uint64_t n = step(want);
        // A step that makes no progress ends the loop, so it cannot spin.
        if (n == 0) break;
        done += n;
    }
    return done;
}

size_t group_memory::serve(std::span<uint8_t> out) {
    // The host never gets more than level(), which stops at the limit and at what was acquired.
    const uint64_t n = std::min<uint64_t>(out.size(), level());
    if (n == 0) return 0;
    return std::visit([&](auto& x) { return size_t(x.read(out.first(size_t(n)))); }, reader_);
}

// The limit is clamped to the bytes written so far; a later acquire does not raise it.
void group_memory::set_limit(uint64_t bytes) { limit_ = std::min(bytes, written()); }

uint64_t group_memory::written() const { return delivered(writer_); }
uint64_t group_memory::read() const { return delivered(reader_); }

uint64_t group_memory::level() const {
    const uint64_t end = limit_ ? std::min(*limit_, written()) : written();
    // This returns 0 when read() is already at or past the end.
    return end > read() ? end - read() : 0;
}

sample_t group_memory::acquired_sample() const { return position(writer_); }
sample_t group_memory::read_sample() const { return position(reader_); }
sample_t group_memory::start() const {
    return std::visit([](const auto& x) { return x.start(); }, reader_);
}

}  // namespace orvel_virtual::engine
