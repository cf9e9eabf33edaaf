// VCD: a header naming every channel, the levels at #0 in a $dumpvars block,
// then one time stamp per instant at which channels change.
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
    const vcd_timebase tb = vcd_timebase_for(info.sample_rate);
    const size_t n = info.channels.size();
    std::vector<std::string> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = vcd_id(i);

    output_file out(path);
    out << "$version orvel $end\n";
    out << "$comment " << vcd_comment_text(info.device.empty() ? "" : info.device + ", ")
        << std::to_string(info.channels.size()) << " channels, " << info.samples << " samples at "
        << rate_text(info.sample_rate) << " $end\n";
    if (info.trigger)
        out << "$comment trigger at sample " << *info.trigger << " (" << seconds_text(*info.trigger, info.sample_rate)
            << " s) $end\n";
    if (info.is_short())
        out << "$comment short capture: " << vcd_comment_text(info.short_reason) << "; data ends at sample "
            << info.samples << " $end\n";
    if (!tb.exact)
        out << "$comment time unit: one sample period (" << info.sample_rate << " Hz), rounded to " << tb.unit
            << " $end\n";
    out << "$timescale " << tb.unit << " $end\n";
    out << "$scope module orvel $end\n";
    for (size_t i = 0; i < n; ++i)
        out << "$var wire 1 " << ids[i] << ' ' << vcd_word(info.channels[i].name) << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n";

    timeline t(open, n, 0, info.samples);
    out << "#0\n$dumpvars\n";
    for (size_t i = 0; i < n; ++i) out << (t.initial_levels()[i] ? '1' : '0') << ids[i] << '\n';
    out << "$end\n";

    // Each slot's two value-change lines, "0<id>\n" and "1<id>\n", made once.
    std::vector<std::string> lines(2 * n);
    for (size_t i = 0; i < n; ++i) {
        lines[2 * i] = '0' + ids[i] + '\n';
        lines[2 * i + 1] = '1' + ids[i] + '\n';
    }
    uint64_t sample = 0;
    std::vector<change> changes;
    changes.reserve(n);
    while (t.next(sample, changes)) {
        out << '#' << sample << '\n';
        for (const change& c : changes) out << lines[2 * c.slot + (c.level ? 1 : 0)];
    }
    out << '#' << info.samples << '\n';
    out.close();
}

}  // namespace capture_file
