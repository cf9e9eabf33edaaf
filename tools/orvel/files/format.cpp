/*
 * Turns slot lists into short name lists, groups channels by the span they hold into one note per
 * span, maps format names and file extensions to `format` and back, and sends `write` to the
 * writer of each format. `held_notes` builds its text with `slot_names`, so a group of consecutive
 * default names shows as one run. Only the two CSV writers receive the sample window, and only the
 * SVG writer receives its options.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "writers.h"

namespace capture_file {

namespace {

// A name as a prefix and the number it ends with ("A_D17": "A_D", 17); no
// number: nullopt.
std::optional<std::pair<std::string, uint64_t>> numbered(const std::string& name) {
    // Scans back over trailing digits: for "A_D17" it stops at 3, giving prefix "A_D" and number
    // 17.
    size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    // No trailing digit, or more than 9 of them, gives nullopt; nine digits always fit in
    // uint64_t, so stoull cannot overflow.
    if (digits == name.size() || name.size() - digits > 9) return std::nullopt;
    return std::pair{name.substr(0, digits), std::stoull(name.substr(digits))};
}

}  // namespace

std::string slot_names(const capture_info& info, const std::vector<size_t>& slots) {
    std::string out;
    auto put = [&out](const std::string& text) {
        if (!out.empty()) out += ", ";
        out += text;
    };
    // A run: consecutive instrument channels named by one prefix and
    // consecutive numbers, written as its first and last names.
    for (size_t i = 0; i < slots.size();) {
        const channel& first = info.channels[slots[i]];
        const auto name = numbered(first.name);
        size_t j = i + 1;
        while (name && j < slots.size()) {
            const channel& c = info.channels[slots[j]];
            const auto n = numbered(c.name);
            // The run goes on only while the prefix matches and both the name's number and the
            // instrument channel number step by the slot distance. For D0 (ch 0), D1 (ch 1), D2
            // (ch 2), rx the result is "D0–D2, rx".
            if (!n || n->first != name->first || n->second != name->second + (j - i) ||
                c.number != first.number + (j - i))
                break;
            ++j;
        }
        // Only runs of three or more are compressed; a run of two is written as "D0, D1".
        if (j - i >= 3) {
            put(first.name + "\u2013" + info.channels[slots[j - 1]].name);
        } else {
            for (size_t k = i; k < j; ++k) put(info.channels[slots[k]].name);
        }
        i = j;
    }
    return out;
}

std::vector<std::string> held_notes(const capture_info& info) {
    // Slots by span, spans in the order of their first slot.
    std::vector<sample_span> spans;
    std::map<size_t, std::vector<size_t>> slots_of;  // index into spans
    for (size_t i = 0; i < info.channels.size(); ++i) {
        // A channel holding the whole capture gets no note.
        if (info.holds_all(i)) continue;
        const sample_span h = info.held_span(i);
        // Every empty span becomes {0, 0}, so channels holding nothing share one "nothing" note
        // wherever their empty spans lie.
        const sample_span key = h.empty() ? sample_span{0, 0} : h;
        size_t k = 0;
        while (k < spans.size() && !(spans[k] == key)) ++k;
        if (k == spans.size()) spans.push_back(key);
        slots_of[k].push_back(i);
    }
    std::vector<std::string> notes;
    for (size_t k = 0; k < spans.size(); ++k) {
        const auto& slots = slots_of[k];
        const bool one = slots.size() == 1;
        std::string note = slot_names(info, slots) + (one ? " holds " : " hold ");
        if (spans[k].empty())
            note += "nothing";
        else
            note += "samples " + std::to_string(spans[k].begin) + " to " + std::to_string(spans[k].end - 1) + " only";
        notes.push_back(note);
    }
    return notes;
}

std::optional<format> format_from_name(const std::string& name) {
    std::string n = name;
    // Names match whatever their case: "CSV" and "csv" both give format::csv.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    if (n == "vcd") return format::vcd;
    if (n == "csv") return format::csv;
    if (n == "csv-dense") return format::dense_csv;
    if (n == "transitions") return format::transitions;
    if (n == "sr") return format::sr;
    if (n == "svg") return format::svg;
    return std::nullopt;
}

std::optional<format> format_from_path(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() < 2) return std::nullopt;
    const auto f = format_from_name(ext.substr(1));
    // An extension never selects csv-dense or transitions; those two are only reachable by name.
    if (f == format::dense_csv || f == format::transitions) return std::nullopt;
    return f;
}

const char* format_name(format f) {
    switch (f) {
        case format::vcd:
            return "vcd";
        case format::csv:
            return "csv";
        case format::dense_csv:
            return "csv-dense";
        case format::transitions:
            return "transitions";
        case format::sr:
            return "sr";
        case format::svg:
            return "svg";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

void write(format f, const std::filesystem::path& path, const capture_info& info, const source_factory& open,
           const svg_options& svg, const sample_window& window) {
    switch (f) {
        case format::vcd:
            write_vcd(path, info, open);
            return;
        case format::csv:
            write_csv(path, info, open, window);
            return;
        case format::dense_csv:
            write_dense_csv(path, info, open, window);
            return;
        case format::transitions:
            write_transitions(path, info, open);
            return;
        case format::sr:
            write_sr(path, info, open);
            return;
        case format::svg:
            write_svg(path, info, open, svg);
            return;
    }
    // Reached only for a value outside the enumerators.
    throw std::invalid_argument("unknown capture file format");
}

}  // namespace capture_file
