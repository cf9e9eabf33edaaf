#include "hw/hostview_capture.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "kor_cpp/utils/contract.h"

namespace hw {

template <typename Record>
uint8_t hostview_capture<Record>::groups_count_factory(uint64_t n_channels) {
    if (n_channels <= capture::channels_per_group) return 1;
    KOR_CONTRACT((n_channels % 18) == 0);
    return static_cast<uint8_t>(n_channels / capture::channels_per_group);
}

template <typename Record>
hostview_capture<Record>::hostview_capture(uint64_t n_channels, trs::manager& manager, uint64_t watermark,
                                           std::function<void(int64_t)> on_trigger,
                                           std::function<void(const std::string&)> log)
    : n_channels_(n_channels),
      manager_(manager),
      groups_count_(groups_count_factory(n_channels)),
      on_trigger_(std::move(on_trigger)),
      log_(std::move(log)),
      trigger_(groups_count_, log_, on_trigger_) {
    const auto per_group = static_cast<unsigned>(n_channels_ / groups_count_);
    for (uint8_t n = 0; n < groups_count_; ++n) {
        if (log_)
            log_("Trying to allocate capture groups with params " + std::to_string(watermark) + "/" +
                 std::to_string(append_chunk_size) + " for group " + std::to_string(n));
        const unsigned first = (groups_count_ - n - 1u) * per_group;
        groups_.push_back(std::make_unique<group_t>(manager_, trigger_, n, first, per_group, watermark,
                                                    append_chunk_size, log_, failures_));
    }
    KOR_CONTRACT(watermark > 100);
    KOR_CONTRACT(append_chunk_size > 100);
}

template <typename Record>
hostview_capture<Record>::~hostview_capture() {
    trigger_.release();  // nobody may stay blocked on a trigger that is going away
}

template <typename Record>
uint8_t hostview_capture<Record>::checked_group(uint8_t n) const {
    if (n >= groups_.size())
        throw std::out_of_range("capture group " + std::to_string(n) + ": no such group (" +
                                std::to_string(groups_.size()) + " groups)");
    return n;
}

template <typename Record>
void hostview_capture<Record>::reset(int64_t pre_depth, double sampling_period, int64_t post_depth) {
    // No batch of the previous capture may land in the new one. The stores
    // stay empty until the groups write their first batch, which opens every
    // channel at sample 0 with its level.
    for (auto& g : groups_) g->wait_idle();
    manager_.init(sampling_period, trs::manager::all_channels);
    sampling_period_ = sampling_period;
    post_depth_ = post_depth;
    trigger_.reset();
    for (auto& g : groups_) g->reset(pre_depth, post_depth);
    failures_.clear();
}

template <typename Record>
void hostview_capture<Record>::clear() {
    for (auto& g : groups_) g->wait_idle();
    manager_.clear(trs::manager::all_channels);
    trigger_.reset();
    for (auto& g : groups_) g->reset(0, 0);
    failures_.clear();
}

template <typename Record>
void hostview_capture<Record>::flush() {
    for (auto& g : groups_) g->consume_trs();
    for (auto& g : groups_) g->flush();
}

template <typename Record>
void hostview_capture<Record>::flush_outdated(uint32_t ms) {
    for (auto& g : groups_)
        if (g->time_since_last_flush() > static_cast<int64_t>(ms)) g->consume_trs();
}

template <typename Record>
void hostview_capture<Record>::trim() {
    flush();
    // The common length: what every channel of the aligned groups holds.
    // It is read from the stores, not from the groups' counts: a batch the
    // stores refused part-way leaves some stores longer than the group's
    // count and may leave one shorter, and the cut must cover both. Nothing
    // is known of a group that never aligned (not even where its history
    // lies), so it holds nothing and does not shorten the others.
    bool any_aligned = false;
    int64_t n = std::numeric_limits<int64_t>::max();
    for (auto& g : groups_)
        if (g->aligned()) {
            any_aligned = true;
            n = std::min(n, g->get_total_depth());
            for (const channel_t& ch : g->channels()) n = std::min(n, ch.builder.store->samples_count());
        }
    // Cut when a channel holds more than n samples or a group a change at n
    // (the end of the samples its last record counts), or when nothing is
    // common: a capture that reached its depth ends with no change at its end.
    bool cut = n == 0;
    for (auto& g : groups_) {
        if (!g->aligned()) continue;
        if (g->get_total_depth() != n || g->get_last_change() >= n) cut = true;
        for (const channel_t& ch : g->channels())
            if (ch.builder.store->samples_count() != n) cut = true;
    }
    if (any_aligned && cut) manager_.resize(n, false);
    for (auto& g : groups_)
        if (!g->aligned())
            for (const channel_t& ch : g->channels()) manager_.set_channel_uncaptured(ch.ch_index, true);
}

template <typename Record>
int64_t hostview_capture<Record>::held_post_trig_depth() const {
    const std::optional<int64_t> instant = trigger_.global_instant();
    if (!instant) return 0;
    return std::max<int64_t>(0, manager_.available_samples_count() - *instant);
}

template <typename Record>
void hostview_capture<Record>::abort() {
    trigger_.abort();
}

template <typename Record>
bool hostview_capture<Record>::at_depth(uint8_t group) const {
    return groups_[checked_group(group)]->at_depth();
}

template <typename Record>
int64_t hostview_capture<Record>::captured_post_trig_depth(uint8_t group) const {
    return groups_[checked_group(group)]->get_post_trig_depth();
}

template <typename Record>
int64_t hostview_capture<Record>::captured_post_trig_depth() const {
    int64_t depth = std::numeric_limits<int64_t>::max();
    for (const auto& g : groups_) depth = std::min(depth, g->get_post_trig_depth());
    return depth;
}

template class hostview_capture<logic_trs<uint64_t, uint32_t>>;

}  // namespace hw
