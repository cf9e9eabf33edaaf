// A capture whose channel groups did not all see the trigger, end to end
// through orvel on the virtual bench: the channels of those groups hold
// nothing, and no file shows them at a level.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "process.h"
#include "synthetic.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sr_metadata(const std::string& path) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) return {};
    std::string text;
    if (zip_file_t* f = zip_fopen(z, "metadata", 0)) {
        char buf[4096];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        zip_fclose(f);
    }
    zip_close(z);
    return text;
}

// The bridge of the group holding D36-D53 delivers nothing: that group never
// sees the trigger and holds nothing (the capture ends once the silence has
// lasted past the capture's time); D0-D35 hold what arrived.
TEST(unheld_channels, a_group_that_never_saw_the_trigger_is_shown_as_holding_nothing) {
    const std::string dir = cli_test::temp_dir("unheld");
    const auto file = [&](const char* name) { return dir + "/" + name; };
    const auto r = cli_test::run_process({"/usr/bin/env", "ORVEL_VIRTUAL_STRICT=1", ORVEL_VIRTUAL, "--faults",
                                          "silent-bridge", ORVEL_TOOL, "capture", "--samples", "1M", "-o",
                                          file("g.vcd"), "-o", file("g.sr"), "-o", file("g.csv")});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("captured (short)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("orvel: D36\u2013D53 hold nothing: their group never saw the trigger\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("g.sr leaves out D36\u2013D53, which hold nothing"), std::string::npos) << r.err;

    // VCD: every value each channel takes; D36-D53 only x (at #0).
    const std::string vcd = read_file(file("g.vcd"));
    std::map<std::string, size_t> channel_of;  // $var id to channel
    std::vector<std::string> values(54);
    std::istringstream lines(vcd);
    for (std::string line; std::getline(lines, line);) {
        char id[8], name[16];
        if (std::sscanf(line.c_str(), "$var wire 1 %7s D%15s $end", id, name) == 2) {
            channel_of[id] = std::stoul(name);
        } else if (line.size() >= 2 && std::string("01x").find(line[0]) != std::string::npos) {
            ASSERT_TRUE(channel_of.count(line.substr(1))) << line;
            values[channel_of[line.substr(1)]] += line[0];
        }
    }
    ASSERT_EQ(channel_of.size(), 54u);
    for (size_t c = 0; c < 54; ++c) {
        const bool held = c < 36;
        if (held) {
            EXPECT_EQ(values[c].find('x'), std::string::npos) << "D" << c << ": " << values[c];
        } else {
            EXPECT_EQ(values[c], "x") << "D" << c;
        }
    }

    // CSV: the columns of D36-D53 are empty in every row, D0 never is.
    std::istringstream csv(read_file(file("g.csv")));
    size_t rows = 0;
    for (std::string line; std::getline(csv, line);) {
        if (line.starts_with(";") || line.starts_with("time")) continue;
        const std::string levels = line.substr(line.find(','));
        ASSERT_NE(levels.substr(0, 2), ",,") << line;
        ASSERT_EQ(levels.substr(levels.size() - 18), std::string(18, ',')) << line;
        ++rows;
    }
    EXPECT_GE(rows, 2u);

    // sigrok session: the 36 channels that hold samples, the others named as left out.
    const std::string metadata = sr_metadata(file("g.sr"));
    EXPECT_NE(metadata.find("total probes=36\nsamplerate=250 MHz\ntotal analog=0\nprobe1=D0\n"), std::string::npos)
        << metadata;
    EXPECT_NE(metadata.find("left out=D36\u2013D53\n"), std::string::npos) << metadata;
    const auto show = cli_test::run_process({SIGROK_CLI, "-i", file("g.sr"), "--show"});
    EXPECT_NE(show.out.find("Channels: 36\n"), std::string::npos) << show.out << show.err;
}

}  // namespace
