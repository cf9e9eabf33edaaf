// Option values of `orvel`, the capture settings they make, and the result
// codes' messages and exit codes.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "api_error.h"
#include "capture_request.h"
#include "values.h"

namespace {

using namespace orvel_cli;

// Rates and counts come back as whole units. A duration is in seconds. A position is either a
// sample number or a time turned into samples at the given rate: 80 us at 250 MHz is 20 000
// samples, and 1.5 ms at 3 MHz is 4 500.
TEST(cli_values, quantities_with_units) {
    EXPECT_EQ(parse_rate("250M"), 250000000u);
    EXPECT_EQ(parse_rate("100MHz"), 100000000u);
    EXPECT_EQ(parse_rate("1.5G"), 1500000000u);
    EXPECT_EQ(parse_rate("12.5 kHz"), 12500u);
    EXPECT_EQ(parse_rate("250m"), 250000000u) << "m is mega for rates, as sigrok reads it";
    EXPECT_EQ(parse_rate("250mhz"), 250000000u);
    EXPECT_EQ(parse_count("20m"), 20000000u);
    EXPECT_EQ(parse_count("20M"), 20000000u);
    EXPECT_EQ(parse_count("1500"), 1500u);
    EXPECT_DOUBLE_EQ(parse_duration("80ms"), 0.08);
    EXPECT_DOUBLE_EQ(parse_duration("2.5us"), 2.5e-6);
    EXPECT_EQ(parse_position("20k", 250000000), 20000u);
    EXPECT_EQ(parse_position("80us", 250000000), 20000u);
    EXPECT_EQ(parse_position("1.5ms", 3000000), 4500u);
    // 10 ns at 3 MHz is 0.03 samples, which rounds to 0.
    EXPECT_EQ(parse_position("10ns", 3000000), 0u) << "rounded to the nearest sample";
    // A voltage without a unit is read as volts, so "3.3" gives 3300 mV.
    EXPECT_EQ(parse_millivolts("1.5V"), 1500);
    EXPECT_EQ(parse_millivolts("3300mV"), 3300);
    EXPECT_EQ(parse_millivolts("3.3"), 3300);
}

TEST(cli_values, malformed_quantities_name_the_value) {
    // Each rejected rate must throw invalid_argument with the input itself quoted in the message.
    // "0" fails as a rate of zero, and "1.5" fails as a fractional frequency.
    for (const char* t : {"", "fast", "-5M", "250X", "0", "1.5"}) {  // 1.5 Hz is not whole
        try {
            parse_rate(t);
            // Reached only when no exception was thrown; an exception of another type escapes the
            // catch and fails the test on its own.
            ADD_FAILURE() << "rate " << t;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + t + "\""), std::string::npos) << e.what();
        }
    }
    // A count must be whole even though it takes the same unit letters as a rate.
    EXPECT_THROW(parse_count("1.25"), std::invalid_argument);
    EXPECT_THROW(parse_duration("80"), std::invalid_argument) << "a time needs its unit";
    EXPECT_THROW(parse_duration("80 min"), std::invalid_argument);
    EXPECT_THROW(parse_position("80 mins", 1000), std::invalid_argument);
    EXPECT_THROW(parse_position("1.5", 1000), std::invalid_argument) << "a sample number is whole";
    EXPECT_THROW(parse_millivolts("70V"), std::invalid_argument);
    EXPECT_THROW(parse_millivolts("3A"), std::invalid_argument);
}

// The accepted range is inclusive at both ends: 1.8 V and 3300 mV pass, and 1.7 V and 3301 mV
// fail. The test also expects "0" to be accepted.
TEST(cli_values, supply_voltages_stay_in_the_instruments_range) {
    for (const char* t : {"1.8V", "3.3", "2500mV", "0"}) EXPECT_NO_THROW(parse_supply_millivolts(t)) << t;
    // 33 is read as volts, as every voltage without a unit.
    for (const char* t : {"20V", "33", "1.7V", "3301mV", "5"}) {
        try {
            parse_supply_millivolts(t);
            ADD_FAILURE() << "supply " << t;
        } catch (const std::invalid_argument& e) {
            // Every rejection must quote the range in the same words.
            EXPECT_NE(std::string(e.what()).find("1.8 V to 3.3 V"), std::string::npos) << e.what();
        }
    }
}

TEST(cli_values, channel_lists) {
    // Picks come back sorted by channel number, not in the order listed: "36,0-2,5=rx" gives 0, 1,
    // 2, 5 and 36. A channel without a name gets "D" followed by its number.
    const auto picks = parse_channels("36,0-2,5=rx", 54);
    ASSERT_EQ(picks.size(), 5u);
    EXPECT_EQ(picks[0].number, 0u);
    EXPECT_EQ(picks[0].name, "D0");
    EXPECT_EQ(picks[3].number, 5u);
    EXPECT_EQ(picks[3].name, "rx");
    EXPECT_EQ(picks[4].number, 36u);
    // all_channels gives one pick per channel, numbered from 0.
    EXPECT_EQ(all_channels(18).size(), 18u);
    struct bad {
        const char* list;
        const char* message;
    };
    // With 18 channels the valid numbers are 0 to 17. Only a single channel can be renamed, and a
    // new name clashes both with another new name and with another channel's default "D" name.
    for (const auto& b :
         {bad{"0-18", "channel 18 does not exist"}, bad{"3,3", "listed twice"}, bad{"2-1", "invalid channel range"},
          bad{"a", "invalid channel"}, bad{"0-3=bus", "cannot be renamed"}, bad{"", "empty channel list"},
          bad{"1,", "invalid channel"}, bad{"3=rx,4=rx", "channel name \"rx\" is given to channels 3 and 4"},
          bad{"3=D4,4", "channel name \"D4\" is given to channels 3 and 4"}}) {
        try {
            parse_channels(b.list, 18);
            ADD_FAILURE() << b.list;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << b.list << ": " << e.what();
        }
    }
}

TEST(cli_values, triggers) {
    struct trig {
        const char* text;
        orvelapi_trigger_type_t type;
        int channel;
    };
    // "any" and "ext" give channel -1, the type and edge words ignore case, "any" takes only
    // change, and "ext" takes only rising or falling.
    for (const auto& t : {trig{"5:rising", TRG_RISING, 5}, trig{"17:falling", TRG_FALLING, 17},
                          trig{"3:change", TRG_CHANGE, 3}, trig{"any:change", TRG_CHANGE, -1},
                          trig{"ext:rising", TRG_EXT_RISING, -1}, trig{"EXT:Falling", TRG_EXT_FALLING, -1}}) {
        const auto d = parse_trigger(t.text);
        EXPECT_EQ(d.type, t.type) << t.text;
        EXPECT_EQ(d.channel, t.channel) << t.text;
    }
    // The trigger is rejected when the channel number is too high, the edge is missing, an unknown
    // word is used, a word pairs with an edge it does not take, or the channel part is empty.
    for (const char* bad : {"18:rising", "5", "5:high", "any:rising", "ext:change", "x:rising", ":rising"})
        EXPECT_THROW(parse_trigger(bad), std::invalid_argument) << bad;
    // An external trigger on the first engine leaves no room for a second one.
    EXPECT_THROW(check_triggers(parse_trigger("ext:rising"), parse_trigger("3:rising")), std::invalid_argument);
    // An external trigger is allowed as the second one, and so is "any:change".
    EXPECT_NO_THROW(check_triggers(parse_trigger("5:rising"), parse_trigger("ext:falling")));
    EXPECT_NO_THROW(check_triggers(parse_trigger("5:rising"), parse_trigger("any:change")));
}

TEST(cli_values, models_from_serial_numbers) {
    // Serials that differ only in the digit after "73916" map to the three models. A fourth value
    // of that digit, or a serial this short, maps to no model.
    EXPECT_EQ(model_of_serial("7391601000002"), ORVEL_S);
    EXPECT_EQ(model_of_serial("7391602000002"), ORVEL_M);
    EXPECT_EQ(model_of_serial("7391603000001"), ORVEL_L);
    EXPECT_EQ(model_of_serial("7391604000001"), std::nullopt);
    EXPECT_EQ(model_of_serial("7391"), std::nullopt);
    EXPECT_EQ(channel_count(ORVEL_M), 36u);
}

// The split the tool shows is the one the library applies: 5 % of the
// depth before the trigger, at most 10 000 samples.
TEST(cli_capture_request, post_trigger_depth_follows_the_library) {
    // The pre-trigger part is rounded up before the cap. Depth 1 leaves 1 sample before and 0
    // after, depth 19 gives 0.95 rounded to 1 before, and depth 200 020 would give 10 001 but is
    // capped at 10 000.
    const std::pair<uint64_t, uint64_t> cases[] = {{1, 0},           {19, 18},         {1000, 950},
                                                   {200000, 190000}, {200020, 190020}, {8000000, 7990000}};
    for (const auto& [depth, post] : cases) {
        capture_request r;
        r.depth = depth;
        EXPECT_EQ(r.post_depth(), post) << depth;
        EXPECT_EQ(r.pre_depth(), depth - post) << depth;
    }
}

TEST(cli_capture_request, settings_record) {
    capture_request r;
    r.rate = 100000000;
    // capture_depth takes a sample count or a duration at a rate: 0.08 s at 100 MHz is 8 000 000
    // samples.
    r.depth = capture_depth(std::nullopt, 0.08, r.rate);  // 80 ms
    EXPECT_EQ(r.depth, 8000000u);
    r.threshold_mv = 1500;
    r.vcc_mv = 3300;
    r.trigger_a = parse_trigger("5:rising");
    r.trigger_b = parse_trigger("ext:falling");
    const auto s = make_settings(r);
    EXPECT_EQ(s.sampling_depth, 8000000u);
    EXPECT_EQ(s.post_trig_depth, 7990000u) << "at most 10 000 samples before the trigger";
    EXPECT_EQ(s.s_clk, 100000000u);
    // The threshold and supply voltages are copied into each of the six entries.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(s.thresh_capture_mv[i], 1500);
        EXPECT_EQ(s.vcc_gen_mv[i], 3300);
    }
    // Channel 53 is the last of 54, and it is set up as an input with a pull-down.
    EXPECT_EQ(s.io_type[53], IO_IN);
    EXPECT_EQ(s.io_pull[53], PULL_DOWN);
    EXPECT_EQ(s.timebase_src, TIMEBASE_INTERNAL);
    // The polarity is taken from trigger_b's external edge, so the flag is recomputed on each
    // make_settings call.
    EXPECT_FALSE(s.ext_trig_out_polarity) << "the trigger output follows the falling external input";
    r.trigger_b = parse_trigger("ext:rising");
    EXPECT_TRUE(make_settings(r).ext_trig_out_polarity);

    // A count is used as given, whatever the rate; with neither value the default depth is used.
    EXPECT_EQ(capture_depth(20000000, std::nullopt, 1), 20000000u);
    EXPECT_EQ(capture_depth(std::nullopt, std::nullopt, 1), default_depth);
    // Giving both a count and a duration is an error.
    EXPECT_THROW(capture_depth(5, 1.0, 1), std::invalid_argument);
    // 1e-12 s at 250 MHz is 0.00025 of a sample, so this depth is rejected.
    EXPECT_THROW(capture_depth(std::nullopt, 1e-12, 250000000), std::invalid_argument);
}

TEST(cli_api_error, every_code_has_its_own_exit_code_and_message) {
    std::vector<int> codes;
    // Codes 1001 to 1016, 2001 to 2012 and 3000 to 3032, a few isolated codes, and 99998, which is
    // outside every range; each must still get a distinct exit code and message.
    for (int n = 1; n <= 16; ++n) codes.push_back(1000 + n);
    for (int c : {1100, 1999, 1017}) codes.push_back(c);
    for (int k = 1; k <= 12; ++k) codes.push_back(2000 + k);
    codes.push_back(2099);
    for (int s = 0; s <= 32; ++s) codes.push_back(3000 + s);
    codes.push_back(99998);
    std::set<int> exits;
    std::set<std::string> texts;
    for (int c : codes) {
        const int e = exit_code_for(c);
        // Exit codes 0 to 3 are not used for any of these codes; OK alone maps to 0.
        EXPECT_GT(e, 3) << c;
        EXPECT_LT(e, 126) << c << ": above 125 the shell reserves exit codes";
        EXPECT_TRUE(exits.insert(e).second) << "exit code " << e << " of " << c << " is shared";
        const std::string t = describe(c);
        EXPECT_EQ(t.find('\n'), std::string::npos);
        EXPECT_TRUE(texts.insert(t).second) << "message of " << c << " is shared: " << t;
    }
    EXPECT_EQ(exit_code_for(OK), 0);
    EXPECT_EQ(exit_code_for(NO_DATA), 23);
    EXPECT_EQ(exit_code_for(MEMORY_BUDGET_REACHED), 29);
    EXPECT_NE(describe(NO_DATA).find("overflow"), std::string::npos);
    // what() is built as "<action> failed: <description> (error <code>)".
    const api_failure f(BUSY, "starting the capture");
    EXPECT_STREQ(f.what(), "starting the capture failed: the instrument is busy with another operation (error 1007)");
}

// The library's text follows the code in a message, without repeating the
// call's name and the code that the message says already.
TEST(cli_api_error, the_library_text_follows_the_code) {
    // Each case gives the library's text and the detail expected once the prefix that repeats the
    // call or the code is dropped.
    struct text_case {
        int code;
        const char* library;
        const char* detail;
    };
    for (const auto& c : {
             // The call name, the matching code and its name are all removed.
             text_case{1999, "orvelapi_device_open: 1999 UNKNOWN_ERROR: could not load the dynamic library x.so: gone",
                       "could not load the dynamic library x.so: gone"},
             text_case{1003, "1003 DEVICE_NOT_FOUND: open: bridges of A cannot be told apart",
                       "open: bridges of A cannot be told apart"},
             // Another code's text, or a text of another form, stays whole.
             text_case{1013, "1012 NOT_RESPONDING: no acknowledgement", "1012 NOT_RESPONDING: no acknowledgement"},
             text_case{2004, "2004 USB error -4: no device", "USB error -4: no device"},
             text_case{1014, "the CRC differs: 1014 times", "the CRC differs: 1014 times"},
             text_case{1006, "", ""},
         }) {
        EXPECT_EQ(failure_detail(c.code, c.library), c.detail) << c.library;
    }
    // A non-empty detail is appended after the code in parentheses, separated by ": ".
    const api_failure f(UNKNOWN_ERROR, "opening instrument 7391603000001",
                        "orvelapi_device_open: 1999 UNKNOWN_ERROR: could not load the dynamic library x.so: gone");
    EXPECT_STREQ(f.what(),
                 "opening instrument 7391603000001 failed: unknown error (error 1999): could not load the dynamic "
                 "library x.so: gone");
}

}  // namespace

TEST(cli_values, memory_sizes_are_in_binary_units) {
    // The multipliers are powers of two: k is 2^10, M is 2^20 and G is 2^30, with an optional "B"
    // or "iB" after them. 1.5 GiB is 3 * 2^29 bytes, and a bare number is a byte count.
    const std::pair<const char*, uint64_t> good[] = {{"8G", uint64_t(8) << 30},
                                                     {"512M", uint64_t(512) << 20},
                                                     {"1.5GiB", uint64_t(3) << 29},
                                                     {"4096k", uint64_t(4) << 20},
                                                     {"2MB", uint64_t(2) << 20},
                                                     {"1000000", 1000000},
                                                     {"0", 0}};
    for (const auto& [text, bytes] : good) EXPECT_EQ(parse_memory_size(text), bytes) << text;
    // A leading space, "nan" and a size that is not a whole number of bytes, as with 0.1, are all
    // rejected.
    for (const char* bad : {"", "lots", "-1", "4X", "0.1", " 4M", "nanG"})
        EXPECT_THROW(parse_memory_size(bad), std::invalid_argument) << bad;
}
