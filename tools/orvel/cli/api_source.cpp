#include "api_source.h"

#include <string>

#include "api_error.h"
#include "terminal.h"

namespace orvel_cli {

namespace {
// Transitions per library call: large enough that the call's locking is
// negligible, small enough that 54 channels' buffers stay at a few MB.
constexpr uint32_t block_capacity = 4096;
}  // namespace

void api_edge_source::start() {
    started_ = true;
    block_.reserve(block_capacity);
    if (from_ == 0) {
        check(orvelapi_trs_reset(handle_, channel_), "reading transitions");
        return;
    }
    // The record in force at `from` first, then the blocks after it.
    check(orvelapi_trs_before(handle_, channel_, from_), "reading transitions");
    orvelapi_trs_t t{};
    check(orvelapi_trs_get_previous(handle_, channel_, &t), "reading transitions");
    block_.push_back(t);
    bool more = false;
    check(orvelapi_trs_is_not_last(handle_, channel_, &more), "reading transitions");
    exhausted_ = !more;
}

void api_edge_source::refill() {
    block_.resize(block_capacity);
    uint32_t written = 0;
    check(orvelapi_trs_get_block(handle_, channel_, block_.data(), block_capacity, &written), "reading transitions");
    block_.resize(written);
    at_ = 0;
    if (written < block_capacity) {
        exhausted_ = true;
    } else {
        // A full block ends on the iterator's record: more only if that is not the last.
        bool more = false;
        check(orvelapi_trs_is_not_last(handle_, channel_, &more), "reading transitions");
        exhausted_ = !more;
    }
}

bool api_edge_source::next(capture_file::edge& out) {
    if (!started_) start();
    if (at_ == block_.size()) {
        if (exhausted_) return false;
        if (interrupt_guard::requested()) throw writing_interrupted();
        refill();
        if (block_.empty()) return false;
    }
    const orvelapi_trs_t& t = block_[at_++];
    if (t.value == 3) {  // the channel holds nothing
        block_.clear();
        at_ = 0;
        exhausted_ = true;
        return false;
    }
    if (t.value > 1)
        throw std::runtime_error("channel " + std::to_string(channel_) + ": unexpected transition level " +
                                 std::to_string(t.value) + " at sample " + std::to_string(t.sample_index));
    out = {t.sample_index, t.value == 1};
    return true;
}

}  // namespace orvel_cli
