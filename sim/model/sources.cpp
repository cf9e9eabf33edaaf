/*
 * Three byte_source kinds sit behind factory functions that return shared pointers. One forwards
 * each read to a caller's function. One hands out a fixed byte vector once and then reads 0 bytes.
 * One fills every buffer with consecutive byte values that wrap from 255 back to 0. The two
 * stateful sources lock their own mutex for each read, so concurrent readers get disjoint
 * stretches of the data.
 */
#include <algorithm>
#include <cstring>
#include <mutex>

#include "orvel_virtual/byte_source.h"

namespace orvel_virtual {
namespace {

class fn_source : public byte_source {
public:
    explicit fn_source(source_fn fn) : fn_(std::move(fn)) {}
    size_t read(std::span<uint8_t> out) override { return fn_(out); }

private:
    source_fn fn_;
};

class finite_source : public byte_source {
public:
    explicit finite_source(std::vector<uint8_t> data) : data_(std::move(data)) {}
    size_t read(std::span<uint8_t> out) override {
        std::lock_guard lock(m_);
        // pos_ never passes data_.size(), so the subtraction cannot underflow. E.g. with 10 bytes
        // and 4 already read, an 8-byte buffer gets 6 and the next read gets 0.
        const size_t n = std::min(out.size(), data_.size() - pos_);
        if (n) std::memcpy(out.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::mutex m_;
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

class counting_source : public byte_source {
public:
    explicit counting_source(uint8_t start) : next_(start) {}
    size_t read(std::span<uint8_t> out) override {
        std::lock_guard lock(m_);
        for (auto& b : out) b = next_++;
        return out.size();
    }

private:
    std::mutex m_;
    uint8_t next_;
};

}  // namespace

std::shared_ptr<byte_source> make_source(source_fn fn) { return std::make_shared<fn_source>(std::move(fn)); }
std::shared_ptr<byte_source> bytes_source(std::vector<uint8_t> data) {
    return std::make_shared<finite_source>(std::move(data));
}
std::shared_ptr<byte_source> counter_source(uint8_t start) { return std::make_shared<counting_source>(start); }

}  // namespace orvel_virtual
