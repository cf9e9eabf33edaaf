/*
 * Provides a byte writer and a bounds-checked reader for little-endian integer fields. The writer
 * appends each integer least significant byte first and returns itself so puts chain. The reader
 * walks the same layout through a span with a cursor, so fields must be read in the order they
 * were written.
 */
#pragma once
// Little-endian field writer and bounds-checked reader for the records that
// cross the command link.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace orvel::wire {

class writer {
public:
    explicit writer(std::size_t reserve = 0) { bytes_.reserve(reserve); }

    template <typename T>
    requires std::is_integral_v<T> writer& put(T v) {
        // Example: a uint32_t 0xAABBCCDD goes out as DD CC BB AA; bool counts as integral and
        // takes one byte.
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(uint8_t(uint64_t(v) >> (8 * i)));
        return *this;
    }
    template <typename Range>
    writer& put_all(const Range& values) {
        for (const auto& v : values) put(v);
        return *this;
    }

    std::size_t size() const { return bytes_.size(); }
    // Moves the bytes out to the caller, so call it once, after the last put.
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// Reading past the end throws std::out_of_range; nothing is read outside the span.
class reader {
public:
    explicit reader(std::span<const uint8_t> data) : data_(data) {}

    template <typename T>
    requires std::is_integral_v<T> T get() {
        // Comparing the remaining length avoids computing pos_ + sizeof(T); pos_ only grows after
        // this check passes, so it never exceeds the size and the subtraction cannot wrap.
        if (data_.size() - pos_ < sizeof(T)) throw std::out_of_range("record shorter than its fields");
        uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(data_[pos_ + i]) << (8 * i);
        pos_ += sizeof(T);
        // The conversion keeps only the bytes of T that were assembled.
        return T(v);
    }
    bool get_bool() { return get<uint8_t>() != 0; }

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }

private:
    std::span<const uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace orvel::wire
