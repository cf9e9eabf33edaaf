// SVG timing diagram: one row per chosen channel over a window of samples.
// Where a channel holds no sample its row has a grey block ("absent") and no
// trace.
// Changes closer together than a pixel are drawn as a filled "busy" block, so
// the drawing stays small whatever the signal's rate.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "check.h"
#include "output_file.h"
#include "time_text.h"
#include "writers.h"

namespace capture_file {

namespace {

std::string xml_text(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
        }
    }
    return out;
}

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

// 1, 2 or 5 times a power of ten, at least `raw`.
double nice_step(double raw) {
    // p is the largest power of ten not above raw, and the loop takes the first multiple reaching
    // raw: raw 0.000025 gives p 0.00001, then 1 and 2 fall short and 5 gives 0.00005.
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10 * p;
}

// Per-pixel summary of one row's changes; when a column has more than one change, only its count
// and final level are used, not x.
struct column {
    uint32_t changes = 0;
    double x = 0;        // where the single change lies
    bool level = false;  // level after the column's last change
};

}  // namespace

// Clamps span to 1..samples, puts the trigger a tenth of the way in, then pulls the window back so
// it ends at the capture's end. With 1000 samples and span 200, trigger 500 gives 480..680;
// trigger 990 gives 970 first, then 800..1000. With no trigger the window starts at 0.
svg_options svg_window_around_trigger(const capture_info& info, uint64_t span) {
    svg_options o;
    span = std::clamp<uint64_t>(span, 1, std::max<uint64_t>(info.samples, 1));
    uint64_t begin = 0;
    if (info.trigger) begin = *info.trigger > span / 10 ? *info.trigger - span / 10 : 0;
    if (begin + span > info.samples) begin = info.samples > span ? info.samples - span : 0;
    o.begin = begin;
    o.end = begin + span;
    return o;
}

void write_svg(const std::filesystem::path& path, const capture_info& info, const source_factory& open,
               const svg_options& options) {
    check_info(info);
    std::vector<size_t> slots = options.slots;
    // With no slots chosen, the first 16 channels (or fewer) are drawn.
    if (slots.empty())
        for (size_t i = 0; i < std::min<size_t>(info.channels.size(), 16); ++i) slots.push_back(i);
    for (size_t s : slots)
        if (s >= info.channels.size()) throw std::invalid_argument("svg: channel slot out of range");
    const uint64_t begin = options.begin;
    // An end of 0 means the window runs to the last sample.
    const uint64_t end = options.end ? options.end : info.samples;
    if (end <= begin) throw std::invalid_argument("svg: empty window");
    const unsigned width = std::max(options.plot_width, 10u);
    // Pixels per sample: a plot 1000 wide over 200000 samples gives 0.005.
    const double scale = static_cast<double>(width) / static_cast<double>(end - begin);
    // Takes samples at or after begin; an earlier one would wrap the unsigned difference.
    auto x_of = [&](uint64_t sample) { return svg_layout::left + static_cast<double>(sample - begin) * scale; };
    const double right = svg_layout::left + width;
    const double axis_y = svg_layout::top + svg_layout::row * static_cast<double>(slots.size()) + 8;
    const double total_w = right + 30, total_h = axis_y + 50;
    // Axis times count from the trigger when there is one, else from the window start, matching
    // the label written after the ticks.
    const uint64_t reference = info.trigger.value_or(begin);
    const double rate = static_cast<double>(info.sample_rate);

    output_file out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(total_w) << "\" height=\"" << num(total_h)
        << "\" viewBox=\"0 0 " << num(total_w) << ' ' << num(total_h)
        << "\" font-family=\"monospace\" font-size=\"12\">\n";
    out << "<style>.trace{fill:none;stroke:#0a5;stroke-width:1.5}.busy{fill:#0a5;opacity:0.6}"
           ".grid{stroke:#ddd}.axis{stroke:#000}</style>\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    std::string title = (info.device.empty() ? std::string("orvel capture") : info.device) + ", " +
                        rate_text(info.sample_rate) + ", samples " + std::to_string(begin) + " to " +
                        std::to_string(end);
    out << "<text x=\"10\" y=\"18\">" << xml_text(title) << "</text>\n";
    if (info.is_short())
        out << "<text id=\"short\" x=\"" << num(right)
            << "\" y=\"18\" text-anchor=\"end\" fill=\"#c00\">short capture: " << xml_text(info.short_reason)
            << "</text>\n";

    // Time axis: ticks at round times relative to the reference sample.
    const double t0 = (static_cast<double>(begin) - static_cast<double>(reference)) / rate;
    const double t1 = (static_cast<double>(end) - static_cast<double>(reference)) / rate;
    // Aims at about eight ticks: t0 -20 us and t1 180 us give 25 us, rounded up to a 50 us step,
    // with ticks at 0, 50, 100 and 150 us.
    const double step = nice_step((t1 - t0) / 8);
    out << "<g id=\"axis\">\n<line class=\"axis\" x1=\"" << num(svg_layout::left) << "\" y1=\"" << num(axis_y)
        << "\" x2=\"" << num(right) << "\" y2=\"" << num(axis_y) << "\"/>\n";
    // The tiny tolerance keeps a tick that lands exactly on t1 from being lost to rounding in the
    // repeated additions.
    for (double t = std::ceil(t0 / step) * step; t <= t1 + step * 1e-9; t += step) {
        // (t - t0) * rate is the tick's distance in samples from begin, turned into pixels by
        // scale.
        const double x = svg_layout::left + (t - t0) * rate * scale;
        out << "<line class=\"grid\" x1=\"" << num(x) << "\" y1=\"" << num(svg_layout::top) << "\" x2=\"" << num(x)
            << "\" y2=\"" << num(axis_y) << "\"/>";
        out << "<line class=\"axis\" x1=\"" << num(x) << "\" y1=\"" << num(axis_y) << "\" x2=\"" << num(x) << "\" y2=\""
            << num(axis_y + 5) << "\"/>";
        out << "<text x=\"" << num(x) << "\" y=\"" << num(axis_y + 18) << "\" text-anchor=\"middle\">"
            << xml_text(duration_text(std::fabs(t) < step * 1e-6 ? 0.0 : t)) << "</text>\n";
    }
    out << "<text x=\"" << num(right) << "\" y=\"" << num(axis_y + 36) << "\" text-anchor=\"end\">time from "
        << (info.trigger ? "trigger" : "window start") << "</text>\n</g>\n";

    // One buffer shared by all rows and reset per row, so its size stays one entry per pixel.
    std::vector<column> cols(width);
    for (size_t r = 0; r < slots.size(); ++r) {
        const size_t slot = slots[r];
        // Centres the trace band of height svg_layout::trace inside its row; high is drawn above
        // low.
        const double y_high =
            svg_layout::top + svg_layout::row * static_cast<double>(r) + (svg_layout::row - svg_layout::trace) / 2;
        const double y_low = y_high + svg_layout::trace;
        auto y_of = [&](bool level) { return level ? y_high : y_low; };

        out << "<g class=\"channel\" id=\"ch" << static_cast<uint64_t>(info.channels[slot].number) << "\">\n";
        out << "<text x=\"10\" y=\"" << num(y_low) << "\">" << xml_text(info.channels[slot].name) << "</text>\n";
        // Where the channel holds no sample the row shows a grey block, no trace.
        const sample_span held = info.held_span(slot);
        // The part of the window where this channel holds samples, as [first, stop).
        const uint64_t first = std::max(begin, held.begin), stop = std::min(end, held.end);
        auto absent = [&](uint64_t from, uint64_t to) {
            // Ends on the window's edges snap to the plot edges exactly rather than going through
            // x_of.
            const double x0 = from == begin ? svg_layout::left : x_of(from), x1 = to == end ? right : x_of(to);
            out << "<rect class=\"absent\" x=\"" << num(x0) << "\" y=\"" << num(y_high) << "\" width=\"" << num(x1 - x0)
                << "\" height=\"" << num(svg_layout::trace) << "\" fill=\"#888\" fill-opacity=\"0.25\"/>\n";
        };
        if (first >= stop) {
            absent(begin, end);
            out << "<text class=\"absent\" x=\"" << num((svg_layout::left + right) / 2) << "\" y=\"" << num(y_low - 5)
                << "\" text-anchor=\"middle\" fill=\"#666\">no data</text>\n</g>\n";
            continue;
        }
        if (first > begin) absent(begin, first);
        if (stop < end) absent(stop, end);

        std::fill(cols.begin(), cols.end(), column{});
        // Reads only this one slot over [first, stop), so index 0 of the levels and changes below
        // is this channel.
        timeline t([&](size_t, uint64_t from) { return open(slot, from); }, 1, first, stop);
        bool level = t.initial_levels()[0] != 0;
        const bool start_level = level;
        uint64_t sample = 0;
        std::vector<change> changes;
        while (t.next(sample, changes)) {
            const double x = x_of(sample);
            // Truncates to the pixel column; the clamp keeps a change that rounds to the right
            // edge in the last column.
            const size_t c = std::min<size_t>(static_cast<size_t>(x - svg_layout::left), width - 1);
            cols[c].changes++;
            cols[c].x = x;
            cols[c].level = changes.back().level != 0;
        }

        // Pieces are appended one by one (g++ 12 warns falsely on chained
        // string additions with -Wrestrict).
        std::string path_d;
        auto draw = [&path_d](const char* op, double v) {
            path_d += op;
            path_d += num(v);
        };
        // The trace starts where held data starts, at the level held there.
        draw("M", first == begin ? svg_layout::left : x_of(first));
        draw(" ", y_of(start_level));
        std::string busy;
        level = start_level;
        for (size_t c = 0; c < width; ++c) {
            if (cols[c].changes == 0) continue;
            // A lone change draws as an exact step: across to its x, then up or down.
            if (cols[c].changes == 1) {
                level = cols[c].level;
                draw(" H", cols[c].x);
                draw(" V", y_of(level));
                continue;
            }
            // A busy run spans adjacent columns with two or more changes each; a column with one
            // change ends it. Columns 10 to 12 holding 3, 5 and 2 changes give one block from
            // left+10 to left+13.
            size_t e = c;
            while (e + 1 < width && cols[e + 1].changes >= 2) ++e;
            const double x0 = svg_layout::left + static_cast<double>(c);
            const double x1 = svg_layout::left + static_cast<double>(e + 1);
            for (const std::string& piece : {std::string("<rect class=\"busy\" x=\""), num(x0), std::string("\" y=\""),
                                             num(y_high), std::string("\" width=\""), num(x1 - x0),
                                             std::string("\" height=\""), num(svg_layout::trace), std::string("\"/>")})
                busy += piece;
            level = cols[e].level;
            draw(" H", x0);
            // Moves without drawing across the block, so the busy rect alone covers that span,
            // then resumes at the run's final level.
            draw(" M", x1);
            draw(" ", y_of(level));
            // The loop's increment then continues just after the run.
            c = e;
        }
        // Ends the trace at stop, or flush with the plot edge when data runs to the window's end.
        draw(" H", stop == end ? right : x_of(stop));
        out << "<path class=\"trace\" d=\"" << path_d << "\"/>\n";
        // Busy blocks come after the trace so they are drawn over it.
        if (!busy.empty()) out << busy << '\n';
        out << "</g>\n";
    }

    // The marker is drawn only when the trigger falls inside the window, end included.
    if (info.trigger && *info.trigger >= begin && *info.trigger <= end) {
        const double x = x_of(*info.trigger);
        out << "<line id=\"trigger\" x1=\"" << num(x) << "\" y1=\"" << num(svg_layout::top - 8) << "\" x2=\"" << num(x)
            << "\" y2=\"" << num(axis_y) << "\" stroke=\"#d00\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"/>\n";
        out << "<text x=\"" << num(x) << "\" y=\"" << num(svg_layout::top - 12)
            << "\" text-anchor=\"middle\" fill=\"#d00\">T</text>\n";
    }
    out << "</svg>\n";
    out.close();
}

}  // namespace capture_file
