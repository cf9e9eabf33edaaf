// The signal specification of the virtual instrument (ORVEL_VIRTUAL_SIGNALS
// and set_signals): each kind gives the generator it names, malformed entries
// are refused by name, and the default bench.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "capture_host.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/capture.h"
#include "orvel_virtual/paths.h"
#include "shell.h"

namespace {

namespace ov = orvel_virtual;
namespace e = orvel_virtual::engine;
using ov::sample_t;

// Signals are compared only up to this sample, so generators that first differ later than this are
// treated as the same.
constexpr sample_t horizon = 200'000;

// Two signals count as equal when they start at the same level and give the same list of edges
// from 0 to horizon.
void expect_same(const e::signal& got, const e::signal& want, const std::string& what) {
    EXPECT_EQ(got.level_at(0), want.level_at(0)) << what;
    EXPECT_EQ(got.edges(0, horizon), want.edges(0, horizon)) << what;
}

// The specification also tests spacing around entries and their separators, a trailing semicolon,
// channel ranges such as 3-6 that spread one generator over several channels, and a UART text that
// contains a comma. The model_m instrument is expected to carry 36 channels.
TEST(signal_grammar, each_kind_gives_its_generator) {
    ov::scoped_bench bench;
    auto inst = bench->attach(ov::make_serial(ov::model_m, 1));
    ov::set_signals(*inst,
                    " 0=high; 1=clock:10 ;2=clock:9,2,4;3-6=counter:3;7=uart:8.5,Hi, there;8-10=spi:3,A55A;"
                    "11-12=i2c:2,A0FF;13-14=random:5,1,40;15=edges:1,7,100,101;20-21=low;ext=edges:0,33;");
    const e::signal_set s = ov::get_signals(*inst);
    ASSERT_EQ(s.channels.size(), 36u);

    expect_same(s.channel(0), e::constant(true), "high");
    expect_same(s.channel(1), e::clock(10, 5), "clock, HIGH defaults to half the period");
    expect_same(s.channel(2), e::clock(9, 2, 4), "clock with HIGH and PHASE");
    for (unsigned b = 0; b < 4; ++b)
        expect_same(s.channel(3 + b), e::counter_bit(b, 3), "counter bit " + std::to_string(b));
    // UART: the text after the first comma; 20 idle bits before it and between repeats.
    expect_same(s.channel(7), e::uart({.text = "Hi, there", .samples_per_bit = 8.5, .start = 170, .pause_bits = 20}),
                "uart");
    // Parameters the parser is expected to derive from "spi:3,A55A": half period 3, bytes 0xA5 and
    // 0x5A, and a burst period of 3 × (2 + 32 + 32) = 198 samples.
    const e::spi_params spi{.bytes = {0xA5, 0x5A}, .half_period = 3, .start = 48, .burst_period = 3 * (2 + 32 + 32)};
    expect_same(s.channel(8), e::spi(e::spi_line::cs, spi), "spi cs");
    expect_same(s.channel(9), e::spi(e::spi_line::sck, spi), "spi sck");
    expect_same(s.channel(10), e::spi(e::spi_line::mosi, spi), "spi mosi");
    // From "i2c:2,A0FF": quarter period 2, bytes 0xA0 and 0xFF, and a burst period of 2 × (4 + 72
    // + 32) = 216 samples.
    const e::i2c_params i2c{.bytes = {0xA0, 0xFF}, .quarter_period = 2, .start = 32, .burst_period = 2 * (4 + 72 + 32)};
    expect_same(s.channel(11), e::i2c(e::i2c_line::scl, i2c), "i2c scl");
    expect_same(s.channel(12), e::i2c(e::i2c_line::sda, i2c), "i2c sda");
    expect_same(s.channel(13), e::random_edges(5, 1, 40), "random, channel N takes SEED");
    expect_same(s.channel(14), e::random_edges(6, 1, 40), "random, channel N + 1 takes SEED + 1");
    // "edges:1,7,100,101" means start high and toggle at samples 7, 100 and 101.
    expect_same(s.channel(15), e::toggles(true, {7, 100, 101}), "edges");
    // The external input is addressed as "ext" instead of a channel number; here it starts low and
    // toggles once, at sample 33.
    expect_same(s.external, e::toggles(false, {33}), "external input");
    // Channels 16 and 17 are never named, 20 is named "low", and 35 is the last channel. None of
    // them may have an edge.
    for (unsigned c : {16u, 17u, 20u, 35u}) EXPECT_TRUE(s.channel(c).edges(0, horizon).empty()) << "channel " << c;
    EXPECT_FALSE(s.channel(16).level_at(5)) << "unnamed channels stay low";
}

// Each specification is checked against an 18-channel instrument. A message only has to contain
// the listed text, so some cases give just the distinctive part.
TEST(signal_grammar, malformed_entries_are_refused_by_name) {
    const struct {
        const char* spec;
        const char* message;
    } cases[] = {
        {"0=clock:10;3=clok:4", "entry 2 \"3=clok:4\": unknown kind \"clok\""},
        {"0-1", "entry 1 \"0-1\": expected CHANNELS=KIND"},
        {"x=high", "entry 1 \"x=high\": channel \"x\" is not a whole number"},
        {"5-2=low", "runs backwards"},
        {"18=high", "entry 1 \"18=high\": channel 18 is beyond the instrument's 18 channels"},
        {"0=high;1=low;0=clock:4", "entry 3 \"0=clock:4\": channel 0 is named twice"},
        {"ext=high;ext=low", "the external input is named twice"},
        {"0=clock:1", "clock needs PERIOD >= 2"},
        {"0=clock:10,10", "0 < HIGH < PERIOD"},
        {"0=clock", "clock takes PERIOD[,HIGH[,PHASE]]"},
        {"0=high:1", "high takes no arguments"},
        {"0=counter:0", "STEP >= 1"},
        {"0=uart:10", "uart takes SAMPLES_PER_BIT,TEXT"},
        {"0=uart:0.5,x", "1 <= SAMPLES_PER_BIT"},
        {"0-1=spi:2,AA", "spi needs three channels"},
        {"0-2=spi:2,ABC", "even number of hex digits"},
        {"0-2=spi:2,GG", "GG is not a hex byte"},
        {"ext=i2c:2,A0", "i2c needs two channels"},
        {"0=random:1,0,5", "1 <= MIN_GAP <= MAX_GAP"},
        {"0=edges:2,5", "INITIAL 0 or 1"},
        {"0=edges:0,5,5", "increase from 1"},
        {"0=", "expected a KIND"},
    };
    for (const auto& c : cases) {
        try {
            (void)e::parse_signals(c.spec, 18);
            // Reached only when parse_signals returned normally.
            ADD_FAILURE() << c.spec << " was accepted";
        } catch (const ov::signal_spec_error& err) {
            // A substring match, so the entry number and quoted entry need to be listed only where
            // the case wants them checked.
            EXPECT_NE(std::string(err.what()).find(c.message), std::string::npos) << c.spec << ": " << err.what();
        }
    }
    ov::scoped_bench bench;
    auto inst = bench->attach(ov::make_serial(ov::model_s, 1));
    // set_signals on an attached instrument refuses a malformed entry with the same error type as
    // parse_signals.
    EXPECT_THROW(ov::set_signals(*inst, "20=high"), ov::signal_spec_error);
}

// Without a specification an instrument carries the default bench: every
// line it names moves within a default capture, and a counter runs across the
// boundary of the first two groups.
TEST(signal_grammar, default_bench) {
    ov::scoped_bench bench;
    auto inst = bench->attach(ov::make_serial(ov::model_l, 1));
    const e::signal_set s = ov::get_signals(*inst);
    // Three sources must agree channel by channel: the instrument's own signals, the 54-channel
    // default, and the default's written specification parsed back.
    const e::signal_set d = e::default_signals(54);
    const e::signal_set named = e::parse_signals(e::default_signal_spec(), 54);
    unsigned moving = 0;
    for (unsigned c = 0; c < 54; ++c) {
        expect_same(s.channel(c), d.channel(c), "channel " + std::to_string(c));
        expect_same(d.channel(c), named.channel(c), "channel " + std::to_string(c));
        // A channel counts as moving when its first edge comes before sample 20,000,000.
        if (d.channel(c).start()->next() < 20'000'000) ++moving;
    }
    // 54 channels minus the three idle ones, 33 to 35, gives 51.
    EXPECT_EQ(moving, 51u);  // channels 33-35 are left low
    // Counter bits 0 to 19 with step 16 sit on channels 10 to 29.
    for (unsigned b = 0; b < 20; ++b)
        expect_same(d.channel(10 + b), e::counter_bit(b, 16), "counter bit " + std::to_string(b));
    EXPECT_LT(d.external.start()->next(), 20'000'000u);

    // A smaller instrument keeps what fits: the counter's lower bits, no cut bus.
    const e::signal_set small = e::default_signals(18);
    // An 18-channel default must equal the first 18 channels of the 54-channel one, which leaves
    // counter bits 0 to 7 on channels 10 to 17.
    ASSERT_EQ(small.channels.size(), 18u);
    for (unsigned c = 0; c < 18; ++c)
        expect_same(small.channel(c), d.channel(c), "18 channels, channel " + std::to_string(c));
}

// Standard output and error of a shell command.
std::string run(const std::string& command) { return virtual_test::shell_output(command + " 2>&1"); }

// Runs the USB listing program under the wrapper the way a user's shell would, and reads its
// combined output.
TEST(signal_grammar, a_program_given_a_malformed_entry_sees_no_instrument) {
    const std::string wrapper = std::string(ov::paths::wrapper) + " --bench 7391601000007 ";
    const std::string list = ov::paths::usb_list;

    // A valid specification together with known fault names leaves the instrument attached.
    const std::string good = run(wrapper + "--signals '0=clock:4;ext=edges:0,9' --faults overflow,ack-lost " + list);
    EXPECT_NE(good.find("instruments: 1"), std::string::npos) << good;

    // A malformed entry keeps the instrument from attaching at all, and the reason is printed with
    // the variable name and the entry.
    const std::string bad = run(wrapper + "--signals '0=clock:4;3=clok:4' " + list);
    EXPECT_NE(bad.find("instruments: 0"), std::string::npos) << bad;
    EXPECT_NE(bad.find("refuses to attach: ORVEL_VIRTUAL_SIGNALS: entry 2 \"3=clok:4\": unknown kind \"clok\""),
              std::string::npos)
        << bad;

    // An unknown fault name is refused in the same way as a bad signal entry.
    const std::string unknown = run(wrapper + "--faults overflow,teleport " + list);
    EXPECT_NE(unknown.find("instruments: 0"), std::string::npos) << unknown;
    EXPECT_NE(unknown.find("unknown fault \"teleport\""), std::string::npos) << unknown;
}

}  // namespace
