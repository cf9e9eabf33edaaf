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

// A column caption: a comma or a quote would split or open a field.
std::string caption(const std::string& name) {
    std::string c = name.empty() ? "_" : name;
    for (char& ch : c)
        if (ch == ',' || ch == '"' || ch == ';' || ch == '\n' || ch == '\r') ch = '_';
    return c;
}

// The levels of every slot as "1,0,...": slot i's digit at offset 2 i. A slot
// whose channel holds no sample there has an empty cell ("1,,0").
class level_row {
public:
    explicit level_row(const std::vector<uint8_t>& levels) : text_(levels.size() * 2 - 1, ',') {
        for (size_t i = 0; i < levels.size(); ++i) {
            text_[i * 2] = '0';
            set(i, levels[i]);
        }
    }
    void set(size_t slot, uint8_t level) {
        char& c = text_[slot * 2];
        if (c == 'x') --unheld_;
        if (level == unheld) ++unheld_;
        c = "01x"[level];
    }
    const std::string& text() {
        if (unheld_ == 0) return text_;
        cells_.clear();
        for (char c : text_)
            if (c != 'x') cells_ += c;
        return cells_;
    }

private:
    std::string text_;   // 'x' marks an empty cell
    size_t unheld_ = 0;  // slots whose cell is empty
    std::string cells_;  // text_ without its marks
};

// What both forms share: the file with its head, the channels merged over
// the window, the current levels. Members in this order: each is made from
// the ones before it.
class column_csv {
public:
    column_csv(const std::filesystem::path& path, const capture_info& info, const source_factory& open,
               const sample_window& window, const char* rows)
        : window_(checked_window(info, window)),
          out_(path),
          merged_(open, info.channels.size(), window_.begin, window_.end, info.held_spans()),
          row_(merged_.initial_levels()),
          seconds_(info.sample_rate) {
        write_head(info, rows);
    }
    const sample_window& window() const { return window_; }
    timeline& merged() { return merged_; }
    void apply(const std::vector<change>& changes) {
        for (const change& c : changes) row_.set(c.slot, c.level);
    }
    void write_row(uint64_t sample) { out_ << seconds_(sample) << ',' << row_.text() << '\n'; }
    void close() { out_.close(); }

private:
    static sample_window checked_window(const capture_info& info, const sample_window& window) {
        check_info(info);
        return resolve_window(info, window);
    }
    // Comment lines (";", sigrok's comment leader) and the caption row.
    void write_head(const capture_info& info, const char* rows) {
        out_ << "; orvel capture" << (info.device.empty() ? "" : ": " + one_line(info.device)) << '\n';
        out_ << "; samplerate " << info.sample_rate << " Hz, samples " << info.samples;
        if (info.trigger) out_ << ", trigger at sample " << *info.trigger;
        out_ << '\n';
        if (info.is_short()) out_ << "; short capture: " << one_line(info.short_reason) << '\n';
        for (const std::string& note : held_notes(info))
            out_ << "; " << one_line(note) << " (an empty cell where a channel holds no sample)\n";
        out_ << "; samples " << window_.begin << " to " << (window_.end - 1) << ", " << rows
             << "; time in seconds from sample 0\n";
        out_ << "time";
        for (const auto& c : info.channels) out_ << ',' << caption(c.name);
        out_ << '\n';
    }

    sample_window window_;
    output_file out_;
    timeline merged_;
    level_row row_;
    seconds_formatter seconds_;
};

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
    column_csv csv(path, info, open, window, "a row at the first and the last and wherever a channel changes");
    const sample_window& w = csv.window();
    csv.write_row(w.begin);
    uint64_t sample = w.begin, last = w.begin;
    std::vector<change> changes;
    while (csv.merged().next(sample, changes)) {
        csv.apply(changes);
        csv.write_row(sample);
        last = sample;
    }
    if (last != w.end - 1) csv.write_row(w.end - 1);
    csv.close();
}

void write_dense_csv(const std::filesystem::path& path, const capture_info& info, const source_factory& open,
                     const sample_window& window) {
    column_csv csv(path, info, open, window, "one row per sample");
    const sample_window& w = csv.window();
    uint64_t next_change = 0;
    std::vector<change> changes;
    bool more = csv.merged().next(next_change, changes);
    for (uint64_t s = w.begin; s < w.end; ++s) {
        if (more && next_change == s) {
            csv.apply(changes);
            more = csv.merged().next(next_change, changes);
        }
        csv.write_row(s);
    }
    csv.close();
}

}  // namespace capture_file
