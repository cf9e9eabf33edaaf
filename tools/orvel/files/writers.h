#pragma once
// Capture file writers. Each one streams the channels' records from the
// sources straight to the file: memory stays flat whatever the capture length.
// All throw file_error (or the sources' own exceptions) on failure; a file
// that failed half-way is left as it is.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture_info.h"
#include "edge_source.h"

namespace capture_file {

// csv: one column per channel, a row where something changes; dense_csv: the
// same columns, a row per sample; transitions: a row per change of a channel.
enum class format { vcd, csv, dense_csv, transitions, sr, svg };

// "vcd", "csv", "csv-dense", "transitions", "sr", "svg" (any case); nullopt for
// anything else.
std::optional<format> format_from_name(const std::string& name);
// From the file name's extension (".vcd", ".csv", ".sr", ".svg").
std::optional<format> format_from_path(const std::filesystem::path& path);
const char* format_name(format f);

// Value Change Dump: $var names are the channel names, every channel's level
// at #0, the trigger sample, a short capture, the channels that do not hold
// every sample and the time unit in $comment blocks, a final time stamp at
// the end of the capture. A channel reads x where it holds no sample; time
// stamps count the unit of vcd_timebase_for.
void write_vcd(const std::filesystem::path& path, const capture_info& info, const source_factory& open);

// The samples [begin, end) of the capture written to a file; end 0: the
// capture's end.
struct sample_window {
    uint64_t begin = 0;
    uint64_t end = 0;
};
// The window inside the capture, its end clamped to the capture's; throws
// std::invalid_argument when no sample of the capture is left in it.
sample_window resolve_window(const capture_info& info, const sample_window& asked);

// CSV with one column per channel: ";" comment lines with the capture's facts
// (sigrok's comment leader), a caption row "time,<channel names>", then rows
// of the time in seconds from sample 0 and every channel's level (an empty
// cell where the channel holds no sample). The compact
// form has a row at the window's first and last samples and at every sample
// where a channel changes; the dense form has one row per sample, which
// `sigrok-cli -I csv:column_formats=t,*l` reads at the capture's rate.
void write_csv(const std::filesystem::path& path, const capture_info& info, const source_factory& open,
               const sample_window& window = {});
void write_dense_csv(const std::filesystem::path& path, const capture_info& info, const source_factory& open,
                     const sample_window& window = {});

// The transition list: "#" comment lines with the capture's facts, a header
// "channel,sample,time,level", the level of every channel at sample 0, then
// every change in time order (channel number, sample, seconds from the start,
// new level). Where a channel holds no sample it has no record: its first
// is where its held span begins, and the comment lines name the channels
// that do not hold every sample.
void write_transitions(const std::filesystem::path& path, const capture_info& info, const source_factory& open);

// sigrok session file (srzip version 2), logic data in deflated chunks of
// `chunk_bytes` bytes or less. A session cannot say that a level is unknown,
// so it holds only the channels that hold samples, over the samples every
// one of them holds (sr_extent_of); its [orvel] section gives the first
// sample's number in the capture and the channels left out. Throws
// std::invalid_argument, writing nothing, when no sample is left.
struct sr_options {
    size_t chunk_bytes = 4 << 20;
};
struct sr_extent {
    std::vector<size_t> slots;     // the slots written, in order
    std::vector<size_t> left_out;  // slots that hold nothing
    sample_span window;            // the capture's samples written (empty: none)
};
sr_extent sr_extent_of(const capture_info& info);
void write_sr(const std::filesystem::path& path, const capture_info& info, const source_factory& open,
              const sr_options& options = {});

// SVG timing diagram of some channels over a window of samples, with a time
// axis relative to the trigger (or to the window start without one) and the
// trigger marked by a line with id "trigger". Where a channel holds no sample
// its row has a rect of class "absent" and no trace.
struct svg_options {
    std::vector<size_t> slots;  // slots to draw, in order; empty: the first 16
    uint64_t begin = 0;         // window [begin, end) in samples; end 0: the capture's end
    uint64_t end = 0;
    unsigned plot_width = 1000;  // pixels of the plot area
};
// Geometry of the diagram, shared with whoever checks it.
struct svg_layout {
    static constexpr double left = 110;  // x of the window's first sample
    static constexpr double top = 56;
    static constexpr double row = 32;    // height of a channel row
    static constexpr double trace = 20;  // height of a trace inside its row
};
void write_svg(const std::filesystem::path& path, const capture_info& info, const source_factory& open,
               const svg_options& options = {});

// A window of `span` samples around the trigger (a tenth of it before), kept
// inside the capture; without a trigger it starts at sample 0.
svg_options svg_window_around_trigger(const capture_info& info, uint64_t span);

// Writes a file of format `f`; `window` applies to the CSV forms.
void write(format f, const std::filesystem::path& path, const capture_info& info, const source_factory& open,
           const svg_options& svg = {}, const sample_window& window = {});

}  // namespace capture_file
