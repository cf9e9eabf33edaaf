#include "api_source.h"

#include <string>
#include <utility>

#include "api_error.h"
#include "terminal.h"

namespace orvel_cli {

namespace {
// Transitions per library call: large enough that the call's locking is
// negligible, small enough that 54 channels' two buffers stay at a few MB.
constexpr uint32_t block_capacity = 4096;
}  // namespace

api_edge_source::api_edge_source(void* handle, uint8_t channel, uint64_t from, background_reader* reader)
    : handle_(handle), channel_(channel), from_(from), reader_(reader) {
    if (reader_) pending_ = reader_->submit([this] { fetch(); });
}

api_edge_source::~api_edge_source() {
    if (pending_.valid()) pending_.wait();  // the reader's thread still writes spare_
}

void api_edge_source::fetch() {
    spare_.resize(block_capacity);
    uint32_t have = 0;
    if (!started_) {
        started_ = true;
        if (from_ == 0) {
            check(handle_, orvelapi_trs_reset(handle_, channel_), "reading transitions");
        } else {
            // The record in force at `from` first, then the blocks after it.
            check(handle_, orvelapi_trs_before(handle_, channel_, from_), "reading transitions");
            check(handle_, orvelapi_trs_get_previous(handle_, channel_, &spare_[have++]), "reading transitions");
            bool more = false;
            check(handle_, orvelapi_trs_is_not_last(handle_, channel_, &more), "reading transitions");
            if (!more) {
                spare_.resize(have);
                spare_last_ = true;
                return;
            }
        }
    }
    uint32_t written = 0;
    check(handle_, orvelapi_trs_get_block(handle_, channel_, spare_.data() + have, block_capacity - have, &written),
          "reading transitions");
    spare_.resize(have + written);
    if (have + written < block_capacity) {
        spare_last_ = true;
    } else {
        // A full block ends on the iterator's record: more only if that is not the last.
        bool more = false;
        check(handle_, orvelapi_trs_is_not_last(handle_, channel_, &more), "reading transitions");
        spare_last_ = !more;
    }
}

bool channel_holds_nothing(void* handle, uint8_t channel) {
    orvelapi_trs_t first{};
    return orvelapi_trs_reset(handle, channel) == OK && orvelapi_trs_get_next(handle, channel, &first) == OK &&
           first.value == 3;
}

bool api_edge_source::next(capture_file::edge& out) {
    while (at_ == block_.size()) {
        if (have_block_ && block_last_) return false;
        if (interrupt_guard::requested()) throw writing_interrupted();
        if (reader_)
            pending_.get();  // rethrows what the read threw
        else
            fetch();
        std::swap(block_, spare_);
        block_last_ = spare_last_;
        have_block_ = true;
        at_ = 0;
        if (reader_ && !block_last_) pending_ = reader_->submit([this] { fetch(); });
    }
    const orvelapi_trs_t& t = block_[at_++];
    if (t.value == 3) {  // the channel holds nothing
        block_.clear();
        at_ = 0;
        block_last_ = true;
        return false;
    }
    if (t.value > 1)
        throw std::runtime_error("channel " + std::to_string(channel_) + ": unexpected transition level " +
                                 std::to_string(t.value) + " at sample " + std::to_string(t.sample_index));
    out = {t.sample_index, t.value == 1};
    return true;
}

}  // namespace orvel_cli
