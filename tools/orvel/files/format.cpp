#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "writers.h"

namespace capture_file {

std::optional<format> format_from_name(const std::string& name) {
    std::string n = name;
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
    throw std::invalid_argument("unknown capture file format");
}

}  // namespace capture_file
