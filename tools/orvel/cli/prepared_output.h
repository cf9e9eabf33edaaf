#pragma once
// A capture file made ready before the instrument is armed, so that a path
// the tool cannot write costs no capture, and written so that a cut write
// never leaves a file that looks whole.
#include <filesystem>
#include <string>

namespace orvel_cli {

class prepared_output {
public:
    // A regular file (new or to be replaced): its temporary sibling
    // ".<name>.orvel-<pid>-<n>" is created now, exclusively, in the same
    // directory; the writer fills it and commit() renames it over `path`.
    // Anything else that exists (standard output as "-", a device, a FIFO)
    // is written in place once checked to be writable. Throws
    // capture_file::file_error naming `path` when it cannot be written.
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
    std::filesystem::path write_path_;
    bool temporary_ = false;
};

}  // namespace orvel_cli
