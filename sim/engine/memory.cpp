// A channel group's sample memory between acquisition and host.
#include "engine/memory.h"

#include <algorithm>

namespace orvel_virtual::engine {

namespace {
// Bytes the writer encodes at a time: small enough that a target in samples
// is not overshot by much, large enough to count quickly.
constexpr size_t scratch_bytes = 16 * 1024;
}  // namespace

group_memory::group_memory(const scene& s, unsigned group, sample_t trigger)
    : writer_(s, group), reader_(s, group), scratch_(scratch_bytes) {
    writer_.set_trigger(trigger);
    reader_.set_trigger(trigger);
}

uint64_t group_memory::acquire(sample_t until_sample, uint64_t until_bytes, uint64_t max_bytes) {
    uint64_t done = 0;
    while (done < max_bytes && written() < until_bytes && acquired_sample() < until_sample && !writer_.ended()) {
        const uint64_t want = std::min<uint64_t>({scratch_.size(), max_bytes - done, until_bytes - written()});
        const size_t n = writer_.read(std::span<uint8_t>(scratch_.data(), size_t(want)));
        if (n == 0) break;
        done += n;
    }
    return done;
}

size_t group_memory::serve(std::span<uint8_t> out) {
    const uint64_t n = std::min<uint64_t>(out.size(), level());
    return n == 0 ? 0 : reader_.read(out.first(size_t(n)));
}

void group_memory::set_limit(uint64_t bytes) { limit_ = std::min(bytes, written()); }

uint64_t group_memory::level() const {
    const uint64_t end = limit_ ? std::min(*limit_, written()) : written();
    return end > read() ? end - read() : 0;
}

}  // namespace orvel_virtual::engine
