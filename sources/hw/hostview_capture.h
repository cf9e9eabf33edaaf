#pragma once
// The capture groups of one instrument: they take the records of the stream
// parsers (one parser per channel group), align every group on one trigger
// instant and write per-channel transitions into the transition stores.
//
// Group n covers the channels from (groups - n - 1) x v to that + v - 1, with
// v channels per group: group 0 holds the highest channels.
//
// Aborted captures: abort() stops the groups waiting for each other. The
// global trigger instant is then the earliest instant among the groups that
// have seen the trigger (or, if none has yet, the first one to see it while
// its parse job finishes), and on_trigger gets it. Those groups align on it
// as usual: each starts at the same instrument sample, the global instant
// before its own trigger (one with less history holds the level of its
// first kept record over the samples it lacks). A group that never sees the
// trigger only has a rolling history of unknown offset; trim() places it as
// if its stream had been read as far as the others': its newest record lands
// at the end of the data the aligned groups hold in common. trim() then cuts
// every channel to one common length. So abort(), the end of the parse jobs,
// and trim() leave every channel starting at the same instrument sample and
// ending at one length. With no group having seen the trigger the stores
// stay empty.
//
// Threading: append() for one group comes from one thread at a time; different
// groups run in parallel. A group that has seen its trigger blocks in append()
// until every group has reported its own, or until abort(). The other
// operations come from the capture thread; reset() and trim() must not
// overlap append().
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "features/trs/manager.h"
#include "hw/capture/channel.h"
#include "hw/capture/failure_slot.h"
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

    // Starts a capture: empties the stores (a reader sees no transition until
    // data comes), sets the manager's sampling period and forgets the last
    // batch failure; `pre_depth` samples are kept before the trigger instant
    // and `post_depth` after it.
    void reset(int64_t pre_depth, double sampling_period, int64_t post_depth);
    // A parser's record for `group` (std::out_of_range for a bad group).
    void append(Record& record, uint8_t group);
    // Every group hands over its records and waits until they are in the stores.
    void flush();
    // Groups that have not handed over for more than `ms` milliseconds do so now.
    void flush_outdated(uint32_t ms);
    // Ends the capture's data: writes every pending record, places the groups
    // that never saw the trigger (see above) and cuts every channel to the
    // length that all of them hold. Nothing is written when no group saw the
    // trigger.
    void trim();
    // Releases the groups waiting for the trigger instant and fixes it from
    // the groups that have seen the trigger (until reset()).
    void abort();
    // The first failure of a store batch since reset(), or null. Such a
    // batch is lost: the capture should fail with this (an hw::exception
    // naming the group, with the error's code).
    std::exception_ptr batch_failure() const { return failures_.first(); }
    // Every group has seen the trigger.
    bool ready() const { return trigger_.trigged(); }
    bool trigged_marker_found() const { return trigger_.trigged(); }
    int64_t captured_post_trig_depth(uint8_t group) const;
    // The smallest over the groups.
    int64_t captured_post_trig_depth() const;

    uint8_t groups_count() const { return groups_count_; }
    uint64_t channels_count() const { return n_channels_; }
    group_t& group(uint8_t n) { return *groups_[checked_group(n)]; }
    double sampling_period() const { return sampling_period_; }
    int64_t post_depth() const { return post_depth_; }

private:
    // `n`, or std::out_of_range naming the group.
    uint8_t checked_group(uint8_t n) const;

    uint64_t n_channels_;
    trs::manager& manager_;
    uint8_t groups_count_;
    std::function<void(int64_t)> on_trigger_;
    std::function<void(const std::string&)> log_;
    trigger_t trigger_;
    capture::failure_slot failures_;
    std::vector<std::unique_ptr<group_t>> groups_;
    double sampling_period_ = 0;
    int64_t post_depth_ = 0;
};

extern template class hostview_capture<logic_trs<uint64_t, uint32_t>>;

}  // namespace hw
