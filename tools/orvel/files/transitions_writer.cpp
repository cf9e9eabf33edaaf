// The transition list (CSV, one row per change): every channel's level at
// sample 0, then each change in time order. A channel has records only
// where it holds samples: its first where its held span begins, none where
// it ends (the comment lines say which channels hold what).
#include <string>

#include "check.h"
#include "output_file.h"
#include "time_text.h"
#include "writers.h"

namespace capture_file {

void write_transitions(const std::filesystem::path& path, const capture_info& info, const source_factory& open) {
    check_info(info);
    const size_t n = info.channels.size();
    std::vector<std::string> numbers(n);
    for (size_t i = 0; i < n; ++i) numbers[i] = std::to_string(info.channels[i].number);

    output_file out(path);
    out << "# orvel capture" << (info.device.empty() ? "" : ": " + one_line(info.device)) << '\n';
    out << "# samplerate " << info.sample_rate << " Hz, samples " << info.samples;
    if (info.trigger) out << ", trigger at sample " << *info.trigger;
    out << '\n';
    if (info.is_short()) out << "# short capture: " << one_line(info.short_reason) << '\n';
    for (const std::string& note : held_notes(info))
        out << "# " << one_line(note) << " (no record where a channel holds no sample)\n";
    out << "channel,sample,time,level\n";

    timeline t(open, n, 0, info.samples, info.held_spans());
    seconds_formatter seconds(info.sample_rate);
    for (size_t i = 0; i < n; ++i)
        if (t.initial_levels()[i] != unheld)
            out << numbers[i] << ",0,0," << (t.initial_levels()[i] ? '1' : '0') << '\n';
    uint64_t sample = 0;
    std::vector<change> changes;
    while (t.next(sample, changes)) {
        const std::string_view time = seconds(sample);
        for (const change& c : changes)
            if (c.level != unheld)
                out << numbers[c.slot] << ',' << sample << ',' << time << ',' << (c.level ? '1' : '0') << '\n';
    }
    out.close();
}

}  // namespace capture_file
