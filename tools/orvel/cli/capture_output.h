#pragma once
// The files of `orvel capture`: which formats the -o paths ask for, the
// window of the CSV outputs, and writing them all once the capture stopped.
// Shared by captures from one instrument and from several.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_request.h"
#include "commands.h"
#include "prepared_output.h"
#include "terminal.h"
#include "values.h"
#include "writers.h"

namespace orvel_cli {

struct output_target {
    std::string path;
    capture_file::format format;
};

// The capture the options ask for (rate, length, triggers, threshold,
// supply); throws std::invalid_argument.
capture_request request_of(const capture_options& o);

// The SVG's time span in samples from --svg-span (0: none given).
uint64_t svg_span_of(const capture_options& o, uint64_t rate);
// The SVG's window: --svg-span samples around the trigger, or by default a
// hundredth of the capture (at least 2000 samples).
capture_file::svg_options svg_window(const capture_file::capture_info& info, uint64_t span);
// The file slots (indices into `picks`) of the --svg-channels list.
std::vector<size_t> svg_slots_of(const capture_options& o, const std::vector<channel_pick>& picks,
                                 unsigned channel_count);

// The targets of the -o paths (and -O); throws std::invalid_argument.
std::vector<output_target> output_targets(const capture_options& o);

// The window of the CSV outputs, checked against the capture asked for.
capture_file::sample_window csv_window(const capture_options& o, const capture_request& r,
                                       const std::vector<output_target>& targets);

// Every output made ready before an instrument is armed: a path the tool
// cannot write must not cost a one-shot capture.
std::vector<std::unique_ptr<prepared_output>> prepare_outputs(const std::vector<output_target>& targets);

// What a .sr file of `info` leaves out, as the tool reports it: the channels
// that hold nothing and the samples not every written channel holds. Empty
// when it leaves out nothing.
std::string sr_left_out(const capture_file::capture_info& info);

// "812 bytes", "12.3 kB", "4.5 MB", "1.2 GB".
std::string size_text(uint64_t bytes);
// "12.3" for 12 300 000.
std::string mega(double v);

struct written {
    std::size_t failed = 0;    // files not written because their writer failed
    bool interrupted = false;  // Ctrl-C, SIGTERM or SIGHUP while writing
};

// Writes every target from `open`, reporting each file written on standard
// error. A writer that fails does not stop the others; an interruption ends
// the file being written (its temporary file removed) and leaves the rest.
// Must be called with an interrupt_guard alive.
written write_outputs(const std::vector<output_target>& targets, std::vector<std::unique_ptr<prepared_output>>& outputs,
                      const capture_file::capture_info& info, const capture_file::source_factory& open,
                      const capture_file::svg_options& svg, const capture_file::sample_window& window,
                      progress_line& line);

}  // namespace orvel_cli
