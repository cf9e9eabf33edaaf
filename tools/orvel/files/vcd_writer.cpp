// VCD: a header naming every channel, the levels at #0 in a $dumpvars block,
// then one time stamp per instant at which channels change. Where a channel
// holds no sample its value is x.
#include <string>

#include "check.h"
#include "output_file.h"
#include "time_text.h"
#include "writers.h"

namespace capture_file {

namespace {

// Identifier code of slot i: base 52 over the letters. The standard allows
// any printable character, but sigrok's reader mistakes some (a quote, for
// one) and letters read well everywhere.
std::string vcd_id(size_t i) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string id;
    do {
        id += letters[i % 52];
        i /= 52;
    } while (i-- > 0);
    return id;
}

// VCD words end at white space and comments at "$end".
std::string vcd_word(const std::string& s) {
    std::string w = s.empty() ? "_" : s;
    for (char& c : w)
        if (c <= ' ' || c == '$' || c > '~') c = '_';
    return w;
}
std::string vcd_comment_text(const std::string& s) {
    std::string w = s;
    for (char& c : w)
        if (c == '$' || c == '\n' || c == '\r') c = ' ';
    return w;
}

}  // namespace

void write_vcd(const std::filesystem::path& path, const capture_info& info, const source_factory& open) {
    check_info(info);
    const uint64_t rate = info.sample_rate;
    const vcd_timebase tb = vcd_timebase_for(rate);
    const size_t n = info.channels.size();
    std::vector<std::string> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = vcd_id(i);

    output_file out(path);
    out << "$version orvel $end\n";
    out << "$comment " << vcd_comment_text(info.device.empty() ? "" : info.device + ", ")
        << std::to_string(info.channels.size()) << " channels, " << info.samples << " samples at " << rate_text(rate)
        << " $end\n";
    if (info.trigger)
        out << "$comment trigger at sample " << *info.trigger << " (" << seconds_text(*info.trigger, rate)
            << " s) $end\n";
    if (info.is_short())
        out << "$comment short capture: " << vcd_comment_text(info.short_reason) << "; data ends at sample "
            << info.samples << " $end\n";
    for (const std::string& note : held_notes(info))
        out << "$comment " << vcd_comment_text(note) << " (x where a channel holds no sample) $end\n";
    // Readers that take a sample per time unit need the period in units.
    const std::string sigrok =
        "; sigrok-cli -I vcd:downsample=" + std::to_string(tb.downsample) + " reads it at the capture's rate";
    if (!tb.exact())
        out << "$comment time unit " << tb.unit << ": time stamps are the sample times at " << rate
            << " Hz rounded to the nearest " << tb.unit << ", within 0.05 % of a sample period (about " << tb.downsample
            << " units)" << sigrok << " within 0.1 % (a .sr file keeps the rate exactly) $end\n";
    else if (tb.per_sample != 1)
        out << "$comment time unit " << tb.unit << ": a sample period is " << tb.per_sample << " units" << sigrok
            << " $end\n";
    out << "$timescale " << tb.unit << " $end\n";
    out << "$scope module orvel $end\n";
    for (size_t i = 0; i < n; ++i)
        out << "$var wire 1 " << ids[i] << ' ' << vcd_word(info.channels[i].name) << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n";

    // Each slot's value-change lines, "0<id>\n", "1<id>\n" and "x<id>\n"
    // (no sample held), made once.
    static constexpr char values[] = {'0', '1', 'x'};
    std::vector<std::string> lines(3 * n);
    for (size_t i = 0; i < n; ++i)
        for (uint8_t v = 0; v < 3; ++v) lines[3 * i + v] = values[v] + ids[i] + '\n';

    timeline t(open, n, 0, info.samples, info.held_spans());
    out << "#0\n$dumpvars\n";
    for (size_t i = 0; i < n; ++i) out << lines[3 * i + t.initial_levels()[i]];
    out << "$end\n";

    uint64_t sample = 0;
    std::vector<change> changes;
    changes.reserve(n);
    while (t.next(sample, changes)) {
        out << '#' << tb.time_of(sample, rate) << '\n';
        for (const change& c : changes) out << lines[3 * c.slot + c.level];
    }
    out << '#' << tb.time_of(info.samples, rate) << '\n';
    out.close();
}

}  // namespace capture_file
