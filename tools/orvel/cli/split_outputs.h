#pragma once
// The files of a capture across instruments: one file of every channel, or
// with --split one file per instrument, each named by the instrument's serial
// number and each on the shared time axis (the same samples, the same
// trigger; a channel holds only what its instrument captured).
//
// PulseView 0.4 aborts on a file of more than 64 channels (GTKWave shows them
// all); the tool says so when it writes one, and --split keeps every file to
// one instrument's channels (at most 54).
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture_output.h"
#include "commands.h"
#include "instrument_set.h"
#include "prepared_output.h"

namespace orvel_cli {

// The most channels of a file PulseView 0.4 opens.
inline constexpr std::size_t pulseview_channel_limit = 64;

// The -o path of instrument `serial`'s file: the serial number before the
// extension of a known format ("capture.vcd": "capture-<serial>.vcd"), else
// after the name ("run": "run-<serial>"). Throws std::invalid_argument for a
// stream of the process ("-", "/dev/stdout"), which cannot be split, and for
// a path without a file name.
std::string split_path(const std::string& path, const std::string& serial);

// The channels of a file of format `f` with `info` that a viewer loads: the
// sigrok session leaves out the channels that hold nothing; the SVG and the
// transition list are no viewer's files and count 0.
std::size_t viewer_channels(capture_file::format f, const capture_file::capture_info& info);

class output_plan {
public:
    // Made ready before any instrument is armed: the -o targets, or with
    // o.split every target once per instrument of o.devices (the serial
    // numbers), each checked and prepared. Throws std::invalid_argument or
    // capture_file::file_error.
    output_plan(const capture_options& o, std::vector<output_target> targets);

    // Writes the files of the capture `info`, whose slot s holds own channel
    // where[s].second of instrument where[s].first of `set`. Split, each
    // instrument's file holds its slots only; an instrument without slots
    // gets no file, and the tool says so. Unsplit, a file of more than
    // pulseview_channel_limit channels is written with a note on which viewer
    // takes it and what to do. Must be called with an interrupt_guard alive.
    written write(instrument_set& set, const std::vector<std::pair<std::size_t, unsigned>>& where,
                  const capture_file::capture_info& info, const capture_file::source_factory& open,
                  const capture_file::svg_options& svg, const capture_file::sample_window& window, progress_line& line);

private:
    bool split_;
    std::vector<std::string> serials_;  // split: the instruments of the files, in -d order
    // Unsplit: one entry; split: one per instrument of serials_.
    std::vector<std::vector<output_target>> targets_;
    std::vector<std::vector<std::unique_ptr<prepared_output>>> outputs_;
};

}  // namespace orvel_cli
