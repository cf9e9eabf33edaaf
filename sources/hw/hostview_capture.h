#pragma once
// The capture groups of one instrument: they take the records of the stream
// parsers (one parser per channel group), align every group on one trigger
// instant and write per-channel transitions into the transition stores.
//
// Group n covers the channels from (groups - n - 1) x v to that + v - 1, with
// v channels per group: group 0 holds the highest channels.
//
// Threading: append() for one group comes from one thread at a time; different
// groups run in parallel. A group that has seen its trigger blocks in append()
// until every group has reported its own, or until abort(). The other
// operations come from the capture thread; reset() must not overlap append().
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "features/trs/manager.h"
#include "hw/capture/channel.h"
#include "hw/capture/group.h"
#include "hw/capture/trigger.h"
#include "hw/logic_trs.h"

namespace hw {

template <typename Record = logic_trs<uint64_t, uint32_t>>
class hostview_capture {
public:
    using record = Record;
    using trigger_t = capture::trigger_t;
    using group_t = capture::group_t<Record>;
    using channel_t = capture::channel_t;

    // Records a group collects before handing them to its writer.
    static constexpr uint64_t append_chunk_size = 10000;

    // 1 group for 18 channels or fewer, else one per 18 channels.
    static uint8_t groups_count_factory(uint64_t n_channels);

    hostview_capture(uint64_t n_channels, trs::manager& manager, uint64_t watermark,
                     std::function<void(int64_t)> on_trigger, std::function<void(const std::string&)> log);
    ~hostview_capture();
    hostview_capture(const hostview_capture&) = delete;
    hostview_capture& operator=(const hostview_capture&) = delete;

    // Starts a capture: clears the stores (and sets the manager's sampling
    // period), `pre_depth` samples are kept before the trigger instant and
    // `post_depth` after it.
    void reset(int64_t pre_depth, double sampling_period, int64_t post_depth);
    // A parser's record for `group` (std::out_of_range for a bad group).
    void append(Record& record, uint8_t group);
    // Every group hands over its records and waits until they are in the stores.
    void flush();
    // Groups that have not handed over for more than `ms` milliseconds do so now.
    void flush_outdated(uint32_t ms);
    // Cuts every channel to the length that all of them hold.
    void trim();
    // Releases the groups waiting for the trigger instant (until reset()).
    void abort();
    // Every group has seen the trigger.
    bool ready() const { return trigger_.trigged(); }
    bool trigged_marker_found() const { return trigger_.trigged(); }
    int64_t captured_post_trig_depth(uint8_t group) const;
    // The smallest over the groups.
    int64_t captured_post_trig_depth() const;

    uint8_t groups_count() const { return groups_count_; }
    uint64_t channels_count() const { return n_channels_; }
    group_t& group(uint8_t n) { return *groups_.at(n); }
    double sampling_period() const { return sampling_period_; }
    int64_t post_depth() const { return post_depth_; }

private:
    uint64_t n_channels_;
    trs::manager& manager_;
    uint8_t groups_count_;
    std::function<void(int64_t)> on_trigger_;
    std::function<void(const std::string&)> log_;
    trigger_t trigger_;
    std::vector<std::unique_ptr<group_t>> groups_;
    double sampling_period_ = 0;
    int64_t post_depth_ = 0;
};

extern template class hostview_capture<logic_trs<uint64_t, uint32_t>>;

}  // namespace hw
