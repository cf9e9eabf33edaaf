// Signal generators of the sample engine: exact waveforms, seek against walk,
// bus decoders recovering what was sent, and the simple trigger search.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace orvel_virtual::engine {
// gtest looks up PrintTo by argument-dependent lookup in the edge's own namespace, so failed
// comparisons of edge lists print each edge as its sample followed by ^ when the level becomes
// high and v when it becomes low.
void PrintTo(const edge& x, std::ostream* os) { *os << x.sample << (x.level ? "^" : "v"); }
}  // namespace orvel_virtual::engine

namespace {

namespace e = orvel_virtual::engine;
using e::sample_t;
using wave_t = std::vector<uint8_t>;

// Levels of samples [0, n) from the level at 0 and the edge list.
wave_t wave(const e::signal& s, sample_t n) {
    // Sample levels are stored as 0 or 1, so they compare directly with the bool that the
    // reference predicates return.
    wave_t w(n);
    bool level = s.level_at(0);
    // The edge list starts at 1 because level_at(0) already gives the level at sample 0. The loop
    // below assumes the edges are ascending and inside [1, n). For example, toggles(true, {1, 5,
    // 6}) with n = 8 walks out as 1,0,0,0,1,0,0,0 read as 1 then 0 until 5, giving 1 0 0 0 0 1 0
    // 0.
    const auto edges = s.edges(1, n);
    size_t i = 0;
    for (sample_t t = 0; t < n; ++t) {
        if (i < edges.size() && edges[i].sample == t) {
            // An edge that repeats the current level would change nothing in the walked wave, so
            // it is caught here instead.
            EXPECT_NE(edges[i].level, level) << "an edge without a change at " << t;
            level = edges[i++].level;
        }
        w[t] = level;
    }
    return w;
}

// Each case pairs a generator with a per-sample formula, and the formula serves as the reference
// for both the walk and the seek.
struct closed_form {
    const char* name;
    e::signal sig;
    std::function<bool(sample_t)> level;
};

TEST(SignalGenerators, MatchTheirClosedForm) {
    const std::vector<closed_form> cases = {
        {"clock", e::clock(10, 3), [](sample_t t) { return t % 10 < 3; }},
        {"clock with phase", e::clock(10, 3, 7), [](sample_t t) { return (t + 7) % 10 < 3; }},
        {"fastest clock", e::clock(2, 1, 1), [](sample_t t) { return (t + 1) % 2 < 1; }},
        {"counter bit 0", e::counter_bit(0, 1), [](sample_t t) { return t & 1; }},
        {"counter bit 2, step 3, from 5", e::counter_bit(2, 3, 5), [](sample_t t) { return ((5 + t / 3) >> 2) & 1; }},
        {"counter bit 4, step 1, from 12345", e::counter_bit(4, 1, 12345),
         [](sample_t t) { return ((12345 + t) >> 4) & 1; }},
        {"pwm", e::pwm(8, {0, 3, 8, 5}, 11),
         [](sample_t t) {
             // The pwm starts at sample 11, so it is low before then, and its period index counts
             // from 11.
             if (t < 11) return false;
             const sample_t highs[] = {0, 3, 8, 5};
             // For t = 30, 19 % 8 = 3 and (19 / 8) % 4 = 2, so highs[2] = 8 and the sample is
             // high. For t = 19, 8 % 8 = 0 and the index is 1, so highs[1] = 3 and the sample is
             // also high.
             return (t - 11) % 8 < highs[((t - 11) / 8) % 4];
         }},
        {"constant high", e::constant(true), [](sample_t) { return true; }},
        {"toggles", e::toggles(true, {1, 5, 6}), [](sample_t t) { return t < 1 || (t >= 5 && t < 6); }},
    };
    // 700 samples span many full periods of every case. The pwm repeats every 8 × 4 = 32 samples,
    // and counter bit 4 with step 1 also repeats every 32.
    constexpr sample_t n = 700;
    for (const auto& c : cases) {
        const wave_t w = wave(c.sig, n);
        for (sample_t t = 0; t < n; ++t) {
            ASSERT_EQ(w[t], c.level(t)) << c.name << " walked, sample " << t;
            ASSERT_EQ(c.sig.level_at(t), c.level(t)) << c.name << " sought, sample " << t;
        }
    }
}

// Seeking anywhere agrees with walking from the start, and edge lists of
// sub-ranges are slices of the full list.
TEST(SignalGenerators, SeekAgreesWithWalk) {
    const std::vector<std::pair<const char*, e::signal>> cases = {
        {"random", e::random_edges(42, 1, 9)},
        {"uart", e::uart({.text = "Hi!", .samples_per_bit = 4.3, .start = 17, .gap_bits = 1, .pause_bits = 3})},
        {"spi sck",
         e::spi(e::spi_line::sck, {.bytes = {0xA5, 0x3C}, .half_period = 2, .start = 5, .burst_period = 90})},
        {"spi mosi",
         e::spi(e::spi_line::mosi, {.bytes = {0xA5, 0x3C}, .half_period = 2, .start = 5, .burst_period = 90})},
        {"i2c sda",
         e::i2c(e::i2c_line::sda, {.bytes = {0x50, 0xFF}, .quarter_period = 1, .start = 3, .burst_period = 99})},
        {"pwm", e::pwm(6, {1, 6, 0, 2})},
    };
    constexpr sample_t n = 1500;
    for (const auto& [name, sig] : cases) {
        const wave_t w = wave(sig, n);
        const auto all = sig.edges(0, n);
        // Only every seventh sample is sought, which keeps the seek check cheap while still
        // landing at many different phases of each signal.
        for (sample_t t = 0; t < n; t += 7) ASSERT_EQ(sig.level_at(t), w[t]) << name << " at " << t;
        std::vector<e::edge> slice;
        for (const auto& edge : all)
            if (edge.sample >= 300 && edge.sample < 900) slice.push_back(edge);
        // Edges of a sub-range must be exactly the edges of the full list that fall in [300, 900),
        // with the end excluded.
        EXPECT_EQ(sig.edges(300, 900), slice) << name;
        // Requiring more than 10 edges keeps the comparisons from passing on a nearly constant
        // signal.
        EXPECT_GT(all.size(), 10u) << name;
        // A cursor that seeks in steps sees the same levels as the walk.
        auto c = sig.start();
        for (sample_t t = 0; t < n; t += 13) {
            c->seek(t);
            ASSERT_EQ(c->level(), w[t]) << name << " stepped seek at " << t;
            // After each seek, next() must point strictly past the seek target.
            ASSERT_GT(c->next(), t);
        }
    }
}

TEST(SignalGenerators, RandomEdgesAreSeededAndBounded) {
    const auto a = e::random_edges(7, 3, 11).edges(0, 100000);
    // The same seed must give the same list, and a different seed must give a different list.
    EXPECT_EQ(a, e::random_edges(7, 3, 11).edges(0, 100000));
    EXPECT_NE(a, e::random_edges(8, 3, 11).edges(0, 100000));
    ASSERT_GT(a.size(), 1000u);
    sample_t prev = 0;
    bool seen_min = false, seen_max = false;
    for (const auto& edge : a) {
        const sample_t gap = edge.sample - prev;
        // The gap before the first edge is measured from sample 0 rather than from an edge, so it
        // is not held to the bounds.
        if (prev != 0) {
            EXPECT_GE(gap, 3u);
            EXPECT_LE(gap, 11u);
            seen_min |= gap == 3;
            seen_max |= gap == 11;
        }
        prev = edge.sample;
    }
    // Both the smallest and the largest gap must occur, so the range [3, 11] is inclusive at both
    // ends.
    EXPECT_TRUE(seen_min && seen_max);
}

// ---- serial buses, decoded the way a bench analyser would -------------------------

std::string decode_uart(const wave_t& w, double spb) {
    std::string out;
    sample_t t = 1;
    while (t < w.size()) {
        // A fall from the idle high level marks a start bit. Every other sample is skipped.
        if (!(w[t - 1] == 1 && w[t] == 0)) {
            ++t;
            continue;
        }
        // at(bit) is the centre of bit `bit` of the frame, where bit 0 is the start bit. With spb
        // = 3, at(0) = t + 2, at(1) = t + 5 (llround rounds 4.5 up), and at(9) = t + 29.
        const auto at = [&](int bit) { return t + static_cast<sample_t>(std::llround((bit + 0.5) * spb)); };
        // A frame whose stop bit lies past the end of the wave is dropped rather than decoded from
        // partial data.
        if (at(9) >= w.size()) break;
        uint8_t ch = 0;
        // Data is least significant bit first: data bit b sits in bit slot b + 1.
        for (int b = 0; b < 8; ++b) ch |= static_cast<uint8_t>(w[at(b + 1)] << b);
        EXPECT_EQ(w[at(9)], 1) << "stop bit";
        out.push_back(static_cast<char>(ch));
        // Resuming at the stop-bit centre means the next high-to-low step found is the following
        // start bit.
        t = at(9);
    }
    return out;
}

TEST(SerialBuses, UartCarriesItsText) {
    const double spb = 100e6 / 115200;  // not a whole number of samples
    const e::signal s = e::uart({.text = "Hello, bench", .samples_per_bit = spb, .start = 50, .pause_bits = 15});
    // The length covers two passes of the 12-character text at 10 bits per character, plus 15
    // pause bits, after start 50, with 100 samples to spare: ceil(255 × 868.06) + 150 = 221505.
    const wave_t w = wave(s, 50 + static_cast<sample_t>(std::ceil((2 * 12 * 10 + 15) * spb)) + 100);
    EXPECT_EQ(w[0], 1);  // idle high before the first start bit
    EXPECT_EQ(w[50], 0);
    EXPECT_EQ(decode_uart(w, spb), "Hello, benchHello, bench");

    const e::signal once = e::uart({.text = "ok", .samples_per_bit = 3, .start = 5, .repeat = false});
    EXPECT_EQ(decode_uart(wave(once, 1000), 3), "ok");
    // Two characters of 10 bits at 3 samples per bit end at 5 + 60 = 65. With repeat off, the line
    // stays idle from there on.
    EXPECT_TRUE(once.edges(65, 1000000).empty());
}

TEST(SerialBuses, SpiBurstsCarryTheirBytes) {
    const e::spi_params p{.bytes = {0xA5, 0x01, 0xFE}, .half_period = 3, .start = 10, .burst_period = 200};
    constexpr sample_t n = 600;
    const wave_t cs = wave(e::spi(e::spi_line::cs, p), n), sck = wave(e::spi(e::spi_line::sck, p), n),
                 mosi = wave(e::spi(e::spi_line::mosi, p), n);
    std::vector<std::vector<uint8_t>> frames;
    unsigned bits = 0;
    for (sample_t t = 1; t < n; ++t) {
        // A falling chip select opens a new frame. The comma expression also restarts the bit
        // count.
        if (cs[t - 1] == 1 && cs[t] == 0) frames.emplace_back(), bits = 0;
        // MOSI is read on each rising SCK edge and shifted in most significant bit first.
        if (sck[t - 1] == 0 && sck[t] == 1) {
            ASSERT_EQ(cs[t], 0) << "clock outside chip select at " << t;
            // Each eighth bit starts a new byte.
            if (bits % 8 == 0) frames.back().push_back(0);
            frames.back().back() = static_cast<uint8_t>(frames.back().back() << 1 | mosi[t]);
            ++bits;
        }
    }
    // Bursts start at 10, 210 and 410, and each lasts 3 × 8 × 2 × 3 = 144 samples. That fits in
    // the 200-sample period, so 600 samples hold exactly three frames.
    EXPECT_EQ(frames, (std::vector<std::vector<uint8_t>>(3, p.bytes)));
    EXPECT_EQ(cs[9], 1);
    EXPECT_EQ(cs[10], 0);
}

TEST(SerialBuses, I2cBurstsCarryTheirBytes) {
    const e::i2c_params p{.bytes = {0xA0, 0x12, 0xFF}, .quarter_period = 2, .start = 7, .burst_period = 300};
    constexpr sample_t n = 900;
    const wave_t scl = wave(e::i2c(e::i2c_line::scl, p), n), sda = wave(e::i2c(e::i2c_line::sda, p), n);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> bits;
    bool open = false;
    for (sample_t t = 1; t < n; ++t) {
        // An SDA change while SCL stays high over both samples is a start condition when SDA falls
        // and a stop condition when it rises. A rising SCL edge cannot meet this test at the same
        // t.
        if (scl[t] == 1 && scl[t - 1] == 1 && sda[t - 1] != sda[t]) {
            if (sda[t] == 0) {  // start condition
                ASSERT_FALSE(open);
                open = true;
                bits.clear();
            } else {  // stop condition
                ASSERT_TRUE(open);
                open = false;
                // The stop condition's clock rise reads as one more bit.
                ASSERT_EQ(bits.size() % 9, 1u);
                bits.pop_back();
                std::vector<uint8_t> bytes;
                for (size_t i = 0; i < bits.size(); i += 9) {
                    uint8_t b = 0;
                    for (size_t j = 0; j < 8; ++j) b = static_cast<uint8_t>(b << 1 | bits[i + j]);
                    // The acknowledge bit must read low.
                    EXPECT_EQ(bits[i + 8], 0) << "acknowledge";
                    bytes.push_back(b);
                }
                frames.push_back(bytes);
            }
        }
        // Bits are taken only between a start condition and a stop condition.
        if (scl[t - 1] == 0 && scl[t] == 1 && open) bits.push_back(sda[t]);
    }
    EXPECT_EQ(frames, (std::vector<std::vector<uint8_t>>(3, p.bytes)));
}

TEST(SignalGenerators, InvalidParametersAreRefused) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"clock without low phase", [] { e::clock(4, 4); }},
        {"clock period 1", [] { e::clock(1, 0); }},
        {"counter bit too high", [] { e::counter_bit(63, 1); }},
        {"random gap 0", [] { e::random_edges(1, 0, 4); }},
        {"random gaps reversed", [] { e::random_edges(1, 5, 4); }},
        {"toggles not increasing",
         [] {
             e::toggles(false, {5, 5});
         }},
        {"toggle at 0", [] { e::toggles(false, {0}); }},
        {"pwm high past the period", [] { e::pwm(4, {5}); }},
        {"uart empty", [] { e::uart({.text = ""}); }},
        {"uart below one sample per bit", [] { e::uart({.text = "x", .samples_per_bit = 0.5}); }},
        {"spi burst longer than its period", [] { e::spi(e::spi_line::cs, {.bytes = {1}, .burst_period = 10}); }},
        {"i2c without bytes", [] { e::i2c(e::i2c_line::scl, {}); }},
    };
    // Every case must refuse its input with std::invalid_argument, not with another exception or
    // with no exception.
    for (const auto& [name, make] : cases) EXPECT_THROW(make(), std::invalid_argument) << name;
}

// ---- the simple trigger conditions ---------------------------------------------------

TEST(TriggerSearch, FindsTheFirstMatchingSample) {
    e::scene s;
    s.groups = 2;
    s.channels.resize(36);
    s.channels[0] = e::toggles(false, {100, 200});
    s.channels[1] = e::toggles(false, {150, 250});
    // Channel 35 starts high and falls at 120.
    s.channels[35] = e::toggles(true, {120});
    // The external input rises at 50, falls at 60 and rises again at 400.
    s.external = e::toggles(false, {50, 60, 400});
    using k = e::trigger_condition::kind;
    struct tc {
        const char* name;
        e::trigger_condition cond;
        sample_t from, until;
        std::optional<sample_t> expected;
    };
    // The expected samples trace as follows. Channel 0 is high over [100, 200) and channel 1 over
    // [150, 250), so both are first high at 150. Mask bit 35 plus bit 0 with value 1 first matches
    // at 120. With until = 150 the level case finds nothing, so until is exclusive. Value 0b10
    // from 160 first matches at 200. An edge exactly at `from` counts, and from == until finds
    // nothing.
    const std::vector<tc> cases = {
        {"never", {k::none}, 0, 1000, std::nullopt},
        {"level already met", {k::level, 0b11, 0b00}, 0, 1000, 0},
        {"level of two channels", {k::level, 0b11, 0b11}, 0, 1000, 150},
        {"level across groups", {k::level, (1ull << 35) | 1, 1}, 0, 1000, 120},
        {"level not within reach", {k::level, 0b11, 0b11}, 0, 150, std::nullopt},
        {"level from later on", {k::level, 0b11, 0b10}, 160, 1000, 200},
        {"any edge", {k::edge, 0b10 | (1ull << 35)}, 0, 1000, 120},
        {"an edge exactly at the start counts", {k::edge, 0b1}, 200, 1000, 200},
        {"no edge left", {k::edge, 0b1}, 201, 1000, std::nullopt},
        {"external rising", {k::external_rising}, 0, 1000, 50},
        {"external rising after the first", {k::external_rising}, 51, 1000, 400},
        {"external falling", {k::external_falling}, 0, 1000, 60},
        {"empty range", {k::edge, 0b1}, 10, 10, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(e::find_trigger(s, c.cond, c.from, c.until), c.expected) << c.name;
}

}  // namespace
