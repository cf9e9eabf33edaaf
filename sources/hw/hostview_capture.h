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
// trigger only has a rolling history whose place on the instrument's
// timeline is unknown: it writes nothing.
//
// Ending a capture: trim() cuts every channel of the aligned groups to the
// length they all hold, each ending as a capture of that length ends (no
// record at or after it, its last level the one that held at the last sample
// kept), and marks every channel of a group that never aligned uncaptured:
// its store stays empty (a reader sees level 3, "no data") and the manager
// leaves it out of the samples available. So abort(), the end of the parse
// jobs, and trim() leave every channel that holds data starting at the same
// instrument sample and ending at one length. With no group having seen the
// trigger every store stays empty.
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
    // Forgets the last capture: empty stores, no trigger, no batch failure
    // (reset() starts the next one). Not while a capture runs.
    void clear();
    // A parser's record for `group` (std::out_of_range for a bad group).
    // Inline: it runs once per record on the parse threads.
    void append(Record& record, uint8_t group) {
        if (group >= groups_count_) [[unlikely]]
            checked_group(group);  // throws
        groups_[group]->append(record);
    }
    // Every group hands over its records and waits until they are in the stores.
    void flush();
    // Groups that have not handed over for more than `ms` milliseconds do so now.
    void flush_outdated(uint32_t ms);
    // Ends the capture's data (see above): writes every pending record, cuts
    // the aligned groups' channels to the length they all hold and marks the
    // channels of the other groups uncaptured. Cheap when the aligned groups
    // already end together (a capture that reached its depth).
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
    // The group's stream has shown the trigger (it may still wait for the
    // other groups' instants).
    bool group_trigged(uint8_t group) const { return trigger_.group_trigged(group); }
    // The group has aligned and holds the wanted post-trigger depth: it
    // needs no more records (never before it has seen the trigger).
    bool at_depth(uint8_t group) const;
    int64_t captured_post_trig_depth(uint8_t group) const;
    // Samples the group still takes before it has its depth, once it has
    // seen the trigger; -1 before.
    int64_t samples_to_depth(uint8_t group) const { return groups_[checked_group(group)]->samples_to_depth(); }
    // The smallest over the groups. These are the groups' own counts: they
    // run ahead of the stores (a last record past the depth, records not yet
    // written or refused) and behind them once a parse job has gone on.
    int64_t captured_post_trig_depth() const;
    // What the stores hold from the trigger instant on: the samples every
    // held channel covers less the instant; 0 before the instant is fixed.
    // After trim() this is the capture's post-trigger length.
    int64_t held_post_trig_depth() const;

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
