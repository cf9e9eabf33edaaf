// Capture files written from synthetic channels, read back by parsing them and
// by sigrok-cli's own input modules and protocol decoders.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "output_file.h"
#include "svg_doc.h"
#include "synthetic.h"
#include "time_text.h"
#include "writers.h"

namespace {

using namespace capture_file;
using cli_test::edges;
using cli_test::svg_doc;

// At 250 MHz a sample lasts 4 ns, so 200000 samples end at 800000 ns and the trigger at sample
// 20000 sits at 80 µs, the 0.00008 s the VCD header names.
constexpr uint64_t rate = 250000000;
constexpr uint64_t samples = 200000;
constexpr uint64_t trigger = 20000;
const std::string uart_text = "Hello, orvel!";
const std::vector<uint8_t> spi_bytes = {0x3A, 0xC5, 0x00, 0xFF, 0x81};

// A small bench: a clock, a UART line, an SPI bus, a constant and an empty channel.
struct bench {
    // Slots go by position, not channel number: channels 0, 3, 5, 6, 7, 36 and 40 are slots 0 to
    // 6, and slots[k] holds slot k's edges.
    capture_info info;
    std::vector<edges> slots;

    bench() {
        info.sample_rate = rate;
        info.samples = samples;
        info.trigger = trigger;
        info.device = "synthetic bench";
        auto add = [&](unsigned number, std::string name, edges e) {
            info.channels.push_back({number, std::move(name)});
            slots.push_back(std::move(e));
        };
        add(0, "D0", cli_test::clock(50, samples));
        // 250000000 / 100 samples a bit gives the baudrate 2500000 handed to the UART decoder
        // below.
        add(3, "D3", cli_test::uart(uart_text, 100, 1000));  // 2.5 Mbaud
        // cs, sck and mosi come from one bus, so the SPI decoder reads them as D5, D6 and D7.
        const auto bus = cli_test::spi(spi_bytes, 20, 5000);
        add(5, "D5", bus.cs);
        add(6, "D6", bus.sck);
        add(7, "D7", bus.mosi);
        // One edge at sample 0 going high makes D36 constant high; D40 has no edges and reads low
        // throughout, as the VCD test's dump at time 0 shows.
        add(36, "D36", {{0, true}});
        add(40, "D40", {});
    }
    source_factory factory() const { return cli_test::factory_of(slots); }
};

std::string read_file(const std::string& path) {
    // Opened in binary so line endings reach the checks unchanged; a file that cannot be opened
    // reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The annotations sigrok-cli prints for one decoder, concatenated.
std::string decode(const std::string& input, const std::string& decoder, const std::string& annotation,
                   const std::string& input_format = "") {
    const std::string format = input_format.empty() ? "" : " -I " + input_format;
    const auto r =
        cli_test::run(std::string(SIGROK_CLI) + format + " -i '" + input + "' -P " + decoder + " -A " + annotation);
    EXPECT_EQ(r.status, 0) << r.out;
    std::string text;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        // Keeps only lines with a '-' before the first ": ", such as "uart-1: H", and appends what
        // follows it plus a space, so the result is each annotation followed by one space.
        if (colon != std::string::npos && line.find('-') < colon) text += line.substr(colon + 2) + " ";
    }
    return text;
}

// Gives "3A C5 00 FF 81 " with the trailing space decode leaves; b holds two hex digits and the
// terminator.
std::string spi_hex() {
    std::string s;
    char b[4];
    for (uint8_t v : spi_bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += std::string(b) + " ";
    }
    return s;
}
std::string uart_chars() {
    std::string s;
    // Each character is followed by a space, so the text's own space becomes two spaces, matching
    // how decode joins annotations.
    for (char c : uart_text) s += std::string(1, c) + " ";
    return s;
}

class capture_files : public ::testing::Test {
protected:
    bench b;
    // One temporary directory per test, named after it, so tests never share output files.
    std::string dir = cli_test::temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Both formats must decode to the same UART characters and SPI bytes, so the two writers agree on
// the edges.
TEST_F(capture_files, vcd_and_sr_decode_to_the_uart_text_and_spi_bytes) {
    write_vcd(path("c.vcd"), b.info, b.factory());
    write_sr(path("c.sr"), b.info, b.factory(), {.chunk_bytes = 64 << 10});
    for (const char* f : {"c.vcd", "c.sr"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(decode(path(f), "uart:rx=D3:baudrate=2500000:format=ascii", "uart=rx-data"), uart_chars());
        EXPECT_EQ(decode(path(f), "spi:clk=D6:mosi=D7:cs=D5", "spi=mosi-data"), spi_hex());
        const auto show = cli_test::run(std::string(SIGROK_CLI) + " -i '" + path(f) + "' --show");
        EXPECT_EQ(show.status, 0) << show.out;
        // --show lists D36, so the constant channel is kept in both formats.
        EXPECT_NE(show.out.find("D36"), std::string::npos) << show.out;
    }
}

// At 250 MHz the header gives a 1 ns timescale, a trigger comment with the sample and its seconds,
// and a dump at time 0 with each channel's starting level.
TEST_F(capture_files, vcd_header_names_channels_and_sets_every_level_at_zero) {
    write_vcd(path("c.vcd"), b.info, b.factory());
    const std::string v = read_file(path("c.vcd"));
    EXPECT_NE(v.find("$timescale 1ns $end"), std::string::npos);
    EXPECT_NE(v.find("$comment trigger at sample 20000 (0.00008 s) $end"), std::string::npos);
    // Identifiers A to G follow slot order, so D36, the sixth slot, is F.
    EXPECT_NE(v.find("$var wire 1 F D36 $end"), std::string::npos);
    // Levels at #0: clock high, UART idle high, CS high, SCK/MOSI low, constant high, empty low.
    EXPECT_NE(v.find("#0\n$dumpvars\n1A\n1B\n1C\n0D\n0E\n1F\n0G\n$end\n"), std::string::npos) << v.substr(0, 600);
    EXPECT_TRUE(v.ends_with("\n#800000\n")) << "the last time stamp marks the end: 200000 samples of 4 ns";
    EXPECT_EQ(v.find("short capture"), std::string::npos);
    EXPECT_EQ(v.find(" x"), std::string::npos) << "every channel holds every sample";
}

// The time unit is one a VCD may have (1, 10 or 100 of a unit); time stamps
// are the changes' times in it, exact where the period is a whole number of
// units, else within 0.05 % of a period; sigrok reads the file at the
// capture's rate (within 0.1 % where the period is no whole number of units)
// with the downsample factor the file gives.
TEST_F(capture_files, vcd_time_unit_is_standard_and_reads_back_at_the_rate) {
    // Each case's downsample is units_per_second / rate rounded down: 1e9 / 250e6 = 4, 1e10 / 3e6
    // = 3333.3 gives 3333, 10000 / 7 = 1428.6 gives 1428; where it is 1 the file names no
    // downsample.
    struct rate_case {
        uint64_t rate;
        const char* timescale;
        uint64_t units_per_second;
        bool exact;
        uint64_t downsample;
    };
    for (const auto& c :
         {rate_case{250000000, "1ns", 1000000000, true, 4}, rate_case{100000000, "10ns", 100000000, true, 1},
          rate_case{400000000, "100ps", 10000000000, true, 25}, rate_case{1000000, "1us", 1000000, true, 1},
          rate_case{1, "1s", 1, true, 1}, rate_case{3000000, "100ps", 10000000000, false, 3333},
          rate_case{123456789, "1ps", 1000000000000, false, 8100}, rate_case{7, "100us", 10000, false, 1428},
          rate_case{32768, "10ns", 100000000, false, 3051}, rate_case{3300000000, "100fs", 10000000000000, false, 3030},
          rate_case{4294967295, "100fs", 10000000000000, false, 2328}}) {
        SCOPED_TRACE(c.rate);
        b.info.sample_rate = c.rate;
        write_vcd(path("r.vcd"), b.info, b.factory());
        const std::string v = read_file(path("r.vcd"));
        EXPECT_NE(v.find(std::string("$timescale ") + c.timescale + " $end"), std::string::npos);
        const std::string downsample = "downsample=" + std::to_string(c.downsample);
        EXPECT_EQ(v.find(downsample) != std::string::npos, c.downsample != 1) << v.substr(0, 800);
        EXPECT_EQ(v.find("within 0.05 %") != std::string::npos, !c.exact) << v.substr(0, 800);

        // Every time stamp is a change's time (or the end's) in the unit.
        std::set<uint64_t> change_samples{0, samples};
        // Stamps sit at the start and end as well as at each change, hence 0 and samples in the
        // set; an edge that repeats the level before it is no change and gets no stamp.
        for (const auto& slot : b.slots)
            for (const auto& e : slot)
                if (e.sample > 0 && e.sample < samples && e.level != cli_test::level_at(slot, e.sample - 1))
                    change_samples.insert(e.sample);
        std::vector<uint64_t> stamps;
        std::istringstream lines(v);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("#")) stamps.push_back(std::stoull(line.substr(1)));
        ASSERT_EQ(stamps.size(), change_samples.size());
        auto sample = change_samples.begin();
        for (const uint64_t t : stamps) {
            // |t - sample * units_per_second / rate| in units, times the rate.
            const auto scaled = static_cast<__int128>(*sample++) * c.units_per_second;
            const auto error = static_cast<__int128>(t) * c.rate - scaled;
            const __int128 bound = c.exact ? 0 : c.rate / 2;
            ASSERT_LE(error < 0 ? -error : error, bound) << "time stamp " << t;
        }

        // The same downsample option goes to sigrok, with stderr dropped, so it reads the file
        // back at the capture's rate.
        const auto show = cli_test::run(std::string(SIGROK_CLI) + " -I vcd:" + downsample + " -i '" + path("r.vcd") +
                                        "' --show 2>/dev/null");
        ASSERT_EQ(show.status, 0) << show.out;
        const auto at = show.out.find("Samplerate: ");
        ASSERT_NE(at, std::string::npos) << show.out;
        // 12 is the length of "Samplerate: ".
        const double read = std::stod(show.out.substr(at + 12));
        if (c.exact)
            EXPECT_EQ(read, static_cast<double>(c.rate)) << show.out;
        else
            EXPECT_NEAR(read / static_cast<double>(c.rate), 1.0, 0.001) << show.out;
    }
}

// The transitions file has '#' comment lines, then a header, then one record per change in sample
// order with time = sample / rate; records are collected per channel number.
TEST_F(capture_files, transitions_list_every_change_with_its_time) {
    write_transitions(path("c.csv"), b.info, b.factory());
    std::istringstream in(read_file(path("c.csv")));
    std::map<unsigned, edges> got;
    std::string line;
    bool header = false;
    uint64_t last_sample = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("#")) continue;
        if (!header) {
            EXPECT_EQ(line, "channel,sample,time,level");
            header = true;
            continue;
        }
        unsigned ch, level;
        unsigned long long sample;
        double time;
        ASSERT_EQ(std::sscanf(line.c_str(), "%u,%llu,%lf,%u", &ch, &sample, &time, &level), 4) << line;
        EXPECT_GE(sample, last_sample) << "time order";
        last_sample = sample;
        EXPECT_DOUBLE_EQ(time, static_cast<double>(sample) / rate) << line;
        got[ch].push_back({sample, level == 1});
    }
    for (size_t s = 0; s < b.slots.size(); ++s) {
        // A slot with no edges is listed as one low record at sample 0.
        edges want = b.slots[s].empty() ? edges{{0, false}} : b.slots[s];
        // got is keyed by channel number while slots go by position, so the slot's channel number
        // links the two.
        auto& g = got[b.info.channels[s].number];
        ASSERT_EQ(g.size(), want.size()) << "channel " << b.info.channels[s].number;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(g[i].sample, want[i].sample);
            EXPECT_EQ(g[i].level, want[i].level);
        }
    }
}

// Rows of a CSV with channel columns: sample (from the time column) and levels.
struct csv_rows {
    std::vector<std::string> captions;
    std::vector<std::pair<uint64_t, std::vector<bool>>> rows;
};
// Lines starting with ';' are comments and the first other line gives the captions; each later
// row's time becomes a sample by llround(seconds * rate), e.g. 0.00008 * 250000000 = 20000.
csv_rows read_csv_rows(const std::string& text) {
    csv_rows out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(";")) continue;
        std::vector<std::string> fields;
        std::istringstream f(line);
        for (std::string field; std::getline(f, field, ',');) fields.push_back(field);
        if (out.captions.empty()) {
            out.captions = fields;
            continue;
        }
        std::vector<bool> levels;
        // Any cell other than "1", an empty one included, reads as false here.
        for (size_t i = 1; i < fields.size(); ++i) levels.push_back(fields[i] == "1");
        out.rows.emplace_back(static_cast<uint64_t>(std::llround(std::stod(fields[0]) * rate)), levels);
    }
    return out;
}

TEST_F(capture_files, compact_csv_has_a_column_per_channel_and_a_row_per_change) {
    write_csv(path("c.csv"), b.info, b.factory());
    const csv_rows got = read_csv_rows(read_file(path("c.csv")));
    EXPECT_EQ(got.captions, (std::vector<std::string>{"time", "D0", "D3", "D5", "D6", "D7", "D36", "D40"}));
    ASSERT_GE(got.rows.size(), 3u);
    EXPECT_EQ(got.rows.front().first, 0u);
    // The compact form has a row at sample 0, a row at the last sample 199999 and one per change
    // between them, hence the change count + 2 checked below.
    EXPECT_EQ(got.rows.back().first, samples - 1);
    for (size_t r = 0; r < got.rows.size(); ++r) {
        const auto& [sample, levels] = got.rows[r];
        ASSERT_EQ(levels.size(), b.slots.size());
        for (size_t s = 0; s < b.slots.size(); ++s)
            ASSERT_EQ(levels[s], cli_test::level_at(b.slots[s], sample)) << "slot " << s << " at " << sample;
        // The first and last rows stand even without a change; each row between must differ from
        // the one before.
        if (r > 0 && r + 1 < got.rows.size()) {
            EXPECT_NE(levels, got.rows[r - 1].second) << "a row without a change at " << sample;
        }
    }
    // Between rows nothing changes: every change of every slot has its row.
    std::set<uint64_t> change_samples;
    for (const auto& slot : b.slots)
        for (const auto& e : slot)
            if (e.sample > 0 && e.sample < samples && e.level != cli_test::level_at(slot, e.sample - 1))
                change_samples.insert(e.sample);
    ASSERT_FALSE(change_samples.empty());
    EXPECT_EQ(got.rows.size(), change_samples.size() + 2);
}

// The dense form reads in sigrok as the capture itself: its rate, its samples
// and the bytes on the UART and SPI lines.
TEST_F(capture_files, dense_csv_reads_in_sigrok_at_the_rate_with_every_sample) {
    write_dense_csv(path("d.csv"), b.info, b.factory());
    // Tells sigrok's csv input that the first column is time and all the others are logic
    // channels.
    const std::string input = "csv:column_formats=t,*l";
    const auto show = cli_test::run(std::string(SIGROK_CLI) + " -I " + input + " -i '" + path("d.csv") + "' --show");
    ASSERT_EQ(show.status, 0) << show.out;
    EXPECT_NE(show.out.find("Samplerate: " + std::to_string(rate) + "\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("Logic sample count: " + std::to_string(samples) + "\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("- D36: logic"), std::string::npos) << show.out;
    EXPECT_EQ(decode(path("d.csv"), "uart:rx=D3:baudrate=2500000:format=ascii", "uart=rx-data", input), uart_chars());
    EXPECT_EQ(decode(path("d.csv"), "spi:clk=D6:mosi=D7:cs=D5", "spi=mosi-data", input), spi_hex());
}

TEST_F(capture_files, csv_windows_hold_only_their_samples) {
    // The window is half-open: rows for samples 1050 to 1249, 200 in all.
    const sample_window w{1050, 1250};  // inside the first UART character
    write_dense_csv(path("d.csv"), b.info, b.factory(), w);
    write_csv(path("c.csv"), b.info, b.factory(), w);
    const csv_rows dense = read_csv_rows(read_file(path("d.csv")));
    ASSERT_EQ(dense.rows.size(), w.end - w.begin);
    for (size_t r = 0; r < dense.rows.size(); ++r) {
        ASSERT_EQ(dense.rows[r].first, w.begin + r);
        for (size_t s = 0; s < b.slots.size(); ++s)
            ASSERT_EQ(dense.rows[r].second[s], cli_test::level_at(b.slots[s], w.begin + r)) << r << " " << s;
    }
    const csv_rows compact = read_csv_rows(read_file(path("c.csv")));
    EXPECT_EQ(compact.rows.front().first, w.begin);
    EXPECT_EQ(compact.rows.back().first, w.end - 1);
    // The window's end is clamped to the capture; a window past it is refused.
    write_dense_csv(path("t.csv"), b.info, b.factory(), {samples - 3, samples + 100});
    EXPECT_EQ(read_csv_rows(read_file(path("t.csv"))).rows.size(), 3u);
    EXPECT_THROW(write_csv(path("x.csv"), b.info, b.factory(), {samples, 0}), std::invalid_argument);
}

// Every sample of every slot of the srzip logic members equals the level of its channel.
TEST_F(capture_files, sr_members_hold_every_sample_in_chunks) {
    // Seven channels fit in one byte a sample, so chunks of 10000 bytes give 200000 / 10000 = 20
    // members, as checked at the end.
    write_sr(path("c.sr"), b.info, b.factory(), {.chunk_bytes = 10000});
    int err = 0;
    zip_t* z = zip_open(path("c.sr").c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    // Reads a whole zip member into out; false when there is no member of that name.
    auto member = [&](const std::string& name, std::string& out) {
        zip_file_t* f = zip_fopen(z, name.c_str(), 0);
        if (!f) return false;
        char buf[65536];
        zip_int64_t n;
        out.clear();
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        zip_fclose(f);
        return true;
    };
    std::string version, metadata, chunk;
    ASSERT_TRUE(member("version", version));
    EXPECT_EQ(version, "2");
    ASSERT_TRUE(member("metadata", metadata));
    EXPECT_NE(metadata.find("samplerate=250 MHz\n"), std::string::npos);
    EXPECT_NE(metadata.find("total probes=7\n"), std::string::npos);
    // Probe numbers count from 1, so slot 5, D36, is probe6.
    EXPECT_NE(metadata.find("probe6=D36\n"), std::string::npos);
    EXPECT_NE(metadata.find("unitsize=1\n"), std::string::npos);
    uint64_t sample = 0;
    int chunks = 0;
    // Members run logic-1-1, logic-1-2 and so on until one is missing; bit s of each byte is slot
    // s.
    while (member("logic-1-" + std::to_string(chunks + 1), chunk)) {
        ++chunks;
        for (unsigned char word : chunk) {
            for (size_t s = 0; s < b.slots.size(); ++s)
                ASSERT_EQ((word >> s) & 1, cli_test::level_at(b.slots[s], sample) ? 1 : 0)
                    << "slot " << s << " sample " << sample;
            ++sample;
        }
    }
    zip_close(z);
    EXPECT_EQ(sample, samples);
    EXPECT_EQ(chunks, 20);
}

TEST_F(capture_files, svg_is_well_formed_with_the_trigger_at_its_sample) {
    struct window_case {
        uint64_t begin, end;
    };
    // The windows are the whole capture, one with the trigger a tenth of the way in, and one whose
    // last sample is the trigger.
    for (const auto& w : {window_case{0, samples}, window_case{19000, 29000}, window_case{15000, 20001}}) {
        svg_options o;
        o.begin = w.begin;
        o.end = w.end;
        // Slots 0, 1 and 5 are D0, D3 and D36, hence three channel groups and the ch36 id.
        o.slots = {0, 1, 5};
        write_svg(path("c.svg"), b.info, b.factory(), o);
        svg_doc d;
        ASSERT_TRUE(d.parse(read_file(path("c.svg")))) << w.begin;
        const auto* t = d.by_id("trigger");
        ASSERT_NE(t, nullptr);
        // The marker's x maps the trigger linearly into the plot: for 19000 to 29000 it sits 1000
        // / 10000, a tenth of plot_width, right of left.
        const double want = svg_layout::left + double(trigger - w.begin) * o.plot_width / double(w.end - w.begin);
        EXPECT_NEAR(std::stod(t->at("x1")), want, 0.01) << w.begin;
        EXPECT_EQ(d.count("g", "channel"), 3u);
        EXPECT_NE(d.by_id("ch36"), nullptr);
        EXPECT_NE(d.by_id("axis"), nullptr);
        // The 50-sample clock is denser than a pixel over the whole capture only.
        EXPECT_EQ(d.count("rect", "busy") > 0, w.end - w.begin == samples) << w.begin;
    }
    // A window that does not hold the trigger has no marker.
    svg_options o;
    o.begin = 30000;
    o.end = 40000;
    write_svg(path("c.svg"), b.info, b.factory(), o);
    svg_doc d;
    ASSERT_TRUE(d.parse(read_file(path("c.svg"))));
    EXPECT_EQ(d.by_id("trigger"), nullptr);
}

// The cases show the window starting a tenth of the span before the trigger (20000 gives 19000 to
// 29000), shifted to stay within 0 to 200000 at both ends (500 and 199990), starting at 0 without
// a trigger, and cut to the whole capture when the span is longer.
TEST_F(capture_files, svg_window_around_trigger_stays_inside_the_capture) {
    struct span_case {
        std::optional<uint64_t> trig;
        uint64_t span, begin, end;
    };
    for (const auto& c : {span_case{20000, 10000, 19000, 29000}, span_case{500, 10000, 0, 10000},
                          span_case{199990, 10000, 190000, 200000}, span_case{std::nullopt, 10000, 0, 10000},
                          span_case{20000, 500000, 0, samples}}) {
        b.info.trigger = c.trig;
        const auto o = svg_window_around_trigger(b.info, c.span);
        EXPECT_EQ(o.begin, c.begin);
        EXPECT_EQ(o.end, c.end);
    }
}

// Cut to 60000 samples with a reason, each text format says "short capture: " and the reason,
// while the sr metadata gets short and short reason lines and its data still decodes to the whole
// UART text.
TEST_F(capture_files, short_capture_is_marked_in_every_format_and_still_reads) {
    b.info.samples = 60000;
    b.info.short_reason = "aborted by the user";
    for (format f : {format::vcd, format::csv, format::dense_csv, format::transitions, format::sr, format::svg}) {
        const std::string p = path(std::string("s.") + format_name(f));
        write(f, p, b.info, b.factory());
        std::string marked;
        if (f == format::sr) {
            int err = 0;
            zip_t* z = zip_open(p.c_str(), ZIP_RDONLY, &err);
            ASSERT_NE(z, nullptr);
            zip_file_t* m = zip_fopen(z, "metadata", 0);
            char buf[4096];
            const auto n = zip_fread(m, buf, sizeof buf);
            // A failed read returns a negative count, which leaves marked empty.
            marked.assign(buf, static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
            zip_fclose(m);
            zip_close(z);
            EXPECT_NE(marked.find("short=1\nshort reason=aborted by the user\n"), std::string::npos) << marked;
            EXPECT_EQ(decode(p, "uart:rx=D3:baudrate=2500000:format=ascii", "uart=rx-data"), uart_chars());
        } else {
            marked = read_file(p);
            EXPECT_NE(marked.find("short capture: aborted by the user"), std::string::npos) << format_name(f);
        }
    }
    const std::string v = read_file(path("s.vcd"));
    EXPECT_TRUE(v.ends_with("\n#240000\n")) << "data ends at the last sample received (60000 of 4 ns)";
}

TEST_F(capture_files, a_file_that_cannot_be_written_is_reported_with_its_path) {
    for (format f : {format::vcd, format::csv, format::dense_csv, format::transitions, format::sr, format::svg}) {
        // missing-dir is never created, so each format's write must fail.
        const std::string p = path("missing-dir/x.") + format_name(f);
        try {
            write(f, p, b.info, b.factory());
            // Reached only if write returns; the catch below requires the path in the message.
            ADD_FAILURE() << format_name(f) << " wrote into a missing directory";
        } catch (const file_error& e) {
            EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
        }
    }
}

// A channel whose reads fail half-way (an API error while libzip pulls a
// chunk) ends the write with that very error, not with a generic zip failure.
TEST_F(capture_files, sr_reports_the_sources_own_failure) {
    // Yields an edge every 10 samples, low at t = 0, high at t = 10 and so on, and throws once t
    // passes 100000.
    struct failing : capture_file::edge_source {
        uint64_t t = 0;
        bool next(edge& e) override {
            if (t > 100000) throw std::runtime_error("channel read failed");
            e = {t, (t / 10) % 2 == 1};
            t += 10;
            return true;
        }
    };
    // Every slot gets a failing source, whatever arguments the factory is called with.
    auto open = [](size_t, uint64_t) { return std::make_unique<failing>(); };
    EXPECT_THROW(
        {
            try {
                // The catch checks that the message is the source's own, then rethrows so
                // EXPECT_THROW sees a runtime_error.
                write_sr(path("f.sr"), b.info, open, {.chunk_bytes = 4096});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "channel read failed");
                throw;
            }
        },
        std::runtime_error);
}

// Samples wider than a byte: libzip asks for byte counts that are no whole
// number of samples, so samples are split across its reads.
// Samples of several bytes, chunks that split them, and channel counts past
// one 64-bit word (three instruments of 54 channels make 162).
TEST_F(capture_files, sr_samples_of_several_bytes_hold_every_channel) {
    // Bytes a sample are (channels + 7) / 8: 11 gives 2, 64 gives 8, 65 gives 9, 108 gives 14, 162
    // gives 21.
    for (const size_t channels : {11u, 64u, 65u, 108u, 162u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        // Each case starts from the bench's seven slots and adds clocks X7, X8 and so on, numbered
        // from 47, so D3's UART stays slot 1 and still decodes.
        bench w;
        while (w.slots.size() < channels) {
            const auto k = w.slots.size();
            w.info.channels.push_back({static_cast<unsigned>(k + 40), "X" + std::to_string(k)});
            w.slots.push_back(cli_test::clock(6 + 2 * (k % 23), samples));
        }
        const std::string file = path("w" + std::to_string(channels) + ".sr");
        // 65537 is prime, so for none of these units is a chunk of that size a whole number of
        // samples.
        write_sr(file, w.info, w.factory(), {.chunk_bytes = 65537});
        const size_t unit = (channels + 7) / 8;
        int err = 0;
        zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
        ASSERT_NE(z, nullptr);
        uint64_t sample = 0;
        std::vector<uint8_t> data(65536);
        for (int k = 1;; ++k) {
            zip_file_t* f = zip_fopen(z, ("logic-1-" + std::to_string(k)).c_str(), 0);
            if (!f) break;
            std::string chunk;
            zip_int64_t n;
            while ((n = zip_fread(f, data.data(), data.size())) > 0)
                chunk.append(reinterpret_cast<char*>(data.data()), size_t(n));
            zip_fclose(f);
            // Each member must hold whole samples even though the requested chunk size would split
            // them.
            ASSERT_EQ(chunk.size() % unit, 0u) << unit << " bytes a sample";
            // Slot s is bit s % 8 of byte s / 8 within its sample, e.g. slot 161 is bit 1 of byte
            // 20.
            for (size_t i = 0; i < chunk.size(); i += unit, ++sample)
                for (size_t s = 0; s < channels; ++s)
                    ASSERT_EQ((uint8_t(chunk[i + s / 8]) >> (s % 8)) & 1,
                              cli_test::level_at(w.slots[s], sample) ? 1 : 0)
                        << "slot " << s << " @" << sample;
        }
        zip_close(z);
        EXPECT_EQ(sample, samples);
        EXPECT_EQ(decode(file, "uart:rx=D3:baudrate=2500000:format=ascii", "uart=rx-data"), uart_chars());
        const auto show = cli_test::run(std::string(SIGROK_CLI) + " -i '" + file + "' --show");
        EXPECT_NE(show.out.find("Channels: " + std::to_string(channels) + "\n"), std::string::npos) << show.out;
    }
}

// A capture where one channel holds nothing and one holds only a part of
// the axis: no format writes a level where a channel holds no sample.
class unheld_channels : public capture_files {
protected:
    static constexpr uint64_t length = 5000, held_from = 1000, held_to = 3000;
    capture_info info;
    std::vector<edges> slots{cli_test::clock(50, length), cli_test::clock(100, length), cli_test::clock(80, length)};

    unheld_channels() {
        info.sample_rate = rate;
        info.samples = length;
        info.trigger = 1500;
        // D0's {0, 0} holds nothing, D1 holds 1000 up to 3000 exclusive, and D2's {} counts as the
        // whole capture, as the checks below expect through held_span.
        info.channels = {{0, "D0", {0, 0}}, {1, "D1", {held_from, held_to}}, {2, "D2", {}}};
    }
    source_factory factory() const { return cli_test::factory_of(slots); }
    // What a slot reads at `sample`: '0', '1', or 'x' where it holds nothing.
    char expected(size_t slot, uint64_t sample) const {
        const sample_span h = info.held_span(slot);
        // Held spans are half-open: D1 reads 'x' at sample 3000.
        if (sample < h.begin || sample >= h.end) return 'x';
        return cli_test::level_at(slots[slot], sample) ? '1' : '0';
    }
    // Each slot's reading of every sample, from a list of (sample, slot, value)
    // changes ('x' for no level) applied in order.
    struct reading {
        uint64_t sample;
        size_t slot;
        char value;
    };
    void expect_samples(const std::vector<reading>& changes) const {
        // Slots start at '?', which never matches expected, so each slot needs a change at sample
        // 0; changes must come sorted by sample.
        std::vector<char> now(info.channels.size(), '?');
        size_t next = 0;
        for (uint64_t s = 0; s < length; ++s) {
            for (; next < changes.size() && changes[next].sample <= s; ++next)
                now[changes[next].slot] = changes[next].value;
            for (size_t slot = 0; slot < now.size(); ++slot)
                ASSERT_EQ(now[slot], expected(slot, s)) << "slot " << slot << " at sample " << s;
        }
    }
};

// The header must note each channel that does not hold every sample, and the changes must replay
// to 'x' exactly outside each held span.
TEST_F(unheld_channels, vcd_reads_x_where_a_channel_holds_nothing) {
    write_vcd(path("u.vcd"), info, factory());
    const std::string v = read_file(path("u.vcd"));
    EXPECT_NE(v.find("$comment D0 holds nothing"), std::string::npos) << v.substr(0, 800);
    EXPECT_NE(v.find("$comment D1 holds samples 1000 to 2999 only"), std::string::npos) << v.substr(0, 800);
    std::vector<reading> changes;
    uint64_t now = 0;
    std::istringstream lines(v.substr(v.find("$enddefinitions")));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#")) now = std::stoull(line.substr(1)) / 4;  // 4 ns a sample in 1 ns units
        // A value line is two characters, the level then the identifier, with A for slot 0.
        if (line.size() == 2 && std::string("01x").find(line[0]) != std::string::npos)
            changes.push_back({now, static_cast<size_t>(line[1] - 'A'), line[0]});
    }
    expect_samples(changes);
    // downsample=4 brings the 1 ns stamps back to one sample each, and sigrok must accept a file
    // with x levels.
    const auto show = cli_test::run(std::string(SIGROK_CLI) + " -I vcd:downsample=4 -i '" + path("u.vcd") + "' --show");
    EXPECT_EQ(show.status, 0) << show.out;
}

// Both CSV forms must leave a cell empty wherever its channel holds nothing and note D0 in a ';'
// line.
TEST_F(unheld_channels, csv_cells_are_empty_where_a_channel_holds_nothing) {
    for (const format f : {format::csv, format::dense_csv}) {
        SCOPED_TRACE(format_name(f));
        write(f, path("u.csv"), info, factory());
        const std::string text = read_file(path("u.csv"));
        EXPECT_NE(text.find("; D0 holds nothing"), std::string::npos) << text.substr(0, 600);
        std::vector<reading> changes;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(";") || line.starts_with("time")) continue;
            std::vector<std::string> cells;
            std::istringstream fields(line);
            for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
            if (line.ends_with(",")) cells.push_back("");  // getline drops a last empty cell
            // The time plus one cell for each of the three slots.
            ASSERT_EQ(cells.size(), 4u) << line;
            const auto sample = static_cast<uint64_t>(std::llround(std::stod(cells[0]) * rate));
            for (size_t slot = 0; slot < 3; ++slot) {
                const std::string& c = cells[slot + 1];
                ASSERT_TRUE(c.empty() || c == "0" || c == "1") << line;
                // Each row sets all three slots, so both dense and compact rows replay through
                // expect_samples.
                changes.push_back({sample, slot, c.empty() ? 'x' : c[0]});
            }
        }
        expect_samples(changes);
    }
}

TEST_F(unheld_channels, transitions_have_records_only_where_a_channel_holds_samples) {
    write_transitions(path("u.csv"), info, factory());
    const std::string text = read_file(path("u.csv"));
    EXPECT_NE(text.find("# D0 holds nothing"), std::string::npos) << text.substr(0, 600);
    EXPECT_NE(text.find("# D1 holds samples 1000 to 2999 only"), std::string::npos) << text.substr(0, 600);
    // Transitions mark only levels, so each slot is seeded 'x' at 0 and D1 again at held_to, where
    // its span ends; channel numbers 0 to 2 equal the slots here.
    std::vector<reading> changes{{0, 0, 'x'}, {0, 1, 'x'}, {0, 2, 'x'}, {held_to, 1, 'x'}};
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        unsigned ch, level;
        unsigned long long sample;
        double time;
        // The header and '#' lines fail the four-field scan and are skipped.
        if (std::sscanf(line.c_str(), "%u,%llu,%lf,%u", &ch, &sample, &time, &level) != 4) continue;
        ASSERT_NE(ch, 0u) << "a record of the channel that holds nothing: " << line;
        if (ch == 1) {
            ASSERT_TRUE(sample >= held_from && sample < held_to) << line;
        }
        changes.push_back({sample, ch, level ? '1' : '0'});
    }
    // stable_sort keeps the seeded 'x' entries ahead of records at the same sample, so a record at
    // sample 0 overrides them.
    std::stable_sort(changes.begin(), changes.end(), [](auto& a, auto& b) { return a.sample < b.sample; });
    expect_samples(changes);
}

// Absent blocks must cover exactly where a channel holds nothing, and each trace path only its
// held span.
TEST_F(unheld_channels, svg_draws_no_trace_where_a_channel_holds_nothing) {
    svg_options o;
    o.begin = 0;
    o.end = length;
    write_svg(path("u.svg"), info, factory(), o);
    svg_doc d;
    ASSERT_TRUE(d.parse(read_file(path("u.svg"))));
    // Per channel group: its absent blocks' x spans and its trace's first and last x.
    std::map<std::string, std::vector<std::pair<double, double>>> absent;
    std::map<std::string, std::pair<double, double>> trace;
    std::string group;
    // Elements come in document order, so each rect or path belongs to the last g with an id.
    for (const auto& [name, a] : d.elements) {
        if (name == "g" && a.count("id")) {
            group = a.at("id");
        } else if (name == "rect" && a.count("class") && a.at("class") == "absent") {
            absent[group].push_back({std::stod(a.at("x")), std::stod(a.at("x")) + std::stod(a.at("width"))});
        } else if (name == "path") {
            const std::string& p = a.at("d");
            // The first x is the number after the path's first letter, the last x the number after
            // its last 'H'.
            trace[group] = {std::stod(p.substr(1)), std::stod(p.substr(p.rfind('H') + 1))};
        }
    }
    auto x_of = [&](uint64_t s) { return svg_layout::left + double(s) * o.plot_width / double(length); };
    const double left = x_of(0), right = x_of(length);
    using spans = std::vector<std::pair<double, double>>;
    // D0 is one absent block over the whole plot; D1 has one before sample 1000 and one from 3000;
    // D2 has none.
    EXPECT_EQ(absent["ch0"], (spans{{left, right}}));
    EXPECT_EQ(trace.count("ch0"), 0u) << "no trace for a channel that holds nothing";
    ASSERT_EQ(absent["ch1"].size(), 2u);
    EXPECT_NEAR(absent["ch1"][0].second, x_of(held_from), 0.01);
    EXPECT_NEAR(absent["ch1"][1].first, x_of(held_to), 0.01);
    EXPECT_NEAR(trace["ch1"].first, x_of(held_from), 0.01);
    EXPECT_NEAR(trace["ch1"].second, x_of(held_to), 0.01);
    EXPECT_TRUE(absent["ch2"].empty());
    EXPECT_NEAR(trace["ch2"].first, left, 0.01);
    EXPECT_NEAR(trace["ch2"].second, right, 0.01);
    EXPECT_NE(d.text.find("no data"), std::string::npos);
}

// A sigrok session cannot say "unknown": it leaves out the channel that holds
// nothing and keeps only the samples every other channel holds.
TEST_F(unheld_channels, sr_keeps_the_channels_that_hold_samples_over_their_common_span) {
    write_sr(path("u.sr"), info, factory(), {.chunk_bytes = 1000});
    const sr_extent e = sr_extent_of(info);
    EXPECT_EQ(e.slots, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(e.left_out, (std::vector<size_t>{0}));
    int err = 0;
    zip_t* z = zip_open(path("u.sr").c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    auto member = [&](const std::string& name, std::string& out) {
        zip_file_t* f = zip_fopen(z, name.c_str(), 0);
        if (!f) return false;
        char buf[4096];
        zip_int64_t n;
        out.clear();
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        zip_fclose(f);
        return true;
    };
    std::string metadata, chunk;
    ASSERT_TRUE(member("metadata", metadata));
    // D0 holds nothing and is left out; D1 and D2 share samples 1000 to 2999, so 2000 samples from
    // 1000, with the trigger at 1500 - 1000 = 500.
    for (const char* line : {"total probes=2\n", "probe1=D1\nprobe2=D2\n", "samples=2000\n", "first sample=1000\n",
                             "trigger sample=500\n", "left out=D0\n"})
        EXPECT_NE(metadata.find(line), std::string::npos) << line << " in\n" << metadata;
    uint64_t sample = held_from;
    // The kept slots 1 and 2 are bits 0 and 1 of each byte, and counting starts at the common
    // span's first sample, 1000.
    for (int k = 1; member("logic-1-" + std::to_string(k), chunk); ++k)
        for (unsigned char word : chunk) {
            for (size_t bit = 0; bit < 2; ++bit)
                ASSERT_EQ((word >> bit) & 1, expected(bit + 1, sample) == '1' ? 1 : 0) << sample;
            ++sample;
        }
    zip_close(z);
    EXPECT_EQ(sample, held_to);
    const auto show = cli_test::run(std::string(SIGROK_CLI) + " -i '" + path("u.sr") + "' --show");
    EXPECT_NE(show.out.find("Channels: 2\n"), std::string::npos) << show.out;
}

TEST_F(unheld_channels, no_sr_is_written_when_no_channel_holds_a_sample) {
    struct case_ {
        std::vector<sample_span> held;
        const char* says;
    };
    // With nothing held anywhere the message names the run D0 to D2; with D0 empty, D1 at 0 to 100
    // and D2 from 200, no sample is held by every holding channel.
    for (const auto& c : {case_{{{0, 0}, {0, 0}, {0, 0}}, "no channel holds a sample (D0\u2013D2)"},
                          case_{{{0, 0}, {0, 100}, {200, length}}, "hold no sample in common"}}) {
        for (size_t i = 0; i < 3; ++i) info.channels[i].held = c.held[i];
        try {
            write_sr(path("n.sr"), info, factory());
            ADD_FAILURE() << "written: " << c.says;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        // A refused write leaves no file behind.
        EXPECT_FALSE(std::filesystem::exists(path("n.sr")));
    }
}

TEST(capture_file_names, runs_of_channels_are_compressed_and_spans_named) {
    capture_info info;
    info.samples = 1000;
    // Channel numbers equal positions here, and each channel starts with {0, 0}, holding nothing.
    for (unsigned c = 0; c < 54; ++c) info.channels.push_back({c, "D" + std::to_string(c), {0, 0}});
    // {} makes D18 to D35 hold the whole capture, which splits the channels holding nothing into
    // the runs D0 to D17 and D36 to D53.
    for (unsigned c = 18; c < 36; ++c) info.channels[c].held = {};
    info.channels[20].name = "rx";
    // The span 100 to 5000 reaches past the 1000 samples, so the note ends it at 999.
    info.channels.push_back({54, "B_D0", {100, 5000}});
    info.channels.push_back({55, "B_D1", {100, 5000}});
    EXPECT_EQ(held_notes(info), (std::vector<std::string>{"D0\u2013D17, D36\u2013D53 hold nothing",
                                                          "B_D0, B_D1 hold samples 100 to 999 only"}));
    // The run 21 to 23 collapses to D21 to D23, while the pair D17, D18 stays listed one by one
    // and the renamed channel appears as rx.
    EXPECT_EQ(slot_names(info, {17, 18, 20, 21, 22, 23}), "D17, D18, rx, D21\u2013D23");
}

TEST(capture_file_format, names_and_extensions) {
    // Extensions and names match in any case, as .VCD and CSV-dense show.
    EXPECT_EQ(format_from_path("a/b.VCD"), format::vcd);
    EXPECT_EQ(format_from_path("x.sr"), format::sr);
    EXPECT_EQ(format_from_path("x.csv"), format::csv);
    EXPECT_EQ(format_from_name("svg"), format::svg);
    EXPECT_EQ(format_from_name("CSV-dense"), format::dense_csv);
    EXPECT_EQ(format_from_name("transitions"), format::transitions);
    EXPECT_EQ(format_from_path("x.transitions"), std::nullopt) << "the CSV forms other than csv need -O";
    EXPECT_EQ(format_from_path("capture"), std::nullopt);
    EXPECT_EQ(format_from_name("wav"), std::nullopt);
}

}  // namespace

namespace {

// Time stamps in seconds, exact to the picosecond: the CSV forms' time column.
TEST(capture_file_time, seconds_are_exact_decimals_to_the_picosecond) {
    struct time_case {
        uint64_t sample, rate;
        const char* text;
    };
    // Digits stop at the picosecond, cut rather than rounded, with trailing zeros dropped: 1 /
    // 4294967295 s is 2.328 * 10^-10, written 0.000000000232, and 250000001 / 250000000 is
    // 1.000000004.
    for (const auto& c : {time_case{0, 250000000, "0"}, time_case{20000, 250000000, "0.00008"},
                          time_case{250000001, 250000000, "1.000000004"}, time_case{1, 3000000, "0.000000333333"},
                          time_case{3000001, 3000000, "1.000000333333"}, time_case{7, 7, "1"},
                          time_case{1, 4294967295, "0.000000000232"}, time_case{123456789, 1, "123456789"}}) {
        seconds_formatter format(c.rate);
        // The formatter built for a rate and seconds_text must give the same text.
        EXPECT_EQ(format(c.sample), c.text) << c.sample << " at " << c.rate;
        EXPECT_EQ(seconds_text(c.sample, c.rate), c.text);
    }
}

}  // namespace
