// How a capture across instruments ends, end to end through orvel on a wired
// virtual bench: a wired trigger that repeats is refused rather than written
// shifted, one instrument's failure never costs the others their data, and a
// follower whose arming or bridge misbehaves does not hang or lose the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config_dir_fixture.h"
#include "process.h"
#include "synthetic.h"
#include "transition_list.h"

namespace {

using namespace std::chrono_literals;
using cli_test::run_process;

const std::string a_serial = "7391603000001", b_serial = "7391603000002";
const std::string bench = a_serial + "," + b_serial;
constexpr unsigned channels_per_instrument = 54;

std::vector<std::string> orvel(const std::vector<std::string>& wiring, const std::string& signals,
                               const std::string& faults, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", ORVEL_VIRTUAL, "--bench", bench, "--signals", signals};
    for (const auto& w : wiring) argv.insert(argv.end(), {"--wire", w});
    if (!faults.empty()) argv.insert(argv.end(), {"--faults", faults});
    argv.push_back(ORVEL_TOOL);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

using cli_test::read_transitions;
using cli_test::transitions;

class chain_endings : public cli_test::config_dir_fixture {};

// A wired trigger that comes well after both instruments are armed, however
// slow the build: a rising edge 6 s after the bench starts and every 6 s
// after it (high for the first 3 s of each period), far longer than the
// arming window.
const std::string slow_trigger = "clock:1500000000,750000000";

// A bench-time counter on channels 10-29 of both instruments: at the file's
// trigger sample both must show one value (they sample one bench instant).
// A trigger that repeats faster than the instruments can be armed one after
// the other must never give a file whose instruments caught different edges:
// it is aligned, or refused naming the cause. A trigger that repeats far
// slower than the arming is aligned.

TEST_F(chain_endings, a_wired_trigger_is_aligned_or_refused_never_shifted) {
    struct row {
        const char* name;
        std::string ext;
        bool may_refuse;
    };
    for (const row& r : {row{"1 ms", "clock:250000", true}, row{"10 ms", "clock:2500000", true},
                         row{"a rising edge every 6 s", slow_trigger, false}}) {
        SCOPED_TRACE(r.name);
        const std::string out = path("wired.csv");
        std::filesystem::remove(out);
        const auto res = run_process(orvel({"ppm=" + a_serial + ":0"}, "10-29=counter:64;ext=" + r.ext, "",
                                           {"capture", "-d", a_serial, "-d", b_serial, "--trigger", "ext:rising",
                                            "--samples", "1M", "-o", out, "-O", "transitions"}));
        const transitions t = read_transitions(out);
        if (res.status != 0) {
            EXPECT_TRUE(r.may_refuse) << res.err;
            EXPECT_NE(res.err.find("may have caught different trigger edges"), std::string::npos) << res.err;
            EXPECT_NE(res.err.find("use --chain for a repeating trigger"), std::string::npos) << res.err;
            EXPECT_FALSE(t.present) << "a refused capture writes no file";
            continue;
        }
        ASSERT_TRUE(t.present) << res.err;
        ASSERT_GT(t.trigger, 0) << t.comments;
        for (const uint64_t at : {uint64_t(t.trigger), uint64_t(t.trigger) + 200000}) {
            const int64_t a = t.counter(10, at), b = t.counter(channels_per_instrument + 10, at);
            ASSERT_GE(a, 0);
            ASSERT_GE(b, 0);
            EXPECT_LE(std::llabs(a - b), 1) << "at sample " << at << ": A counts " << a << ", B " << b << "\n"
                                            << res.err;
        }
    }
}

// A fault on one instrument (named SERIAL:NAME on the bench): the other one
// runs to its end and is written whole; the failed one is named, with why,
// and holds records only up to where its data ends.
TEST_F(chain_endings, one_instruments_failure_never_costs_the_other_its_capture) {
    const uint64_t samples = 2000000;
    for (const char* fault : {"unplug-streaming", "bridge-breaks", "overflow", "bridge-errors"}) {
        for (const bool on_leader : {false, true}) {
            const std::string failing = on_leader ? a_serial : b_serial;
            const unsigned healthy_first = on_leader ? channels_per_instrument : 0;
            const unsigned failing_first = on_leader ? 0 : channels_per_instrument;
            SCOPED_TRACE(std::string(fault) + " on " + (on_leader ? "the leader" : "the follower"));
            const std::string out = path("fault.csv");
            std::filesystem::remove(out);
            // A rising trigger edge every 6 s of bench time, wired to both;
            // a clock on channel 0 whose edges run to the end.
            const auto res =
                run_process(orvel({"ppm=" + a_serial + ":0"}, "0=clock:1000;ext=" + slow_trigger, failing + ":" + fault,
                                  {"capture", "-d", a_serial, "-d", b_serial, "--trigger", "ext:rising", "--samples",
                                   std::to_string(samples), "-o", out, "-O", "transitions"}));
            EXPECT_NE(res.status, 0) << res.err;
            const std::string letter = on_leader ? "A" : "B";
            EXPECT_NE(res.err.find("instrument " + letter + " (" + failing + ") failed"), std::string::npos) << res.err;
            const std::string healthy = on_leader ? "B (" + b_serial + ")" : "A (" + a_serial + ")";
            EXPECT_EQ(res.err.find("as they hold no samples from a trigger: " + healthy), std::string::npos) << res.err;
            EXPECT_EQ(res.err.find("instrument " + healthy + " was stopped"), std::string::npos) << res.err;
            const transitions t = read_transitions(out);
            ASSERT_TRUE(t.present) << res.err;
            EXPECT_EQ(t.samples, samples) << "the healthy instrument's whole capture\n" << t.comments << res.err;
            EXPECT_GT(t.last_record(healthy_first), samples - 1000) << "the healthy one's clock runs to the end";
            // The failed one: nothing beyond what it holds (nothing at all,
            // or records that end where its data does, stated in a comment).
            if (t.records.count(failing_first)) {
                EXPECT_LT(t.last_record(failing_first), samples - 1000) << res.err;
                EXPECT_NE(t.comments.find(letter + "_D0"), std::string::npos) << t.comments;
            }
        }
    }
}

// The follower's run flag acknowledged late (its first copy lost: the resend
// comes 500 ms later; or each acknowledgement 150 ms late): the leader starts
// only once the follower is armed, so the follower catches its trigger.
TEST_F(chain_endings, a_late_acknowledged_follower_is_armed_before_the_leader_starts) {
    for (const char* fault : {"ack-lost", "ack-slow"}) {
        SCOPED_TRACE(fault);
        const std::string out = path("ack.csv");
        std::filesystem::remove(out);
        const auto res = run_process(orvel(
            {"trigger=" + a_serial + ">" + b_serial, "ppm=" + a_serial + ":0"}, "0=clock:1000", b_serial + ":" + fault,
            {"capture", "-d", a_serial, "-d", b_serial, "--chain", "--trigger", "0:rising", "--samples", "200k",
             "--follower-timeout", "3s", "-o", out, "-O", "transitions"}));
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_NE(res.err.find("B: trigger at its sample"), std::string::npos) << res.err;
        const transitions t = read_transitions(out);
        ASSERT_TRUE(t.present) << res.err;
        EXPECT_GT(t.last_record(channels_per_instrument), 190000u) << res.err;
    }
}

// A follower whose bridge delivers nothing: the capture ends by a bound (the
// library's silence rule), naming the follower, and the leader is written whole.
TEST_F(chain_endings, a_silent_follower_bridge_ends_and_the_leader_is_kept) {
    const std::string out = path("silent.csv");
    cli_test::process p(orvel({"trigger=" + a_serial + ">" + b_serial, "ppm=" + a_serial + ":0"}, "0=clock:1000",
                              b_serial + ":silent-bridge",
                              {"capture", "-d", a_serial, "-d", b_serial, "--chain", "--trigger", "0:rising",
                               "--samples", "1M", "-o", out, "-O", "transitions"}));
    const int status = p.wait(3min);
    ASSERT_NE(status, 128 + 9) << "no end within 3 minutes\n" << p.err();
    EXPECT_NE(status, 0) << p.err();
    EXPECT_NE(p.err().find("instrument B (" + b_serial + ") failed"), std::string::npos) << p.err();
    const transitions t = read_transitions(out);
    ASSERT_TRUE(t.present) << p.err();
    EXPECT_EQ(t.samples, 1000000u) << p.err();
    EXPECT_GT(t.last_record(0), 999000u) << p.err();
}

// A follower that holds its whole capture but never acknowledges the stop:
// the file is written whole, not as a short capture, with a warning that it
// may still be sampling, and the capture succeeds.
TEST_F(chain_endings, a_follower_that_never_acknowledges_the_stop_is_written_whole_with_a_warning) {
    const std::string out = path("stop.csv");
    const auto res = run_process(orvel({"trigger=" + a_serial + ">" + b_serial, "ppm=" + a_serial + ":0"},
                                       "0=clock:1000", b_serial + ":ack-never-stop",
                                       {"capture", "-d", a_serial, "-d", b_serial, "--chain", "--trigger", "0:rising",
                                        "--samples", "200k", "-o", out, "-O", "transitions"}));
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.err.find("orvel: warning: instrument B (" + b_serial +
                           ") holds its whole capture but did not acknowledge the stop"),
              std::string::npos)
        << res.err;
    EXPECT_EQ(res.err.find("captured (short)"), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("captured 200000 samples"), std::string::npos) << res.err;
    const transitions t = read_transitions(out);
    ASSERT_TRUE(t.present) << res.err;
    EXPECT_EQ(t.samples, 200000u) << t.comments;
    EXPECT_GT(t.last_record(channels_per_instrument), 190000u) << "B's clock runs to the end\n" << res.err;
}

// A channel number counts across every instrument of the capture: one past
// the last of the two is refused naming both instruments' total.
TEST_F(chain_endings, a_channel_past_every_instrument_is_refused_with_their_total) {
    const std::string out = path("range.csv");
    const auto res = run_process(orvel({}, "0=clock:1000", "",
                                       {"capture", "-d", a_serial, "-d", b_serial, "--trigger", "ext:rising",
                                        "--samples", "10k", "--channels", "0,108", "-o", out, "-O", "transitions"}));
    EXPECT_NE(res.status, 0) << res.err;
    EXPECT_NE(res.err.find("channel 108 does not exist: these instruments have 108 channels (0-107)"),
              std::string::npos)
        << res.err;
    EXPECT_EQ(res.err.find("this instrument has"), std::string::npos) << res.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
