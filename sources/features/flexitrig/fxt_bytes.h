#pragma once
// Little-endian byte writing and bounds-checked reading for the serialized
// trigger description.
#include <bit>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace fxt::bytes {

inline void put_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }

inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

inline void put_f64(std::vector<uint8_t>& out, double v) { put_u64(out, std::bit_cast<uint64_t>(v)); }

// Reads from a position without moving the caller's until it commits, so a
// refused description leaves the caller's position where it was. Reading past
// the end throws std::out_of_range.
class reader {
public:
    reader(std::span<const uint8_t> data, size_t position) : data_(data), pos_(position) {}

    uint8_t u8() {
        need(1);
        return data_[pos_++];
    }
    uint64_t u64() {
        need(8);
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(data_[pos_++]) << (8 * i);
        return v;
    }
    double f64() { return std::bit_cast<double>(u64()); }
    size_t position() const { return pos_; }

private:
    void need(size_t n) const {
        if (pos_ > data_.size() || data_.size() - pos_ < n)
            throw std::out_of_range("trigger description: reading " + std::to_string(n) + " bytes at byte " +
                                    std::to_string(pos_) + " of " + std::to_string(data_.size()) +
                                    " reads past the end");
    }

    std::span<const uint8_t> data_;
    size_t pos_;
};

}  // namespace fxt::bytes
