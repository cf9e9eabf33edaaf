// The files of a capture: formats, CSV window, and the writing loop.
#include "capture_output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>

#include "api_source.h"
#include "values.h"

namespace orvel_cli {

// Checks every -o path before any instrument work: at least one path is given, -O names a known
// format and comes with a single path whose name it must fit, and no path repeats (per
// check_distinct_outputs); each path then gets the forced format or the one its name implies.
std::vector<output_target> output_targets(const capture_options& o) {
    if (o.outputs.empty()) throw std::invalid_argument("give at least one output file with -o");
    std::optional<capture_file::format> forced;
    if (o.format) {
        forced = capture_file::format_from_name(*o.format);
        if (!forced)
            throw std::invalid_argument("unknown output format \"" + *o.format +
                                        "\" (vcd, csv, csv-dense, transitions, sr, svg)");
        if (o.outputs.size() > 1) throw std::invalid_argument("-O applies to a single -o file");
        check_format_fits_name(o.outputs.front(), *forced);
    }
    check_distinct_outputs(o.outputs);
    std::vector<output_target> targets;
    for (const auto& p : o.outputs) {
        // Standard output ("-") takes VCD unless -O says otherwise.
        const auto f = forced ? forced : p == "-" ? capture_file::format::vcd : capture_file::format_from_path(p);
        // format_from_path found nothing, so the extension is unknown and no -O was given to
        // settle it.
        if (!f)
            throw std::invalid_argument("cannot tell the format of \"" + p +
                                        "\": use the extension .vcd, .csv, .sr or .svg, or -O");
        targets.push_back({p, *f});
    }
    return targets;
}

namespace {
bool is_csv(capture_file::format f) { return f == capture_file::format::csv || f == capture_file::format::dense_csv; }

}  // namespace

// Joins up to two parts with ", and ": the empty channels named by slot_names, then the sample
// ranges outside the window every written channel holds; with 1000 samples and a window of 100 to
// 900 the text is "samples 0 to 99 and 900 to 999, which not every channel written holds" followed
// by the sigrok note.
std::string sr_left_out(const capture_file::capture_info& info) {
    const capture_file::sr_extent e = capture_file::sr_extent_of(info);
    std::vector<std::string> parts;
    if (!e.left_out.empty())
        parts.push_back(capture_file::slot_names(info, e.left_out) +
                        (e.left_out.size() == 1 ? ", which holds nothing" : ", which hold nothing"));
    std::string samples;
    auto range = [&samples](uint64_t first, uint64_t last) {
        samples += (samples.empty() ? "samples " : " and ") + std::to_string(first) + " to " + std::to_string(last);
    };
    // The window's end is exclusive, so the leading gap ends at begin - 1 and the trailing one
    // starts at end; an empty window adds no range.
    if (!e.window.empty() && e.window.begin > 0) range(0, e.window.begin - 1);
    if (!e.window.empty() && e.window.end < info.samples) range(e.window.end, info.samples - 1);
    if (!samples.empty()) parts.push_back(samples + ", which not every channel written holds");
    if (parts.empty()) return {};
    std::string text = parts.front();
    if (parts.size() > 1) text += ", and " + parts.back();
    return text + " (a sigrok session cannot show a level that was not captured)";
}

// A sample_window end of 0 means no end, so the rows counted run to the capture depth; with a
// depth of 1,000,000, --from at sample 200,000 and no --to, rows is 800,000, and a --to past the
// depth is cut back to it.
capture_file::sample_window csv_window(const capture_options& o, const capture_request& r,
                                       const std::vector<output_target>& targets) {
    capture_file::sample_window w;
    if (o.from) w.begin = parse_position(*o.from, r.rate);
    if (o.to) w.end = parse_position(*o.to, r.rate);
    const bool any_csv = std::any_of(targets.begin(), targets.end(), [](const auto& t) { return is_csv(t.format); });
    if ((o.from || o.to) && !any_csv)
        throw std::invalid_argument("--from and --to choose the samples of CSV outputs, and none is asked for");
    // Refused here because an end of 0 would otherwise read as no end at all.
    if (o.to && w.end == 0) throw std::invalid_argument("--to " + *o.to + " leaves no sample");
    if (w.end != 0 && w.begin >= w.end)
        throw std::invalid_argument("--from " + *o.from + " is not before --to " + *o.to);
    if (w.begin >= r.depth)
        throw std::invalid_argument("--from " + *o.from + " lies beyond the " + std::to_string(r.depth) +
                                    " samples of the capture");
    const uint64_t rows = (w.end == 0 ? r.depth : std::min(w.end, r.depth)) - w.begin;
    const bool dense = std::any_of(targets.begin(), targets.end(),
                                   [](const auto& t) { return t.format == capture_file::format::dense_csv; });
    // The row limit applies only when some target is csv-dense; plain csv is not checked here.
    if (dense && rows > max_dense_csv_rows)
        throw std::invalid_argument("csv-dense writes a row per sample: " + std::to_string(rows) +
                                    " samples are more than " + std::to_string(max_dense_csv_rows) +
                                    "; choose fewer with --from and --to, or use csv");
    return w;
}

std::string mega(double v) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", v / 1e6);
    return t;
}

// Decimal units of 1000; the 999.95 threshold moves a value that %.1f would print as 1000.0 up a
// unit, so 999,960 bytes reads "1.0 MB" rather than "1000.0 kB"; sizes beyond the units stay in
// TB.
std::string size_text(uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* units[] = {"kB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1000;
    std::size_t u = 0;
    while (v >= 999.95 && u + 1 < std::size(units)) {
        v /= 1000;
        ++u;
    }
    char t[32];
    std::snprintf(t, sizeof t, "%.1f %s", v, units[u]);
    return t;
}

// The rate must stay within the uint32_t range because make_settings casts it to uint32_t; the
// depth follows from --samples or --time at that rate, and the two triggers are checked together
// once both are parsed.
capture_request request_of(const capture_options& o) {
    capture_request r;
    r.rate = parse_rate(o.rate);
    if (r.rate > std::numeric_limits<uint32_t>::max()) throw std::invalid_argument("sample rate too high: " + o.rate);
    r.depth = capture_depth(o.samples ? std::optional(parse_count(*o.samples)) : std::nullopt,
                            o.time ? std::optional(parse_duration(*o.time)) : std::nullopt, r.rate);
    if (o.trigger) r.trigger_a = parse_trigger(*o.trigger);
    if (o.trigger_b) r.trigger_b = parse_trigger(*o.trigger_b);
    check_triggers(r.trigger_a, r.trigger_b);
    r.threshold_mv = parse_millivolts(o.threshold);
    r.vcc_mv = parse_supply_millivolts(o.vcc);
    return r;
}

uint64_t svg_span_of(const capture_options& o, uint64_t rate) {
    if (!o.svg_span) return 0;
    // Seconds times rate, truncated: 1 µs at 250 MHz gives 250 samples, and anything under one
    // sample period gives 0, which is refused.
    const auto span = static_cast<uint64_t>(parse_duration(*o.svg_span) * static_cast<double>(rate));
    if (span == 0) throw std::invalid_argument("--svg-span is shorter than one sample");
    return span;
}

capture_file::svg_options svg_window(const capture_file::capture_info& info, uint64_t span) {
    const uint64_t total = info.samples;
    return capture_file::svg_window_around_trigger(
        info, span ? span : std::clamp<uint64_t>(total / 100, std::min<uint64_t>(total, 2000), total));
}

// Each listed channel maps to its position in `picks`, in the order listed; without --svg-channels
// the list stays empty.
std::vector<size_t> svg_slots_of(const capture_options& o, const std::vector<channel_pick>& picks,
                                 unsigned channel_count) {
    std::vector<size_t> slots;
    if (!o.svg_channels) return slots;
    for (const auto& p : parse_channels(*o.svg_channels, channel_count)) {
        const auto it = std::find_if(picks.begin(), picks.end(), [&](const auto& c) { return c.number == p.number; });
        if (it == picks.end())
            throw std::invalid_argument("--svg-channels: channel " + std::to_string(p.number) + " is not captured");
        slots.push_back(static_cast<size_t>(it - picks.begin()));
    }
    return slots;
}

// Each path gets its prepared_output in the order of `targets`, so write_outputs can pair them by
// index; a .sr target that prepared_output would write in place is refused.
std::vector<std::unique_ptr<prepared_output>> prepare_outputs(const std::vector<output_target>& targets) {
    std::vector<std::unique_ptr<prepared_output>> outputs;
    for (const auto& t : targets) {
        outputs.push_back(std::make_unique<prepared_output>(t.path));
        if (outputs.back()->in_place() && t.format == capture_file::format::sr)
            throw std::invalid_argument("a sigrok session (.sr) needs a regular file, not " + t.path);
    }
    return outputs;
}

// interrupt_guard is checked before each file, so no further file is started after an
// interruption; each file's size is read from its write path before commit, and the file is
// committed before its line is printed.
written write_outputs(const std::vector<output_target>& targets, std::vector<std::unique_ptr<prepared_output>>& outputs,
                      const capture_file::capture_info& info, const capture_file::source_factory& open,
                      const capture_file::svg_options& svg, const capture_file::sample_window& window,
                      progress_line& line) {
    using clock_type = std::chrono::steady_clock;
    written w;
    for (std::size_t i = 0; i < targets.size() && !interrupt_guard::requested(); ++i) {
        const auto& t = targets[i];
        prepared_output& out = *outputs[i];
        line.show("writing " + t.path + "...");
        try {
            const auto started = clock_type::now();
            capture_file::write(t.format, out.write_path(), info, open, svg, window);
            const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
            std::error_code ec;
            const bool in_place = out.in_place();
            const auto bytes = in_place ? 0 : std::filesystem::file_size(out.write_path(), ec);
            out.commit();
            line.clear();
            // The size piece carries its own ", " so the line reads "(format, 12.3 kB, 0.4 s)", or
            // "(format, 0.4 s)" for an output written in place; a failed size lookup shows "?".
            const std::string size = in_place ? "" : (ec ? "?" : size_text(bytes)) + ", ";
            std::fprintf(stderr, "wrote %s (%s, %s%.1f s)\n", t.path.c_str(), capture_file::format_name(t.format),
                         size.c_str(), seconds);
            if (t.format == capture_file::format::sr) {
                const std::string left = sr_left_out(info);
                if (!left.empty()) std::fprintf(stderr, "orvel: %s leaves out %s\n", t.path.c_str(), left.c_str());
            }
        } catch (const writing_interrupted&) {
            // An interruption is not counted in failed; the caller learns of it from
            // w.interrupted.
            out.discard();
            line.clear();
        } catch (const std::exception& e) {
            out.discard();
            line.clear();
            ++w.failed;
            std::fprintf(stderr, "orvel: %s not written: %s\n", t.path.c_str(), e.what());
        }
    }
    w.interrupted = interrupt_guard::requested();
    return w;
}

}  // namespace orvel_cli
