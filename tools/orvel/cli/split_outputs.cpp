// The files of a capture across instruments, whole or one per instrument.
#include "split_outputs.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "output_file.h"

namespace orvel_cli {

// For example, "out/run" and serial S give "out/run-S", and the header's "capture.vcd" gives
// "capture-S.vcd".
std::string split_path(const std::string& path, const std::string& serial) {
    // The stream check comes first, so "-" gets the message about streams rather than the one
    // about a missing file name.
    if (capture_file::stream_descriptor(path))
        throw std::invalid_argument("--split writes a file per instrument, and " +
                                    std::string(path == "-" ? "standard output" : path) +
                                    " is a stream: give a file name with -o");
    // A slash would put the file in another directory, and an empty serial would not tell the
    // instruments' files apart.
    if (serial.empty() || serial.find('/') != std::string::npos)
        throw std::invalid_argument("--split: \"" + serial + "\" cannot name a file");
    const std::filesystem::path p(path);
    // "out/" has no file name, and "." or ".." name directories, so none of them can take a
    // suffix.
    if (!p.has_filename() || p.filename() == "." || p.filename() == "..")
        throw std::invalid_argument("--split: \"" + path + "\" names no file");
    // The serial goes before an extension that names the format, so that the
    // file keeps it; any other dot is part of the name.
    const bool known = capture_file::format_from_path(p).has_value();
    // With a known extension, the stem gets the serial and the extension stays last so the format
    // is still found from the name. Otherwise the whole file name, dots included, gets "-serial"
    // appended.
    const std::string name =
        known ? p.stem().string() + "-" + serial + p.extension().string() : p.filename().string() + "-" + serial;
    // The serial-tagged file stays in the directory of the -o path; with no directory, the parent
    // is empty and the name stands alone.
    return (p.parent_path() / name).string();
}

std::size_t viewer_channels(capture_file::format f, const capture_file::capture_info& info) {
    switch (f) {
        case capture_file::format::vcd:
        case capture_file::format::csv:
        case capture_file::format::dense_csv:
            return info.channels.size();
        case capture_file::format::sr:
            // The count can be lower than info.channels.size(), since the sigrok extent leaves out
            // channels that hold nothing.
            return capture_file::sr_extent_of(info).slots.size();
        case capture_file::format::transitions:
        case capture_file::format::svg:
            // Counting 0 means these formats never trigger the PulseView warning.
            return 0;
    }
    return 0;
}

output_plan::output_plan(const capture_options& o, std::vector<output_target> targets) : split_(o.split) {
    if (!split_) {
        targets_.push_back(std::move(targets));
    } else {
        // serials_ follows o.devices, so index k in serials_, targets_ and outputs_ refers to the
        // same instrument in write().
        serials_ = o.devices;
        std::vector<std::string> paths;
        for (const auto& serial : serials_) {
            std::vector<output_target> mine;
            for (const auto& t : targets) {
                mine.push_back({split_path(t.path, serial), t.format});
                paths.push_back(mine.back().path);
            }
            targets_.push_back(std::move(mine));
        }
        // The paths of every instrument are checked in one call, so a clash between two
        // instruments' files is caught as well as a clash within one instrument.
        check_distinct_outputs(paths);
    }
    // outputs_ runs parallel to targets_, and each group is prepared here, in the constructor,
    // before any capture starts.
    for (const auto& t : targets_) outputs_.push_back(prepare_outputs(t));
}

written output_plan::write(instrument_set& set, const std::vector<std::pair<std::size_t, unsigned>>& where,
                           const capture_file::capture_info& info, const capture_file::source_factory& open,
                           const capture_file::svg_options& svg, const capture_file::sample_window& window,
                           progress_line& line) {
    if (!split_) {
        std::string many;  // "all.vcd (108 channels), all.sr (90 channels)"
        for (const auto& t : targets_.front()) {
            const std::size_t n = viewer_channels(t.format, info);
            // For example, 108 channels in a .vcd file exceed 64 and are named in the warning.
            if (n > pulseview_channel_limit)
                many += (many.empty() ? "" : ", ") + t.path + " (" + std::to_string(n) + " channels)";
        }
        if (!many.empty())
            std::fprintf(stderr,
                         "orvel: warning: %s %s more than %zu channels, and PulseView 0.4 aborts on such a file "
                         "(GTKWave shows them all): give --split for one file per instrument, which PulseView "
                         "opens, or choose at most %zu channels with --channels\n",
                         many.c_str(), many.find(", ") == std::string::npos ? "holds" : "hold", pulseview_channel_limit,
                         pulseview_channel_limit);
        // The warning does not stop the write; the file is written in full.
        return write_outputs(targets_.front(), outputs_.front(), info, open, svg, window, line);
    }

    written all;
    // Once an interrupt is requested, no further instrument's files are started.
    for (std::size_t k = 0; k < serials_.size() && !interrupt_guard::requested(); ++k) {
        const std::string who = instrument_set::letter(k) + " (" + set.at(k).serial() + ")";
        std::vector<std::size_t> slots;  // the whole capture's slots of instrument k, in order
        // slots holds the positions in the whole capture that belong to k. For example, where =
        // {(0,0),(1,0),(0,1)} gives slots {0,2} for k = 0.
        for (std::size_t s = 0; s < where.size(); ++s)
            if (where[s].first == k) slots.push_back(s);
        if (slots.empty()) {
            // Its prepared files are removed when the plan goes.
            std::fprintf(stderr, "orvel: no file for %s: none of its channels is in the capture's files\n",
                         who.c_str());
            continue;
        }
        // The copy's channel i is the whole capture's channel slots[i], and the device text marks
        // whose file it is.
        capture_file::capture_info mine = info;
        mine.device = info.device + "; this file: the channels of " + who;
        mine.channels.clear();
        for (std::size_t s : slots) mine.channels.push_back(info.channels[s]);
        capture_file::svg_options my_svg = svg;
        my_svg.slots.clear();
        // SVG slots are renumbered to positions within slots, and those of other instruments are
        // dropped. For example, slots {0,2} and svg.slots {2,1} give {1}.
        for (std::size_t s : svg.slots) {
            const auto at = std::find(slots.begin(), slots.end(), s);
            if (at != slots.end()) my_svg.slots.push_back(static_cast<std::size_t>(at - slots.begin()));
        }
        // This maps a file-local slot back to the capture's slot. It captures by reference, which
        // is valid because write_outputs finishes within this iteration.
        const capture_file::source_factory my_open = [&open, &slots](std::size_t slot, uint64_t from) {
            return open(slots.at(slot), from);
        };
        const written w = write_outputs(targets_[k], outputs_[k], mine, my_open, my_svg, window, line);
        all.failed += w.failed;
        all.interrupted = all.interrupted || w.interrupted;
    }
    // This also records an interrupt that arrived after the last instrument was written.
    all.interrupted = all.interrupted || interrupt_guard::requested();
    return all;
}

}  // namespace orvel_cli
