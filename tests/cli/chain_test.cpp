// orvel capture across instruments and orvel chain-calibrate, end to end on a
// virtual bench whose instruments share one time axis: a signal fed to a
// channel of every instrument must line up in the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "config_dir_fixture.h"
#include "process.h"
#include "synthetic.h"

namespace {

using namespace std::chrono_literals;
using cli_test::process;
using cli_test::run_process;

const std::string leader = "7391603000001";
constexpr uint64_t rate = 250000000;
// A slow clock on channel 0 of every instrument (edges every 2 us); the
// external input rises once, 8 s after the bench starts (well after every
// instrument is armed, however slow the build).
const std::string signals = "0=clock:1000;ext=edges:0,2000000000";

struct bench_run {
    std::string bench;
    std::vector<std::string> wiring;  // --wire entries
};

std::vector<std::string> orvel(const bench_run& b, std::vector<std::string> args,
                               const std::string& bench_signals = signals) {
    std::vector<std::string> argv = {
        "/usr/bin/env", "ORVEL_VIRTUAL_STRICT=1", ORVEL_VIRTUAL, "--bench", b.bench, "--signals", bench_signals};
    for (const auto& w : b.wiring) argv.insert(argv.end(), {"--wire", w});
    argv.push_back(ORVEL_TOOL);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A sigrok session read back: each named channel's changes.
struct session_file {
    uint64_t samplerate = 0, samples = 0;
    std::map<std::string, std::vector<std::pair<int64_t, bool>>> edges;  // name -> (sample, level after)
    std::string metadata;
};

std::string member(zip_t* z, const std::string& name, bool& found) {
    std::string out;
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    found = f != nullptr;
    if (!f) return out;
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
    return out;
}

session_file read_session(const std::string& path, const std::vector<std::string>& wanted) {
    session_file s;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    EXPECT_NE(z, nullptr) << path;
    if (!z) return s;
    bool found = false;
    s.metadata = member(z, "metadata", found);
    std::map<std::string, size_t> probe;
    size_t unit = 0;
    std::istringstream lines(s.metadata);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key.rfind("probe", 0) == 0) probe[value] = std::stoul(key.substr(5)) - 1;
        if (key == "unitsize") unit = std::stoul(value);
    }
    std::vector<std::string> present;
    for (const auto& name : wanted) {
        if (!probe.count(name)) {
            ADD_FAILURE() << path << " has no channel " << name << ":\n" << s.metadata;
            continue;
        }
        present.push_back(name);
        s.edges[name];  // a channel without changes has none
    }
    std::map<std::string, bool> level;
    for (int k = 1;; ++k) {
        const std::string chunk = member(z, "logic-1-" + std::to_string(k), found);
        if (!found) break;
        for (size_t i = 0; i + unit <= chunk.size(); i += unit, ++s.samples)
            for (const auto& name : present) {
                const size_t bit = probe.at(name);
                const bool v = (uint8_t(chunk[i + bit / 8]) >> (bit % 8)) & 1;
                if (s.samples > 0 && v != level[name]) s.edges[name].push_back({int64_t(s.samples), v});
                level[name] = v;
            }
    }
    zip_close(z);
    return s;
}

// For each edge of `b` in [from, to): the distance to the nearest edge of
// `a` in the same direction, `a` minus `b`.
std::vector<int64_t> distances(const std::vector<std::pair<int64_t, bool>>& a,
                               const std::vector<std::pair<int64_t, bool>>& b, int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (const auto& [at, level] : b) {
        if (at < from || at >= to) continue;
        int64_t best = INT64_MAX;
        for (const auto& [other, other_level] : a)
            if (other_level == level && std::llabs(other - at) < std::llabs(best)) best = other - at;
        if (best != INT64_MAX) out.push_back(best);
    }
    return out;
}

// The trigger sample a file's metadata states.
int64_t trigger_of(const session_file& s) {
    const auto at = s.metadata.find("trigger sample=");
    return at == std::string::npos ? -1 : std::stoll(s.metadata.substr(at + 15));
}

// Chain delays are read from and stored in a configuration directory of the test's own.
class orvel_chain_capture : public cli_test::config_dir_fixture {};

// One trigger wired to three instruments of mixed models: every channel in one
// file, and the shared clock lines up within one sample around the trigger.
TEST_F(orvel_chain_capture, a_wired_trigger_lines_up_three_instruments_of_mixed_models) {
    const bench_run b{leader + ",7391602000002,7391601000003",
                      {"ppm=" + leader + ":4;ppm=7391602000002:-3;ppm=7391601000003:2"}};
    const auto r = run_process(orvel(b, {"capture", "-d", leader, "-d", "7391602000002", "-d", "7391601000003",
                                         "--trigger", "ext:rising", "--samples", "200k", "-o", path("all.sr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("drift apart by up to "), std::string::npos) << r.err;
    const auto s = read_session(path("all.sr"), {"A_D0", "B_D0", "C_D0"});
    EXPECT_EQ(s.samples, 200000u);
    const int64_t trigger = trigger_of(s);
    ASSERT_GT(trigger, 0) << s.metadata;
    for (const char* other : {"B_D0", "C_D0"}) {
        SCOPED_TRACE(other);
        const auto d = distances(s.edges.at("A_D0"), s.edges.at(other), trigger - 5000, trigger + 5000);
        ASSERT_GE(d.size(), 10u);
        for (int64_t x : d) EXPECT_LE(std::llabs(x), 1);
    }
    const auto show = run_process({SIGROK_CLI, "-i", path("all.sr"), "--show"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_NE(show.out.find("Samplerate: 250000000"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("Channels: 108"), std::string::npos) << show.out;  // 54 + 36 + 18
    EXPECT_NE(show.out.find("- C_D17: logic"), std::string::npos) << show.out;
}

// A chain: the leader's trigger output reaches the followers 40 and 80 ns
// late. Without a calibration the followers' edges are that far off; after
// one, they line up, and the file holds all 162 channels.
TEST_F(orvel_chain_capture, the_chain_delay_is_off_until_calibrated_then_lines_up) {
    const std::string b2 = "7391603000002", c3 = "7391603000003";
    // Clocks without error: what is measured is the delay, not drift.
    bench_run b{leader + "," + b2 + "," + c3,
                {"trigger=" + leader + ">" + b2 + "@40", "trigger=" + leader + ">" + c3 + "@80",
                 "ppm=" + leader + ":0;ppm=" + b2 + ":0;ppm=" + c3 + ":0"}};
    const std::vector<std::string> capture = {"capture", "-d",      leader,      "-d",       b2,          "-d",
                                              c3,        "--chain", "--trigger", "0:rising", "--samples", "100k"};
    auto with = [&](std::vector<std::string> args, std::vector<std::string> more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const auto before = run_process(orvel(b, with(capture, {"-o", path("before.sr")})));
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_NE(before.err.find("no calibrated chain delay from " + leader + " to " + b2), std::string::npos)
        << before.err;
    auto s = read_session(path("before.sr"), {"A_D0", "B_D0", "C_D0"});
    int64_t trigger = trigger_of(s);
    for (const auto& [name, delay] : {std::pair{"B_D0", 10}, std::pair{"C_D0", 20}}) {
        SCOPED_TRACE(name);
        const auto d = distances(s.edges.at("A_D0"), s.edges.at(name), trigger, trigger + 20000);
        ASSERT_GE(d.size(), 10u);
        for (int64_t x : d) EXPECT_NEAR(double(x), delay, 1.0) << "off by the wired delay";
    }

    const auto cal = run_process(orvel(b, {"chain-calibrate", "-d", leader, "-d", b2, "-d", c3, "--channel", "0"}));
    ASSERT_EQ(cal.status, 0) << cal.err;
    // What lines the edges up: the wired delay, give or take the sample the
    // instruments' clock phases may add.
    std::ifstream stored(config + "/chain-delays");
    std::map<std::string, double> delay_ns;
    for (std::string line; std::getline(stored, line);) {
        std::istringstream words(line);
        std::string from, to;
        double ns = 0;
        if (words >> from >> to >> ns && from == leader) delay_ns[to] = ns;
    }
    EXPECT_NEAR(delay_ns[b2], 40, 4.0) << cal.out;
    EXPECT_NEAR(delay_ns[c3], 80, 4.0) << cal.out;
    EXPECT_NE(cal.out.find(leader + " -> " + b2 + ": "), std::string::npos) << cal.out;

    const auto after = run_process(orvel(b, with(capture, {"-o", path("after.sr")})));
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.err.find("chain delay " + leader + " to " + b2 + ": "), std::string::npos) << after.err;
    // Placed later by their delays, B and C hold no sample at the axis's
    // start: the session begins where every channel holds samples.
    for (const char* follower : {"B's channels hold samples ", "C's channels hold samples "})
        EXPECT_NE(after.err.find(follower), std::string::npos) << after.err;
    EXPECT_NE(after.err.find("after.sr leaves out samples 0 to "), std::string::npos) << after.err;
    s = read_session(path("after.sr"), {"A_D0", "B_D0", "C_D0"});
    EXPECT_NE(s.metadata.find("first sample="), std::string::npos) << s.metadata;
    trigger = trigger_of(s);
    for (const char* name : {"B_D0", "C_D0"}) {
        SCOPED_TRACE(name);
        const auto d = distances(s.edges.at("A_D0"), s.edges.at(name), trigger - 2000, trigger + 20000);
        ASSERT_GE(d.size(), 10u);
        for (int64_t x : d) EXPECT_LE(std::llabs(x), 1);
    }
    const auto show = run_process({SIGROK_CLI, "-i", path("after.sr"), "--show"});
    EXPECT_NE(show.out.find("Channels: 162"), std::string::npos) << show.out;
}

// Free-running clocks 25 ppm fast and slow drift apart by 50 ppm of the
// distance from the trigger, within the bound the tool states; with the
// leader's clock wired to the follower's time-base input they do not.
TEST_F(orvel_chain_capture, free_clocks_drift_within_the_stated_bound_and_a_shared_time_base_does_not) {
    const std::string b2 = "7391603000002";
    const uint64_t samples = 4000000;  // 200 samples of drift at the far end
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared time base" : "own clocks");
        bench_run b{leader + "," + b2, {"ppm=" + leader + ":25;ppm=" + b2 + ":-25"}};
        if (shared) b.wiring.push_back("clock=" + leader + ">" + b2);
        std::vector<std::string> args = {
            "capture", "-d",        leader, "-d", b2, "--trigger", "ext:rising", "--samples", std::to_string(samples),
            "-o",      path("d.sr")};
        if (shared) args.insert(args.end(), {"--timebase", "external"});
        const auto r = run_process(orvel(b, args));
        ASSERT_EQ(r.status, 0) << r.err;
        const auto s = read_session(path("d.sr"), {"A_D0", "B_D0"});
        const int64_t end = static_cast<int64_t>(s.samples);
        const auto d = distances(s.edges.at("A_D0"), s.edges.at("B_D0"), end - 20000, end);
        ASSERT_GE(d.size(), 10u);
        const int64_t far = std::llabs(d.back());
        if (shared) {
            EXPECT_LE(far, 1);
            EXPECT_NE(r.err.find("the followers ran on the time base wired to them"), std::string::npos) << r.err;
        } else {
            const double expected = 50e-6 * double(end - trigger_of(s));
            EXPECT_NEAR(double(far), expected, 2.0);
            const auto at = r.err.find("drift apart by up to ");
            ASSERT_NE(at, std::string::npos) << r.err;
            const uint64_t bound = std::stoull(r.err.substr(at + 21));
            EXPECT_GE(double(bound), expected) << r.err;
        }
    }
}

// A follower whose trigger input is not wired (and carries nothing else)
// never triggers: the capture ends at the follower time-out, naming it, and
// the leader's data is kept.
TEST_F(orvel_chain_capture, a_follower_that_never_triggers_ends_all_at_its_time_out) {
    const bench_run b{leader + ",7391603000002", {"ppm=" + leader + ":1"}};
    const auto r =
        run_process(orvel(b,
                          {"capture", "-d", leader, "-d", "7391603000002", "--chain", "--trigger", "0:rising",
                           "--samples", "100k", "--follower-timeout", "1s", "-o", path("cut.sr")},
                          "0=clock:1000"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("instrument B (7391603000002) did not trigger within 1 s of the first trigger"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("left out of the files, as they hold no samples from a trigger: B (7391603000002)"),
              std::string::npos)
        << r.err;
    const auto show = run_process({SIGROK_CLI, "-i", path("cut.sr"), "--show"});
    EXPECT_NE(show.out.find("Channels: 54"), std::string::npos) << show.out;
    const auto s = read_session(path("cut.sr"), {"A_D0"});
    EXPECT_NE(s.metadata.find("short=1"), std::string::npos) << s.metadata;
    EXPECT_GT(s.edges.at("A_D0").size(), 10u) << "the leader's capture is kept";
}

// Whether the last progress line shows A and B both streaming, past 0 %.
bool both_streaming(const std::string& err) {
    const auto a = err.rfind("A: streaming ");
    if (a == std::string::npos) return false;
    const char* p = err.c_str() + a + 13;
    char* end = nullptr;
    if (std::strtol(p, &end, 10) <= 0 || std::string_view(end).substr(0, 17) != "% | B: streaming ") return false;
    return std::strtol(end + 17, nullptr, 10) > 0;
}

// Ctrl-C while the instruments stream: all stop, the file holds what each had.
TEST_F(orvel_chain_capture, ctrl_c_stops_every_instrument_and_keeps_what_they_hold) {
    const bench_run b{leader + ",7391603000002", {"trigger=" + leader + ">7391603000002"}};
    // Busy channels, so that 100 M samples take a while to stream; a VCD,
    // which costs little whatever length arrived.
    process p(orvel(b,
                    {"capture", "-d", leader, "-d", "7391603000002", "--chain", "--trigger", "0:rising", "--samples",
                     "100M", "--progress", "-o", path("c.vcd")},
                    "0=clock:1000;1-8=counter:4"));
    // Once both hold samples after their trigger (a progress line with both
    // past 0 %): one stopped before has nothing to place on the axis.
    ASSERT_TRUE(p.wait_for_stderr(both_streaming, 180s)) << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 130) << p.err();
    EXPECT_NE(p.err().find("orvel: aborted by the user"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("captured (short)"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("did not stop"), std::string::npos) << p.err();
    std::ifstream in(path("c.vcd"));
    const std::string vcd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(vcd.find("$comment short capture: aborted by the user"), std::string::npos) << vcd.substr(0, 2000);
    for (const char* name : {" A_D0 ", " B_D53 "}) EXPECT_NE(vcd.find(name), std::string::npos) << name;
}

TEST(orvel_chain_arguments, arrangements_that_cannot_work_are_refused_before_any_instrument_is_armed) {
    const bench_run b{leader + ",7391603000002", {}};
    struct bad {
        std::vector<std::string> args;
        std::string says;
    };
    for (const bad& c : {
             bad{{"-d", leader, "-d", "7391603000002", "--trigger", "0:rising"}, "give --trigger ext:rising"},
             bad{{"-d", leader, "-d", "7391603000002", "--chain"}, "--chain needs a trigger"},
             bad{{"-d", leader, "--chain", "--trigger", "0:rising"}, "are for several instruments"},
             bad{{"-d", leader, "-d", leader, "--trigger", "ext:rising"}, "is given twice"},
             bad{{"-d", leader, "-d", "7391603000002", "--trigger", "ext:rising", "--clock-tolerance", "lots"},
                 "--clock-tolerance"},
         }) {
        std::vector<std::string> args = {"capture", "--samples", "10k", "-o", "/dev/null", "-O", "vcd"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_process(orvel(b, args));
        EXPECT_EQ(r.status, 2) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("configuring"), std::string::npos) << r.err;
    }
}

}  // namespace
