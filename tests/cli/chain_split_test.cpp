// orvel capture across instruments, written whole or one file per instrument
// (--split), end to end on a virtual bench whose instruments share one time
// axis. A file of more than 64 channels is written with a warning (PulseView
// 0.4 aborts on it); split, every instrument's file covers the same axis,
// holds its channels only, and reads back with sigrok-cli.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config_dir_fixture.h"
#include "process.h"
#include "synthetic.h"

namespace {

using cli_test::run_process;

const std::string a_serial = "7391603000001";  // 54 channels
const std::string b_serial = "7391602000002";  // 36
const std::string c_serial = "7391601000003";  // 18
constexpr uint64_t units_per_sample = 4;       // VCD unit 1ns at 250 MHz
// Aperiodic changes on channel 0 of every instrument, on the bench's time
// axis: a file shifted by any number of samples shows it.
const std::string signals = "0=random:11,40,300";

std::vector<std::string> orvel(const std::string& bench, const std::vector<std::string>& wiring,
                               const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "/usr/bin/env", "ORVEL_VIRTUAL_STRICT=1", ORVEL_VIRTUAL, "--bench", bench, "--signals", signals};
    for (const auto& w : wiring) argv.insert(argv.end(), {"--wire", w});
    argv.push_back(ORVEL_TOOL);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A VCD read back: each variable's values in time order (in samples, 'x' where
// unknown), the trigger its comment states and the final time stamp.
struct vcd_file {
    std::map<std::string, std::vector<std::pair<uint64_t, char>>> values;
    int64_t trigger = -1;
    uint64_t end = 0;
};

vcd_file read_vcd(const std::string& path) {
    vcd_file v;
    const std::string text = read_file(path);
    EXPECT_TRUE(has(text, "$timescale 1ns $end")) << path;
    std::map<std::string, std::string> name_of;
    std::istringstream lines(text);
    uint64_t now = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "$var") {
            std::string type, width, id, name;
            words >> type >> width >> id >> name;
            name_of[id] = name;
        } else if (const auto at = line.find("trigger at sample "); first == "$comment" && at != std::string::npos) {
            v.trigger = std::stoll(line.substr(at + 18));
        } else if (!first.empty() && first[0] == '#') {
            now = std::stoull(first.substr(1)) / units_per_sample;
            v.end = now;
        } else if (first.size() > 1 && (first[0] == '0' || first[0] == '1' || first[0] == 'x')) {
            const auto it = name_of.find(first.substr(1));
            if (it != name_of.end()) v.values[it->second].push_back({now, first[0]});
        }
    }
    return v;
}

// A sigrok session read back through sigrok-cli: its channels, its samples
// and the changes of its first channel (sample, level after).
struct session_read {
    std::string show;
    uint64_t samples = 0;
    std::vector<std::pair<int64_t, bool>> edges0;
};

session_read read_sr(const std::string& path) {
    session_read s;
    const auto show = run_process({SIGROK_CLI, "-i", path, "--show"});
    EXPECT_EQ(show.status, 0) << path << ": " << show.err;
    s.show = show.out;
    const auto unit_at = s.show.find("Logic unitsize: ");
    EXPECT_NE(unit_at, std::string::npos) << s.show;
    if (unit_at == std::string::npos) return s;
    const size_t unit = std::stoul(s.show.substr(unit_at + 16));
    const auto data = run_process({SIGROK_CLI, "-i", path, "-O", "binary"});
    EXPECT_EQ(data.status, 0) << data.err;
    s.samples = data.out.size() / unit;
    for (size_t i = 0; i < s.samples; ++i) {
        const bool level = uint8_t(data.out[i * unit]) & 1;
        if (i > 0 && level != ((uint8_t(data.out[(i - 1) * unit]) & 1) != 0)) s.edges0.push_back({int64_t(i), level});
    }
    return s;
}

// The changes of a VCD variable from 0/1 values, in samples.
std::vector<std::pair<int64_t, bool>> edges_of(const std::vector<std::pair<uint64_t, char>>& values) {
    std::vector<std::pair<int64_t, bool>> out;
    for (size_t i = 1; i < values.size(); ++i)
        if (values[i - 1].second != 'x' && values[i].second != 'x')
            out.push_back({int64_t(values[i].first), values[i].second == '1'});
    return out;
}

// Every change of `b` inside [from, to) has one of `a` in the same direction
// within a sample; at least `least` of them.
void expect_lined_up(const std::vector<std::pair<int64_t, bool>>& a, const std::vector<std::pair<int64_t, bool>>& b,
                     int64_t from, int64_t to, size_t least) {
    size_t checked = 0;
    for (const auto& [at, level] : b) {
        if (at < from || at >= to) continue;
        ++checked;
        int64_t best = INT64_MAX;
        for (const auto& [other, other_level] : a)
            if (other_level == level && std::llabs(other - at) < std::llabs(best)) best = other - at;
        EXPECT_LE(std::llabs(best), 1) << "change at " << at;
    }
    EXPECT_GE(checked, least);
}

class orvel_split : public cli_test::config_dir_fixture {};

const std::string three = a_serial + "," + b_serial + "," + c_serial;
// A chain: the leader's trigger output drives the others' trigger inputs
// without delay, and no clock drifts.
const std::vector<std::string> chained_three = {
    "trigger=" + a_serial + ">" + b_serial + ";trigger=" + a_serial + ">" + c_serial,
    "ppm=" + a_serial + ":0;ppm=" + b_serial + ":0;ppm=" + c_serial + ":0"};
const std::vector<std::string> capture_three = {"capture", "-d",      a_serial,    "-d",       b_serial,   "-d",
                                                c_serial,  "--chain", "--trigger", "0:rising", "--samples"};

// Without --split: a file PulseView loads (VCD, CSV, .sr) with more than 64
// channels is written, and the tool says so and what to do; 64 channels, or a
// file no viewer of that kind loads, draws no warning.
TEST_F(orvel_split, a_viewer_file_of_more_than_64_channels_is_written_with_a_warning) {
    struct row {
        std::string channels;  // --channels; empty: all 108
        std::vector<std::string> files;
        std::string warned;  // the files the warning lists; empty: no warning
    };
    for (const row& r : {
             row{"", {"all.vcd", "all.sr"}, path("all.vcd") + " (108 channels), " + path("all.sr") + " (108 channels)"},
             row{"0-64", {"x.csv"}, path("x.csv") + " (65 channels)"},
             row{"0-63", {"y.vcd", "y.sr"}, ""},
             row{"", {"z.svg"}, ""},
         }) {
        SCOPED_TRACE(r.channels + " " + r.files.front());
        auto args = with(capture_three, {"20k"});
        if (!r.channels.empty()) args = with(args, {"--channels", r.channels});
        for (const auto& f : r.files) args = with(args, {"-o", path(f)});
        const auto run = run_process(orvel(three, chained_three, args));
        ASSERT_EQ(run.status, 0) << run.err;
        for (const auto& f : r.files) EXPECT_TRUE(std::filesystem::exists(path(f))) << f;
        if (r.warned.empty()) {
            EXPECT_FALSE(has(run.err, "PulseView")) << run.err;
        } else {
            EXPECT_TRUE(has(run.err, "orvel: warning: " + r.warned + " hold")) << run.err;
            EXPECT_TRUE(has(run.err, "PulseView 0.4 aborts on such a file")) << run.err;
            EXPECT_TRUE(has(run.err, "give --split for one file per instrument")) << run.err;
        }
    }
}

// --split on three chained instruments of mixed models: one file per instrument and
// format, named by serial number, each with that instrument's channels only,
// all on one axis (the same samples and trigger), the shared signal lined up.
TEST_F(orvel_split, split_writes_one_file_per_instrument_on_the_shared_axis) {
    constexpr uint64_t samples = 200000;
    const auto run = run_process(
        orvel(three, chained_three,
              with(capture_three, {std::to_string(samples), "--split", "-o", path("cap.vcd"), "-o", path("cap.sr")})));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(has(run.err, "PulseView")) << run.err;
    EXPECT_FALSE(std::filesystem::exists(path("cap.vcd")));
    EXPECT_FALSE(std::filesystem::exists(path("cap.sr")));

    struct member {
        std::string serial, letter;
        unsigned channels;
    };
    const std::vector<member> members = {{a_serial, "A", 54}, {b_serial, "B", 36}, {c_serial, "C", 18}};
    std::map<std::string, vcd_file> vcds;
    std::map<std::string, session_read> srs;
    for (const auto& m : members) {
        SCOPED_TRACE(m.letter);
        const std::string vcd = path("cap-" + m.serial + ".vcd"), sr = path("cap-" + m.serial + ".sr");
        EXPECT_TRUE(has(run.err, "wrote " + vcd + " (vcd")) << run.err;
        EXPECT_TRUE(has(run.err, "wrote " + sr + " (sr")) << run.err;
        vcds[m.letter] = read_vcd(vcd);
        const auto& v = vcds[m.letter];
        EXPECT_EQ(v.values.size(), m.channels);
        EXPECT_EQ(v.values.count(m.letter + "_D0"), 1u);
        EXPECT_EQ(v.values.count(m.letter + "_D" + std::to_string(m.channels - 1)), 1u);
        for (const auto& [name, values] : v.values) EXPECT_EQ(name.substr(0, 2), m.letter + "_") << name;
        EXPECT_EQ(v.end, samples);
        EXPECT_GT(v.trigger, 0);
        EXPECT_EQ(v.trigger, vcds["A"].trigger) << "one axis: the same trigger sample";

        srs[m.letter] = read_sr(sr);
        const auto& s = srs[m.letter];
        EXPECT_TRUE(has(s.show, "Channels: " + std::to_string(m.channels) + "\n")) << s.show;
        EXPECT_TRUE(has(s.show, "- " + m.letter + "_D0: logic")) << s.show;
        EXPECT_EQ(s.samples, samples);
        EXPECT_TRUE(has(s.show, "Samplerate: 250000000")) << s.show;
    }
    for (const char* other : {"B", "C"}) {
        SCOPED_TRACE(other);
        expect_lined_up(srs["A"].edges0, srs[other].edges0, 1000, int64_t(samples) - 1000, 100);
        expect_lined_up(edges_of(vcds["A"].values["A_D0"]), edges_of(vcds[other].values[std::string(other) + "_D0"]),
                        1000, int64_t(samples) - 1000, 100);
    }
}

// A chained follower placed 10 samples later by its stored delay holds the
// axis from there on: its own file keeps the leader's axis (same length,
// same trigger) and shows its channels unknown before it (VCD x), and its .sr
// starts there.
TEST_F(orvel_split, a_split_file_shows_its_instrument_unknown_outside_what_it_holds) {
    const std::string follower = "7391603000002";
    std::filesystem::create_directories(dir + "/config");
    std::ofstream(dir + "/config/chain-delays") << a_serial << " " << follower << " 40\n";
    const std::vector<std::string> wiring = {"trigger=" + a_serial + ">" + follower + "@40",
                                             "ppm=" + a_serial + ":0;ppm=" + follower + ":0"};
    constexpr uint64_t samples = 100000;
    const auto run =
        run_process(orvel(a_serial + "," + follower, wiring,
                          {"capture", "-d", a_serial, "-d", follower, "--chain", "--trigger", "0:rising", "--samples",
                           std::to_string(samples), "--split", "-o", path("c.vcd"), "-o", path("c.sr")}));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lead = read_vcd(path("c-" + a_serial + ".vcd"));
    const auto follow = read_vcd(path("c-" + follower + ".vcd"));
    EXPECT_EQ(lead.end, samples);
    EXPECT_EQ(follow.end, samples);
    EXPECT_EQ(follow.trigger, lead.trigger);
    const auto& b0 = follow.values.at("B_D0");
    ASSERT_GE(b0.size(), 2u);
    EXPECT_EQ(b0[0], (std::pair<uint64_t, char>{0, 'x'})) << "unknown before the follower's first sample";
    EXPECT_NE(b0[1].second, 'x');
    EXPECT_NEAR(double(b0[1].first), 10, 1);
    EXPECT_NE(lead.values.at("A_D0").front().second, 'x');

    const auto a_sr = read_sr(path("c-" + a_serial + ".sr"));
    const auto b_sr = read_sr(path("c-" + follower + ".sr"));
    EXPECT_EQ(a_sr.samples, samples);
    EXPECT_EQ(b_sr.samples, samples - b0[1].first) << "the .sr covers what the follower holds";
    std::vector<std::pair<int64_t, bool>> b_on_axis;
    for (const auto& [at, level] : b_sr.edges0) b_on_axis.push_back({at + int64_t(b0[1].first), level});
    expect_lined_up(a_sr.edges0, b_on_axis, 1000, int64_t(samples) - 1000, 50);
}

// What --split cannot do is refused before any instrument is armed.
TEST_F(orvel_split, split_outputs_that_cannot_work_are_refused_before_arming) {
    struct bad {
        std::vector<std::string> args;
        std::string says;
    };
    for (const bad& c : {
             bad{{"-d", a_serial, "-o", path("one.vcd")}, "--split writes a file per instrument: it is for several"},
             bad{{"-d", a_serial, "-d", b_serial, "-o", "-"}, "standard output is a stream"},
             bad{{"-d", a_serial, "-d", b_serial, "-o", dir + "/", "-O", "vcd"}, "names no file"},
         }) {
        SCOPED_TRACE(c.says);
        const auto r = run_process(
            orvel(three, {}, with({"capture", "--samples", "10k", "--trigger", "ext:rising", "--split"}, c.args)));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
        EXPECT_FALSE(has(r.err, "configuring")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("one.vcd")));
    }
}

}  // namespace
