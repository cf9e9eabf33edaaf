#pragma once
// A buffered output file that reports every failure (open, write, close) as
// file_error naming the path.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace capture_file {

class file_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The descriptor of this process that `path` names as a stream already
// open: "-" and "/dev/stdout" are 1, "/dev/stderr" 2, "/dev/fd/N" and
// "/proc/self/fd/N" are N; nullopt for any other path.
std::optional<int> stream_descriptor(const std::filesystem::path& path);

class output_file {
public:
    // Creates (or truncates) the file at `path`; a path that names a stream
    // (stream_descriptor) is written through that descriptor as it is: never
    // reopened or truncated, so what standard output appends to keeps its
    // content, and a pipe or socket works.
    explicit output_file(const std::filesystem::path& path);
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    output_file& operator<<(std::string_view text) {
        if (text.size() > buffer_.size() - used_) flush_buffer();
        if (text.size() > buffer_.size()) {
            write_raw(text.data(), text.size());
        } else {
            text.copy(buffer_.data() + used_, text.size());
            used_ += text.size();
        }
        return *this;
    }
    output_file& operator<<(char c) {
        if (used_ == buffer_.size()) flush_buffer();
        buffer_[used_++] = c;
        return *this;
    }
    output_file& operator<<(uint64_t value);
    // Writes everything and closes the file; throws on failure.
    void close();

private:
    void flush_buffer();
    void write_raw(const char* data, size_t size);

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::vector<char> buffer_;
    size_t used_ = 0;
};

}  // namespace capture_file
