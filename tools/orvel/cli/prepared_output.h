#pragma once
// A capture file made ready before the instrument is armed, so that a path
// the tool cannot write costs no capture, and written so that a cut write
// never leaves a file that looks whole.
#include <filesystem>
#include <string>
#include <vector>

#include "writers.h"

namespace orvel_cli {

class prepared_output {
public:
    // A regular file (new or to be replaced): its temporary sibling
    // ".<name>.orvel-<pid>-<n>" is created now, exclusively, in the same
    // directory; the writer fills it and commit() renames it over `path`.
    // A file replaced keeps its permission bits (a new one gets the umask's);
    // a symbolic link is followed to its final target, whose directory takes
    // the temporary file and which the rename replaces, so the link stays.
    // A stream of the process ("-" for standard output, "/dev/stdout",
    // "/dev/fd/N") is written through its descriptor as it is; anything else
    // that exists (a device, a FIFO) is written in place once checked to be
    // writable. Throws capture_file::file_error naming `path` when it cannot
    // be written.
    explicit prepared_output(std::string path);
    // Removes the temporary file unless committed.
    ~prepared_output();
    prepared_output(const prepared_output&) = delete;
    prepared_output& operator=(const prepared_output&) = delete;

    const std::string& path() const { return path_; }
    // Where the writer writes.
    const std::filesystem::path& write_path() const { return write_path_; }
    bool in_place() const { return !temporary_; }
    // Puts the written file in place of `path`; throws file_error on failure.
    void commit();
    // Gives up the written file (removes the temporary one).
    void discard();

private:
    std::string path_;
    std::filesystem::path target_;  // the file the rename replaces: `path` with its links followed
    std::filesystem::path write_path_;
    bool temporary_ = false;
};

// Throws std::invalid_argument when two of the -o paths would write the same
// file or stream: the same name twice, "-" and "/dev/stdout", a link and its
// target, two hard links of one file.
void check_distinct_outputs(const std::vector<std::string>& paths);

// Throws std::invalid_argument when the format forced with -O is not the one
// the file name's extension says ("x.sr" written as VCD): a reader would take
// the file for what its name says. The CSV forms all fit ".csv"; a name
// without a known extension and the streams fit any format.
void check_format_fits_name(const std::string& path, capture_file::format forced);

}  // namespace orvel_cli
