// A channel group's sample stream, as the bridge delivers it in buffers of
// any size, against a plain per-sample reading of the packet format.
//
// Input: byte 0 seeds the buffer sizes; the rest is the stream.
//
// The records of the parser, expanded sample by sample (a record of count c
// means c - 1 more samples of the previous record's value and trigger flag,
// then one sample of its own), must give exactly the samples that the
// reference reading gives, whatever the cut into buffers; every value holds
// 18 channel bits plus the marker bit; the trigger flag never falls back; and
// after reset() the parser reads a stream as a fresh one does.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "hw/orvel/internal/buffer_parser.h"

namespace {

// Runs of equal samples: (value, trigger flag) repeated `length` times.
struct run {
    uint64_t value;
    bool trig;
    uint64_t length;
    bool operator==(const run&) const = default;
};

void append(std::vector<run>& runs, uint64_t value, bool trig, uint64_t length) {
    if (length == 0) return;
    if (!runs.empty() && runs.back().value == value && runs.back().trig == trig)
        runs.back().length += length;
    else
        runs.push_back({value, trig, length});
}

// The packet format read sample by sample, straight from its description.
std::vector<run> reference(std::span<const uint8_t> stream) {
    std::vector<run> runs;
    uint64_t value = 0;  // the group's value before the first samples packet
    bool triggered = false;
    uint8_t mask = 0xFF;
    uint8_t marker = 0;
    for (std::size_t p = 0; p + 16 <= stream.size(); p += 16) {
        const uint8_t* b = stream.data() + p;
        switch (b[15] >> 6) {
            case 0:
                for (unsigned k = 0; k < 7; ++k) {
                    uint64_t v = 0;
                    for (unsigned bit = 0; bit < 18; ++bit) {
                        const unsigned at = 18 * k + bit;
                        v |= uint64_t((b[at / 8] >> (at % 8)) & 1) << bit;
                    }
                    value = v | uint64_t((marker >> k) & 1) << 18;
                    if (mask != 0xFF && ((mask >> k) & 1)) triggered = true;
                    append(runs, value, triggered, 1);
                }
                marker = (marker & 0x40) ? 0xFF : 0x00;
                break;
            case 1:
                if (p != 0)  // a leading idle packet says nothing
                    append(runs, value, triggered, 7 * (uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16));
                break;
            case 2:
                mask = b[0];
                break;
            default:
                marker = b[0];
                break;
        }
    }
    return runs;
}

struct expander {
    std::vector<run> runs;
    uint64_t prev_value = 0;
    bool prev_trig = false;
    uint64_t records = 0;

    void operator()(const orvel::stream_record& r, uint8_t group) {
        FUZZ_CHECK(group == 2);
        FUZZ_CHECK((r.value >> 19) == 0);
        FUZZ_CHECK(r.count != 0);
        FUZZ_CHECK(r.trig || !prev_trig);  // sticky
        append(runs, prev_value, prev_trig, r.count - 1);
        append(runs, r.value, r.trig, 1);
        prev_value = r.value;
        prev_trig = r.trig;
        ++records;
    }
};

// Forwards the records to the expander of the stream being parsed.
struct switchable {
    expander* to;
    void operator()(const orvel::stream_record& r, uint8_t group) const { (*to)(r, group); }
};

// Parses `stream` in buffers drawn from `seed` (0: one buffer).
template <typename Parser>
void parse_cut(Parser& parser, std::span<const uint8_t> stream, uint32_t seed) {
    std::size_t pos = 0;
    while (pos < stream.size()) {
        std::size_t n = stream.size() - pos;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            // Mostly whole packets, sometimes a cut inside one, sometimes nothing.
            const uint32_t r = seed >> 16;
            n = std::min<std::size_t>(n, (r & 3) == 0 ? (r >> 2) % 40 : 16 * ((r >> 2) % 8 + 1));
        }
        parser.parse(stream.data() + pos, n);
        pos += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t seed = data[0];
    const std::span<const uint8_t> stream(data + 1, size - 1);
    const std::vector<run> expected = reference(stream);

    expander whole;
    orvel::buffer_parser<std::reference_wrapper<expander>> one_buffer(2, std::ref(whole));
    one_buffer.parse(stream.data(), stream.size());
    FUZZ_CHECK(whole.runs == expected);
    FUZZ_CHECK(one_buffer.pending_bytes() == stream.size() % 16);

    // Cut into buffers, after another stream that reset() must forget.
    expander before, cut;
    switchable sink{&before};
    orvel::buffer_parser<std::reference_wrapper<switchable>> parser(2, std::ref(sink));
    const std::vector<uint8_t> other(stream.rbegin(), stream.rend());
    parse_cut(parser, other, seed + 1);
    parser.reset();
    FUZZ_CHECK(parser.pending_bytes() == 0 && !parser.triggered());
    sink.to = &cut;
    parse_cut(parser, stream, seed + 1);
    FUZZ_CHECK(cut.runs == expected);
    FUZZ_CHECK(parser.pending_bytes() == stream.size() % 16);
    return 0;
}
