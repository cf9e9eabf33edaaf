#pragma once
// Cursor over a fuzz input that the targets cut into fields. Reading past the
// end yields zeros (and empty spans), so every input is a complete test case.
#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzz {

class input {
public:
    input(const uint8_t* data, std::size_t size) : data_(data, size) {}

    bool empty() const { return pos_ >= data_.size(); }
    std::size_t remaining() const { return data_.size() - pos_; }

    // The next `n` bytes, or fewer at the end.
    std::span<const uint8_t> take(std::size_t n) {
        const std::size_t k = n < remaining() ? n : remaining();
        const auto s = data_.subspan(pos_, k);
        pos_ += k;
        return s;
    }
    std::span<const uint8_t> rest() { return take(remaining()); }

    template <typename T>
    T le() {
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v = T(v | T(T(u8()) << (8 * i)));
        return v;
    }
    uint8_t u8() { return empty() ? 0 : data_[pos_++]; }

private:
    std::span<const uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace fuzz
