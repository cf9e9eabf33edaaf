// The sample engine's encoder against the stream parser: every change of every
// line comes back at its exact sample, whatever the buffer cuts.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "engine/engine.h"
#include "hw/orvel/internal/buffer_parser.h"

namespace orvel_virtual::engine {
void PrintTo(const edge& x, std::ostream* os);  // in signal_test.cpp
}  // namespace orvel_virtual::engine

namespace {

namespace e = orvel_virtual::engine;
using e::sample_t;

constexpr unsigned lines = 19;  // 18 channels and the marker

struct parsed {
    std::vector<std::vector<e::edge>> lines{19};  // global samples; a line high at the start counts as an edge
    sample_t samples = 0;                         // sum of the record counts
    std::optional<sample_t> trigger;              // global sample of the first triggered record
    std::vector<uint8_t> types;                   // packet types in stream order
};

// Reads the whole stream in buffers of random sizes and parses it.
parsed run(e::group_stream& stream, uint32_t seed, size_t max_chunk) {
    parsed out;
    uint64_t prev = 0;
    const sample_t start = stream.start();
    orvel::buffer_parser parser(static_cast<uint8_t>(stream.group()), [&](orvel::stream_record& r, uint8_t) {
        out.samples += r.count;
        const sample_t at = start + out.samples - 1;
        for (unsigned j = 0; j < lines; ++j)
            if (((r.value ^ prev) >> j) & 1) out.lines[j].push_back({at, ((r.value >> j) & 1) != 0});
        prev = r.value;
        if (r.trig && !out.trigger) out.trigger = at;
    });
    std::mt19937 rng(seed);
    std::vector<uint8_t> all;
    while (!stream.ended()) {
        const auto buf = stream.read(1 + rng() % max_chunk);
        parser.parse(buf);
        all.insert(all.end(), buf.begin(), buf.end());
    }
    EXPECT_EQ(parser.pending_bytes(), 0u);
    EXPECT_EQ(all.size() % 16, 0u);
    for (size_t i = 15; i < all.size(); i += 16) out.types.push_back(all[i] >> 6);
    return out;
}

// What the line carried over [start, start + n).
std::vector<e::edge> truth(const e::signal& s, sample_t start, sample_t n) {
    std::vector<e::edge> out;
    if (s.level_at(start)) out.push_back({start, true});
    const auto rest = s.edges(start + 1, start + n);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

sample_t whole_packets(sample_t n) { return (n + 6) / 7 * 7; }

void expect_group_matches(const e::scene& s, unsigned g, const parsed& p, sample_t n) {
    const sample_t start = s.group_start(g);
    const unsigned first = e::first_channel(g, s.groups);
    for (unsigned j = 0; j < lines; ++j) {
        const e::signal& sig = j < 18 ? s.channel(first + j) : s.marker;
        EXPECT_EQ(p.lines[j], truth(sig, start, p.samples)) << "group " << g << " line " << j;
    }
    EXPECT_EQ(p.samples, whole_packets(n)) << "group " << g;
}

TEST(StreamRoundTrip, RandomSignalsEveryChangeAtItsSample) {
    for (uint64_t seed : {1u, 2u, 3u}) {
        e::scene s;
        for (unsigned c = 0; c < 18; ++c) s.channels.push_back(e::random_edges(seed * 100 + c, 1, 40 + 30 * c));
        s.marker = e::random_edges(seed * 100 + 99, 2, 200);
        const sample_t n = 150000, trigger = 77777 + seed;
        e::group_stream stream(s, 0);
        stream.set_trigger(trigger);
        stream.set_end(n);
        const parsed p = run(stream, static_cast<uint32_t>(seed), 3000);
        SCOPED_TRACE(seed);
        expect_group_matches(s, 0, p, n);
        EXPECT_EQ(p.trigger, trigger);
    }
}

// Three groups with their own start skew: each stream holds its channels from
// its own start, and each marks the one trigger at the same global sample.
TEST(StreamRoundTrip, TypicalSignalsOnThreeSkewedGroups) {
    e::scene s;
    s.groups = 3;
    s.skew = {0, 5, 13};
    s.channels.resize(54);
    for (unsigned b = 0; b < 8; ++b) s.channels[b] = e::counter_bit(b, 3);
    s.channels[8] = e::clock(10, 5);
    s.channels[9] = e::clock(1000, 1, 999);
    s.channels[18] = e::uart({.text = "engine", .samples_per_bit = 17.36, .start = 300, .pause_bits = 500});
    s.channels[19] =
        e::spi(e::spi_line::cs, {.bytes = {1, 2, 3}, .half_period = 5, .start = 1000, .burst_period = 7000});
    s.channels[20] =
        e::spi(e::spi_line::sck, {.bytes = {1, 2, 3}, .half_period = 5, .start = 1000, .burst_period = 7000});
    s.channels[21] =
        e::spi(e::spi_line::mosi, {.bytes = {1, 2, 3}, .half_period = 5, .start = 1000, .burst_period = 7000});
    s.channels[40] = e::i2c(e::i2c_line::scl, {.bytes = {0xA0, 0x55}, .quarter_period = 4, .burst_period = 9000});
    s.channels[41] = e::i2c(e::i2c_line::sda, {.bytes = {0xA0, 0x55}, .quarter_period = 4, .burst_period = 9000});
    s.channels[53] = e::pwm(64, {0, 10, 64, 33});
    s.channels[36] = e::constant(true);
    s.marker = e::toggles(false, {5000, 5001, 40000});
    EXPECT_EQ(e::first_channel(0, 3), 36u);  // group 0 carries the highest channels
    EXPECT_EQ(e::first_channel(2, 3), 0u);

    const sample_t n = 60000, trigger = 20003;
    auto streams = e::make_streams(s, trigger);
    for (unsigned g = 0; g < 3; ++g) {
        streams[g].set_end(n);
        const parsed p = run(streams[g], 40 + g, 700);
        expect_group_matches(s, g, p, n);
        EXPECT_EQ(p.trigger, trigger) << "group " << g;
        EXPECT_EQ(std::count(p.types.begin(), p.types.end(), 2), 1) << "one trigger mask packet";
    }
}

// Constant stretches cost one idle packet per 2^24 - 1 packets, and a trigger
// in the middle of one is still marked at its sample.
TEST(StreamRoundTrip, LongIdleStretchesAreCheapAndExact) {
    e::scene s;
    s.channels = {e::toggles(false, {10, 300'000'000, 300'000'005}), e::constant(true)};
    const sample_t n = 1'000'000'000, trigger = 123'456'789;
    e::group_stream stream(s, 0);
    stream.set_trigger(trigger);
    stream.set_end(n);
    const parsed p = run(stream, 5, 4096);
    expect_group_matches(s, 0, p, n);
    EXPECT_EQ(p.trigger, trigger);
    // 143 million packets' worth of samples in a few dozen packets.
    EXPECT_LT(stream.bytes_delivered(), 64u * 16);
    EXPECT_EQ(stream.samples_encoded(), whole_packets(n));
}

// The marker costs a packet only where its bits differ from the level the
// host carries over from the previous packet.
TEST(StreamRoundTrip, MarkerPacketsOnlyWhereTheMarkerChanges) {
    e::scene s;
    s.channels = {e::clock(6, 3)};
    s.marker = e::toggles(true, {100, 103, 500, 1000});
    e::group_stream stream(s, 0);
    stream.set_end(2100);
    const parsed p = run(stream, 9, 100);
    expect_group_matches(s, 0, p, 2100);
    // The high start, a pulse inside one packet, and three lone changes.
    EXPECT_EQ(std::count(p.types.begin(), p.types.end(), 3), 4);
}

TEST(StreamRoundTrip, StreamWithoutTriggerNeverTriggers) {
    e::scene s;
    s.channels = {e::random_edges(11, 1, 5)};
    e::group_stream stream(s, 0);
    stream.set_end(20000);
    const parsed p = run(stream, 3, 64);
    expect_group_matches(s, 0, p, 20000);
    EXPECT_FALSE(p.trigger.has_value());
    EXPECT_EQ(p.types.front(), 0) << "the stream starts with a samples packet";
}

TEST(GroupStream, RefusesATriggerItCannotMark) {
    e::scene s;
    s.groups = 2;
    s.skew = {0, 100};
    EXPECT_THROW(e::make_streams(s, 50), std::logic_error);  // before group 1 starts
    e::group_stream stream(s, 0);
    (void)stream.read(16 * 10);
    EXPECT_THROW(stream.set_trigger(20), std::logic_error);  // already sent
    EXPECT_NO_THROW(stream.set_trigger(stream.samples_encoded() + 3));
    s.groups = 4;
    EXPECT_THROW(e::group_stream(s, 0), std::invalid_argument);
}

}  // namespace
