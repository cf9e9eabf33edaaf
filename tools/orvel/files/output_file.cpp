/*
 * Opens either a new file or a duplicate of a descriptor the process already has, buffers writes
 * in a 1 MiB buffer, and turns each failure into a file_error naming the path with strerror's
 * text. Only close() writes out the buffer and reports errors. The destructor just closes the
 * FILE.
 */
#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace capture_file {

namespace {
// 1 MiB. Text larger than this bypasses the buffer.
constexpr size_t buffer_size = 1 << 20;

// "standard output" for "-", else the path as given.
std::string shown(const std::filesystem::path& path) {
    if (path == "-") return "standard output";
    return path.string();
}

[[noreturn]] void fail(const std::filesystem::path& path, const char* what, int err) {
    throw file_error("cannot " + std::string(what) + " " + shown(path) + ": " + std::strerror(err));
}

// A decimal descriptor number: the whole text, nothing else.
std::optional<int> number(std::string_view text) {
    int n = -1;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    // Rejects empty text, trailing characters ("3x") and negative numbers. "/dev/fd/" with nothing
    // after it gives nullopt, so the constructor then opens that path with fopen.
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}
}  // namespace

std::optional<int> stream_descriptor(const std::filesystem::path& path) {
    const std::string p = path.string();
    if (p == "-" || p == "/dev/stdout") return STDOUT_FILENO;
    if (p == "/dev/stderr") return STDERR_FILENO;
    for (const std::string_view dir : {"/dev/fd/", "/proc/self/fd/"})
        if (p.starts_with(dir)) return number(std::string_view(p).substr(dir.size()));
    return std::nullopt;
}

output_file::output_file(const std::filesystem::path& path) : path_(path), buffer_(buffer_size) {
    if (const auto fd = stream_descriptor(path)) {
        // A copy of the descriptor, so that closing the file leaves the
        // process's own stream open; no reopen, so nothing is truncated and
        // the stream's append mode holds.
        const int copy = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) fail(path_, "write", errno);
        file_ = ::fdopen(copy, "wb");
        if (!file_) {
            // errno is saved first because close may change it. The copy is closed because no FILE
            // owns it.
            const int err = errno;
            ::close(copy);
            fail(path_, "write", err);
        }
        return;
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) fail(path_, "create", errno);
}

output_file::~output_file() {
    if (file_) std::fclose(file_);
}

output_file& output_file::operator<<(uint64_t value) {
    // 24 bytes suffice: the largest uint64_t has 20 digits.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    return *this << std::string_view(digits, static_cast<size_t>(r.ptr - digits));
}

void output_file::write_raw(const char* data, size_t size) {
    if (size && std::fwrite(data, 1, size, file_) != size) fail(path_, "write", errno);
}

void output_file::flush_buffer() {
    write_raw(buffer_.data(), used_);
    used_ = 0;
}

void output_file::close() {
    if (!file_) return;
    flush_buffer();
    std::FILE* f = file_;
    // file_ is cleared before anything can throw, so the destructor never closes the FILE a second
    // time.
    file_ = nullptr;
    const bool flushed = std::fflush(f) == 0;
    const int err = errno;
    // fflush's errno is reported when the flush failed; otherwise the errno left by fclose is
    // reported.
    if (std::fclose(f) != 0 || !flushed) fail(path_, "write", flushed ? errno : err);
}

}  // namespace capture_file
