#include "output_file.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace capture_file {

namespace {
constexpr size_t buffer_size = 1 << 20;

[[noreturn]] void fail(const std::filesystem::path& path, const char* what, int err) {
    throw file_error("cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(err));
}
}  // namespace

output_file::output_file(const std::filesystem::path& path) : path_(path), buffer_(buffer_size) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) fail(path_, "create", errno);
}

output_file::~output_file() {
    if (file_) std::fclose(file_);
}

output_file& output_file::operator<<(uint64_t value) {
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
    file_ = nullptr;
    const bool flushed = std::fflush(f) == 0;
    const int err = errno;
    if (std::fclose(f) != 0 || !flushed) fail(path_, "write", flushed ? errno : err);
}

}  // namespace capture_file
