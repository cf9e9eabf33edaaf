// CSV with one column per channel: a time column, then the channels' levels.
// The compact form has a row where something changes, the dense form a row
// per sample (what sigrok's CSV input reads: each row is one sample).
#include <string>

#include "check.h"
#include "output_file.h"
#include "time_text.h"
#include "writers.h"

namespace capture_file {

namespace {

std::string one_line(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

// A column caption: a comma or a quote would split or open a field.
std::string caption(const std::string& name) {
    std::string c = name.empty() ? "_" : name;
    for (char& ch : c)
        if (ch == ',' || ch == '"' || ch == ';' || ch == '\n' || ch == '\r') ch = '_';
    return c;
}

// The levels of every slot as "1,0,...": slot i's digit at offset 2 i.
class level_row {
public:
    explicit level_row(const std::vector<uint8_t>& levels) : text_(levels.size() * 2 - 1, ',') {
        for (size_t i = 0; i < levels.size(); ++i) set(i, levels[i] != 0);
    }
    void set(size_t slot, bool level) { text_[slot * 2] = level ? '1' : '0'; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Comment lines (";", sigrok's comment leader) and the caption row.
void write_head(output_file& out, const capture_info& info, const sample_window& w, const char* rows) {
    out << "; orvel capture" << (info.device.empty() ? "" : ": " + one_line(info.device)) << '\n';
    out << "; samplerate " << info.sample_rate << " Hz, samples " << info.samples;
    if (info.trigger) out << ", trigger at sample " << *info.trigger;
    out << '\n';
    if (info.is_short()) out << "; short capture: " << one_line(info.short_reason) << '\n';
    out << "; samples " << w.begin << " to " << (w.end - 1) << ", " << rows << "; time in seconds from sample 0\n";
    out << "time";
    for (const auto& c : info.channels) out << ',' << caption(c.name);
    out << '\n';
}

void write_row(output_file& out, uint64_t sample, seconds_formatter& seconds, const level_row& row) {
    out << seconds(sample) << ',' << row.text() << '\n';
}

}  // namespace

sample_window resolve_window(const capture_info& info, const sample_window& asked) {
    const sample_window w{asked.begin, asked.end == 0 ? info.samples : std::min(asked.end, info.samples)};
    if (w.begin >= w.end)
        throw std::invalid_argument("the window from sample " + std::to_string(asked.begin) +
                                    " holds no sample of the capture's " + std::to_string(info.samples));
    return w;
}

void write_csv(const std::filesystem::path& path, const capture_info& info, const source_factory& open,
               const sample_window& window) {
    check_info(info);
    const sample_window w = resolve_window(info, window);
    output_file out(path);
    write_head(out, info, w, "a row at the first and the last and wherever a channel changes");
    timeline t(open, info.channels.size(), w.begin, w.end);
    level_row row(t.initial_levels());
    seconds_formatter seconds(info.sample_rate);
    write_row(out, w.begin, seconds, row);
    uint64_t sample = w.begin, last = w.begin;
    std::vector<change> changes;
    while (t.next(sample, changes)) {
        for (const change& c : changes) row.set(c.slot, c.level);
        write_row(out, sample, seconds, row);
        last = sample;
    }
    if (last != w.end - 1) write_row(out, w.end - 1, seconds, row);
    out.close();
}

void write_dense_csv(const std::filesystem::path& path, const capture_info& info, const source_factory& open,
                     const sample_window& window) {
    check_info(info);
    const sample_window w = resolve_window(info, window);
    output_file out(path);
    write_head(out, info, w, "one row per sample");
    timeline t(open, info.channels.size(), w.begin, w.end);
    level_row row(t.initial_levels());
    seconds_formatter seconds(info.sample_rate);
    uint64_t next_change = 0;
    std::vector<change> changes;
    bool more = t.next(next_change, changes);
    for (uint64_t s = w.begin; s < w.end; ++s) {
        if (more && next_change == s) {
            for (const change& c : changes) row.set(c.slot, c.level);
            more = t.next(next_change, changes);
        }
        write_row(out, s, seconds, row);
    }
    out.close();
}

}  // namespace capture_file
