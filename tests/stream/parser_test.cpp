// Stream parser: packet types, idle runs, trigger mask, markers, buffer cuts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "hw/orvel/internal/buffer_parser.h"

namespace {

using bytes = std::vector<uint8_t>;

// Holds only the record fields the tests compare; the defaulted equality lets whole vectors of rec
// go straight into EXPECT_EQ, and the stream operator below prints them when a comparison fails.
struct rec {
    uint64_t value;
    uint32_t count;
    bool trig;
    bool operator==(const rec&) const = default;
};
// Prints the value in hex so that the channel bits and the marker bit at 18 can be read off a
// failure message.
std::ostream& operator<<(std::ostream& os, const rec& r) {
    return os << "{0x" << std::hex << r.value << std::dec << ", " << r.count << (r.trig ? ", trig}" : "}");
}

// Packets built bit by bit, independently of the parser's word arithmetic.
bytes samples(std::array<uint32_t, 7> s) {
    // Seven 18-bit samples fill 126 bits, so bits 126 and 127 at the top of byte 15 stay zero; the
    // round-trip test reads those two bits as the packet type, which makes this type 0.
    bytes p(16, 0);
    for (unsigned k = 0; k < 7; ++k)
        for (unsigned j = 0; j < 18; ++j)
            if ((s[k] >> j) & 1) {
                // Sample k, channel j sits at bit 18k + j, lowest bit first in each byte; for
                // example k = 1, j = 0 gives bit 18, which is byte 2, bit 2.
                const unsigned bit = 18 * k + j;
                p[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
            }
    return p;
}
bytes all(uint32_t v) { return samples({v, v, v, v, v, v, v}); }
bytes control(uint8_t type, uint32_t payload) {
    // The low 24 bits of the payload go little-endian into bytes 0 to 2, and the type goes into
    // the top two bits of byte 15.
    bytes p(16, 0);
    p[0] = static_cast<uint8_t>(payload);
    p[1] = static_cast<uint8_t>(payload >> 8);
    p[2] = static_cast<uint8_t>(payload >> 16);
    p[15] = static_cast<uint8_t>(type << 6 | 0x15);  // low bits of byte 15 are not part of the type
    return p;
}
// An idle payload counts packets, and each packet stands for seven more samples of the last value,
// so idle(3) adds 21 samples.
bytes idle(uint32_t c) { return control(1, c); }
bytes mask(uint8_t m) { return control(2, m); }
bytes marker(uint8_t m) { return control(3, m); }

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct collector {
    std::vector<rec> records;
    // Group 2 is given at construction, and the callback checks that every record comes back
    // tagged with it.
    orvel::buffer_parser<> parser{2, [this](orvel::stream_record& r, uint8_t group) {
                                      EXPECT_EQ(group, 2);
                                      records.push_back({r.value, r.count, r.trig});
                                  }};
};

std::vector<rec> parse_all(const bytes& stream) {
    collector c;
    c.parser.parse(stream);
    return c.records;
}

// Bit 18 is where the marker level appears in a record value, just above the 18 channel bits.
constexpr uint64_t m18 = uint64_t{1} << 18;

struct table_case {
    const char* name;
    bytes stream;
    std::vector<rec> expected;
};

// Worked case: all(5) yields {5,1} then {5,6}, and idle(2) followed by idle(3) adds 5 packets × 7
// = 35 samples in a single record.
TEST(BufferParser, PacketTable) {
    const std::vector<table_case> cases = {
        {"a leading idle packet says nothing", cat({idle(5), all(3)}), {{3, 1, false}, {3, 6, false}}},
        {"consecutive idle packets make one record of their sum",
         cat({all(5), idle(2), idle(3)}),
         {{5, 1, false}, {5, 6, false}, {5, 35, false}}},
        {"an idle packet after a control packet still counts",
         cat({all(5), mask(0xFF), idle(1)}),
         {{5, 1, false}, {5, 6, false}, {5, 7, false}}},
        {"seven samples equal to the last value: one record of 7",
         cat({all(9), all(9)}),
         {{9, 1, false}, {9, 6, false}, {9, 7, false}}},
        {"a first packet of zeros: one record of 7", all(0), {{0, 7, false}}},
        {"every change is a record",
         samples({1, 2, 2, 0x3FFFF, 0x3FFFF, 0x20001, 7}),
         {{1, 1, false}, {2, 1, false}, {0x3FFFF, 2, false}, {0x20001, 2, false}, {7, 1, false}}},
        {"trigger mask 0x04: sample 2 on is triggered, and every later record",
         cat({mask(0x04), samples({1, 2, 3, 3, 3, 3, 3}), all(3), mask(0xFF), all(4)}),
         {{1, 1, false}, {2, 1, false}, {3, 1, true}, {3, 4, true}, {3, 7, true}, {4, 1, true}, {4, 6, true}}},
        {"a trigger on an unchanged sample gets a record of its own",
         cat({all(6), mask(0x08), all(6)}),
         {{6, 1, false}, {6, 6, false}, {6, 4, true}, {6, 3, true}}},
        {"a trigger on the last sample of an unchanged packet",
         cat({all(6), mask(0x40), all(6), all(6)}),
         {{6, 1, false}, {6, 6, false}, {6, 7, true}, {6, 7, true}}},
        {"the trigger mask stays in force for later packets", cat({mask(0x01), all(0)}), {{0, 1, true}, {0, 6, true}}},
        {"0xFF never triggers",
         cat({mask(0xFF), samples({1, 2, 3, 4, 5, 6, 7}), all(7)}),
         {{1, 1, false},
          {2, 1, false},
          {3, 1, false},
          {4, 1, false},
          {5, 1, false},
          {6, 1, false},
          {7, 1, false},
          {7, 7, false}}},
        {"marker 0x40 sets sample 6 and carries into the next packet",
         cat({marker(0x40), all(0), samples({1, 2, 3, 4, 5, 6, 7}), marker(0x00), all(7)}),
         {{m18, 7, false},
          {1 | m18, 1, false},
          {2 | m18, 1, false},
          {3 | m18, 1, false},
          {4 | m18, 1, false},
          {5 | m18, 1, false},
          {6 | m18, 1, false},
          {7 | m18, 1, false},
          {7, 1, false},
          {7, 6, false}}},
        {"marker bits without bit 6 do not carry",
         cat({marker(0x05), all(0), all(0)}),
         {{m18, 1, false}, {0, 1, false}, {m18, 1, false}, {0, 1, false}, {0, 3, false}, {0, 7, false}}},
        {"idle after a marked packet keeps the marker level",
         cat({marker(0x7F), all(1), idle(1)}),
         {{1 | m18, 1, false}, {1 | m18, 6, false}, {1 | m18, 7, false}}},
    };
    // Each case is parsed by a fresh collector in parse_all, so no trigger mask or marker level
    // carries over from an earlier case.
    for (const auto& c : cases) EXPECT_EQ(parse_all(c.stream), c.expected) << c.name;
}

// What a record list says sample by sample: the changes of value or trigger
// flag at their sample, and the total length. Cuts may split a run of idle
// packets into two records, never change this.
struct timeline {
    std::vector<std::pair<uint64_t, rec>> changes;
    uint64_t samples = 0;
    bool operator==(const timeline&) const = default;
};
std::ostream& operator<<(std::ostream& os, const timeline& t) {
    for (const auto& [at, r] : t.changes) os << at << ":" << r << " ";
    return os << "end " << t.samples;
}
// prev starts at value 0 and untriggered, so a leading zero record adds no change; each change is
// keyed by the running sample total, so two records that split one run leave the timeline as it
// was.
timeline timeline_of(const std::vector<rec>& records) {
    timeline t;
    rec prev{0, 0, false};
    for (const auto& r : records) {
        t.samples += r.count;
        if (r.value != prev.value || r.trig != prev.trig) t.changes.push_back({t.samples, {r.value, 0, r.trig}});
        prev = r;
    }
    return t;
}

// Every cut of a stream into two buffers gives the samples of the whole stream.
TEST(BufferParser, PacketSplitAcrossBuffersLosesNothing) {
    // Nine packets make 144 bytes; the four sample packets give 28 samples and the 3 + 2 + 4 idle
    // packets give 63, for 91 = 13 × 7.
    const bytes stream = cat({samples({1, 2, 3, 4, 5, 6, 7}), mask(0x10), idle(3), samples({7, 7, 0, 0, 9, 9, 9}),
                              marker(0x7F), all(9), idle(2), idle(4), all(1)});
    const auto whole = parse_all(stream);
    ASSERT_EQ(timeline_of(whole).samples, 13u * 7);
    // The cut runs from 0 to 144 inclusive, so an empty first buffer and an empty second buffer
    // are both tried.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        collector c;
        c.parser.parse(std::span(stream).first(cut));
        // Whole packets are consumed at once, so only the cut % 16 bytes of a partial packet are
        // held back.
        EXPECT_EQ(c.parser.pending_bytes(), cut % 16);
        c.parser.parse(std::span(stream).subspan(cut));
        EXPECT_EQ(c.parser.pending_bytes(), 0u);
        EXPECT_EQ(timeline_of(c.records), timeline_of(whole)) << "cut at byte " << cut;
        // Only a cut after the first of two idle packets reports their run in two parts.
        if (cut < 112 || cut >= 128) {
            // idle(2) fills bytes 96 to 111 and idle(4) fills bytes 112 to 127, so a cut in that
            // second range ends the first buffer between the two idle packets.
            EXPECT_EQ(c.records, whole) << "cut at byte " << cut;
        }
    }
}

// Whatever the instrument sends, the parser reads only the bytes it is given,
// and the cuts between buffers change nothing.
TEST(BufferParser, ArbitraryBytesWhateverTheCuts) {
    // A fixed seed makes every round, and any failure, repeat exactly.
    std::mt19937 rng(77);
    for (int round = 0; round < 20; ++round) {
        // The length, 0 to 3999 bytes, is seldom a multiple of 16, which leaves a partial packet
        // at the end.
        bytes stream(rng() % 4000);
        for (auto& b : stream) b = static_cast<uint8_t>(rng());
        const auto whole = timeline_of(parse_all(stream));
        // Each complete packet adds seven samples or a whole number of idle packets of seven, so
        // any byte content gives a multiple of 7.
        EXPECT_EQ(whole.samples % 7, 0u);
        collector c;
        for (size_t at = 0; at < stream.size();) {
            // Chunk sizes run from 0 to 39, so empty buffers are mixed in with the rest.
            const size_t n = std::min<size_t>(rng() % 40, stream.size() - at);
            c.parser.parse(bytes(stream.begin() + at, stream.begin() + at + n));  // exact-size copies
            at += n;
        }
        EXPECT_EQ(timeline_of(c.records), whole) << "round " << round;
        EXPECT_EQ(c.parser.pending_bytes(), stream.size() % 16);
    }
}

TEST(BufferParser, OneByteBuffers) {
    const bytes stream = cat({all(3), idle(9), samples({0, 1, 0, 1, 0, 1, 0})});
    collector c;
    for (uint8_t b : stream) c.parser.parse(std::span(&b, 1));
    EXPECT_EQ(timeline_of(c.records), timeline_of(parse_all(stream)));
    // 7 samples from all(3), 9 idle packets × 7 = 63, and 7 from the last packet, for 77 in total.
    EXPECT_EQ(timeline_of(c.records).samples, 7u + 9 * 7 + 7);
}

// The idle count of one record is 32-bit; long idle runs are split, never cut short.
TEST(BufferParser, LongIdleRunKeepsEverySample) {
    bytes stream = all(1);
    // 0xFFFFFF is the largest idle count that fits in the 24-bit payload.
    for (int i = 0; i < 40; ++i) stream = cat({stream, idle(0xFFFFFF)});
    const auto records = parse_all(stream);
    uint64_t total = 0;
    for (const auto& r : records) {
        EXPECT_EQ(r.value, 1u);
        total += r.count;
    }
    // 40 × 0xFFFFFF × 7 = 4,697,620,200 idle samples, which is more than a 32-bit count can hold,
    // so the run has to be reported as more than one record.
    EXPECT_EQ(total, 7 + 40ull * 0xFFFFFF * 7);
    EXPECT_EQ(records.size(), 4u);  // two of the first packet, then the run in two records
}

TEST(BufferParser, ResetStartsANewStream) {
    collector c;
    c.parser.parse(cat({mask(0x01), all(5), all(5)}));
    // These five bytes stay pending, and the triggered state remains from mask 0x01, so reset has
    // both to clear.
    c.parser.parse(bytes(5, 0xAB));  // an incomplete packet
    ASSERT_TRUE(c.parser.triggered());
    c.parser.reset();
    c.records.clear();
    EXPECT_FALSE(c.parser.triggered());
    EXPECT_EQ(c.parser.pending_bytes(), 0u);
    // After reset, a leading idle packet reports nothing, just as it does for a fresh parser.
    c.parser.parse(cat({idle(4), all(5)}));
    EXPECT_EQ(c.records, (std::vector<rec>{{5, 1, false}, {5, 6, false}}));
}

TEST(BufferParser, EmptyBufferReportsNothing) {
    collector c;
    c.parser.parse(bytes{});
    // The pointer-and-length overload, given a null pointer and zero length, must report nothing
    // as well.
    c.parser.parse(nullptr, 0);
    EXPECT_TRUE(c.records.empty());
}

// A lambda sink is inlined into the parser; it sees the same records.
TEST(BufferParser, TemplateCallbackMatchesFunctionCallback) {
    const bytes stream = cat({samples({1, 2, 3, 4, 5, 6, 7}), mask(0x02), idle(3), all(4)});
    std::vector<rec> seen;
    // With no template arguments, class template argument deduction takes the lambda's own type,
    // while collector uses the defaults of buffer_parser<>.
    orvel::buffer_parser p(0, [&seen](orvel::stream_record& r, uint8_t) {
        seen.push_back({r.value, r.count, r.trig});
    });
    p.parse(stream);
    EXPECT_EQ(seen, parse_all(stream));
}

}  // namespace
