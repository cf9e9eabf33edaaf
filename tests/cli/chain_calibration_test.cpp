// orvel chain-calibrate end to end on a virtual bench whose instruments share
// one time axis, with the leader's trigger output wired to the follower's
// trigger input: what it stores, what it refuses and what it advises, and the
// bounds on the delays a capture reads back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "config_dir_fixture.h"
#include "process.h"
#include "synthetic.h"
#include "transition_list.h"

namespace {

using cli_test::run_process;

const std::string leader = "7391603000001";
const std::string follower = "7391603000002";

// `orvel ARGS` on a bench of `serials` with the bench's `wiring` and `signals`.
std::vector<std::string> orvel(const std::string& serials, const std::string& wiring, const std::string& signals,
                               const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "ORVEL_VIRTUAL_STRICT=1",
                                     ORVEL_VIRTUAL,  "--bench",
                                     serials,        "--wire",
                                     wiring,         "--signals",
                                     signals,        ORVEL_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Chain delays are read from and stored in a configuration directory of the test's own.
class orvel_chain_calibration : public cli_test::config_dir_fixture {
protected:
    std::string delays = config + "/chain-delays";

    // The stored delay from the leader to `to`, if any.
    std::optional<double> stored(const std::string& to) const {
        std::ifstream in(delays);
        std::optional<double> ns;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string from, pair_to;
            double value = 0;
            if (words >> from >> pair_to >> value && from == leader && pair_to == to) ns = value;
        }
        return ns;
    }
};

// A 200 ns wire (50 samples at 250 MHz). A clock whose edges repeat within
// the delays searched fits many delays (clock:60 once stored -36 ns with
// "spread 0"): refused, naming what to feed instead. A random signal and a
// single edge fit only the wire's delay; free clocks add up to a sample.
TEST_F(orvel_chain_calibration, a_repeating_signal_is_refused_and_an_aperiodic_one_measured) {
    struct row {
        const char* signal;
        bool stored;
    };
    for (const row& r : {row{"0=clock:60", false}, row{"0=clock:100", false}, row{"0=random:5,5,300", true},
                         // One rising edge 8 s after the bench starts, once every instrument is armed.
                         row{"0=edges:0,2000000000", true}}) {
        SCOPED_TRACE(r.signal);
        std::filesystem::remove_all(config);
        const auto cal = run_process(orvel(leader + "," + follower, "trigger=" + leader + ">" + follower + "@200",
                                           r.signal, {"chain-calibrate", "-d", leader, "-d", follower}));
        if (!r.stored) {
            EXPECT_EQ(cal.status, 1) << cal.err;
            for (const char* says : {"the signal repeats", "aperiodic signal", "or a single edge", "Nothing stored"})
                EXPECT_NE(cal.err.find(says), std::string::npos) << cal.err;
            EXPECT_FALSE(std::filesystem::exists(delays)) << "nothing is stored";
            continue;
        }
        ASSERT_EQ(cal.status, 0) << cal.err;
        const auto ns = stored(follower);
        ASSERT_TRUE(ns) << cal.out << cal.err;
        EXPECT_GE(*ns, 199.0) << cal.out;
        EXPECT_LE(*ns, 204.0) << cal.out;
        EXPECT_NE(cal.out.find(leader + " -> " + follower + ": "), std::string::npos) << cal.out;
    }
}

// A follower on the leader's clock samples at the leader's instants: a delay
// calibrated so is whole, and places it exactly. Calibrated on free clocks,
// this pair measures a sample more (the clocks' phase), which would shift
// every capture on the shared clock by one sample.
TEST_F(orvel_chain_calibration, calibrated_on_the_time_base_the_captures_use) {
    const std::string other = "7391603000004";
    const std::string serials = leader + "," + other;
    const std::string wiring = "trigger=" + leader + ">" + other + "@40;clock=" + leader + ">" + other +
                               ";ppm=" + leader + ":0;ppm=" + other + ":0";
    const std::string signal = "0=random:5,5,300";
    const auto free = run_process(orvel(serials, wiring, signal, {"chain-calibrate", "-d", leader, "-d", other}));
    ASSERT_EQ(free.status, 0) << free.err;
    const auto free_ns = stored(other);
    ASSERT_TRUE(free_ns);

    const auto shared = run_process(
        orvel(serials, wiring, signal, {"chain-calibrate", "-d", leader, "-d", other, "--timebase", "external"}));
    ASSERT_EQ(shared.status, 0) << shared.err;
    const auto ns = stored(other);
    ASSERT_TRUE(ns);
    EXPECT_DOUBLE_EQ(*ns, 40.0) << "10 samples, the wire's 40 ns, with nothing of a phase; on free clocks " << *free_ns
                                << " ns";

    const std::string file = dir + "/t.txt";
    const auto capture =
        run_process(orvel(serials, wiring, signal,
                          {"capture", "-d", leader, "-d", other, "--chain", "--timebase", "external", "--trigger",
                           "0:rising", "--samples", "100k", "--channels", "0,54", "-o", file, "-O", "transitions"}));
    ASSERT_EQ(capture.status, 0) << capture.err;
    EXPECT_NE(capture.err.find("(10 samples)"), std::string::npos) << capture.err;
    auto changes = cli_test::read_transitions(file).records;
    const auto& a = changes[0];
    const auto& b = changes[54];
    ASSERT_GE(b.size(), 100u) << capture.err;
    std::size_t compared = 0;
    for (std::size_t k = 1; k < b.size(); ++k) {  // the first record is the level where B's samples start
        const int64_t at = int64_t(b[k].first);
        const int level = b[k].second;
        int64_t best = INT64_MAX;
        for (const auto& [other_at, other_level] : a)
            if (other_level == level && std::llabs(int64_t(other_at) - at) < std::llabs(best))
                best = int64_t(other_at) - at;
        ASSERT_EQ(best, 0) << "edge at " << at;
        ++compared;
    }
    EXPECT_GE(compared, 100u);
}

// Every delay a capture reads from the file is bounded, and one below -1
// sample is refused where it is placed: no capture, no file, the reason said.
// (`A B 1e300` once overflowed the rounding and wrote B at the most negative
// offset; `-1e12` wrote B's channels as constant lines.)
TEST_F(orvel_chain_calibration, a_capture_refuses_delays_out_of_bounds) {
    struct row {
        const char* delay;
        const char* says;
    };
    for (const row& r : {row{"1e300", ":1: chain delay 1e+300 ns is outside the bounds"},
                         row{"-1e12", ":1: chain delay -1e+12 ns is outside the bounds"},
                         row{"1000.5", ":1: chain delay 1000.5 ns is outside the bounds"}, row{"nan", ":1: expected"},
                         row{"-36", "below -1 sample"}}) {
        SCOPED_TRACE(r.delay);
        std::filesystem::create_directories(config);
        std::ofstream(delays) << leader << " " << follower << " " << r.delay << "\n";
        const std::string file = dir + "/c.vcd";
        const auto capture =
            run_process(orvel(leader + "," + follower, "trigger=" + leader + ">" + follower + "@40", "0=random:5,5,300",
                              {"capture", "-d", leader, "-d", follower, "--chain", "--trigger", "0:rising", "--samples",
                               "10k", "-o", file}));
        EXPECT_NE(capture.status, 0);
        EXPECT_NE(capture.err.find(r.says), std::string::npos) << capture.err;
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

}  // namespace
