#include "support/ground_truth.h"

#include <algorithm>
#include <utility>

namespace test_support {

namespace {

namespace ov = orvel_virtual;

// The level of the one record an empty store reports.
constexpr uint8_t empty_level = 3;
// Channels of one channel group: a group is captured or uncaptured as a whole.
constexpr unsigned channels_per_group = 18;

bool is_empty(const std::vector<orvelapi_trs_t>& got) { return got.size() == 1 && got[0].value == empty_level; }

// Where the stores sit on the instrument's timeline.
struct window {
    uint64_t offset = 0;  // instrument sample of store sample 0
    uint64_t total = 0;   // samples every store holds
};

std::string record_text(uint64_t sample, unsigned level) {
    return "(sample " + std::to_string(sample) + ", level " + std::to_string(level) + ")";
}

std::string record_text(const orvelapi_trs_t& r) { return record_text(r.sample_index, r.value); }

// The capture's window, or why there is none.
std::string locate(void* h, const ov::run_truth& truth, window& w) {
    if (!truth.trigger) return "the instrument saw no trigger";
    int64_t position = -1;
    uint64_t post = 0;
    if (orvelapi_get_trigger_position(h, &position) != OK) return "orvelapi_get_trigger_position failed";
    if (orvelapi_get_available_samples(h, &w.total, &post) != OK) return "orvelapi_get_available_samples failed";
    if (position < 0 || uint64_t(position) > *truth.trigger)
        return "trigger position " + std::to_string(position) +
               " lies before the instrument's first sample (its trigger is at " + std::to_string(*truth.trigger) + ")";
    w.offset = *truth.trigger - uint64_t(position);
    return {};
}

// What a capture that ran to its end holds. (How much of it follows the
// trigger is the capture procedure's choice: with flexible trigger engines
// it keeps a part of the depth before the trigger, whatever was asked.)
std::string check_samples(const window& w, const orvelapi_settings_t& s) {
    if (w.total != s.sampling_depth)
        return std::to_string(w.total) + " samples available, the sampling depth is " +
               std::to_string(s.sampling_depth);
    return {};
}

// The records of `channel` against the ground truth over the window.
std::string compare_channel(const std::vector<orvelapi_trs_t>& got, const ov::run_truth& truth, unsigned channel,
                            const window& w, extent span, uint64_t& changes) {
    if (got.empty()) return "no record, not even the level at sample 0";
    if (is_empty(got)) {
        // prefix: nothing stored, nothing wrong; trimmed: an uncaptured
        // group, checked as a whole by the caller.
        if (span != extent::whole) return {};
        return "the store is empty";
    }
    if (span == extent::trimmed && w.total == 0) return "records are stored, yet no sample is common to every store";
    const unsigned first_level = truth.level_at(channel, w.offset) ? 1 : 0;
    if (got[0].sample_index != 0 || got[0].value != first_level)
        return "the first record is " + record_text(got[0]) + ", the ground truth " + record_text(0, first_level);
    // The changes inside the window: store samples 1 to total - 1.
    std::vector<ov::edge> edges;
    if (w.total > 1) edges = truth.edges(channel, w.offset + 1, w.offset + w.total);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const uint64_t sample = edges[i].sample - w.offset;
        const unsigned level = edges[i].level ? 1 : 0;
        if (i + 1 >= got.size())
            return "change " + std::to_string(i) + " " + record_text(sample, level) +
                   " is missing: the channel holds " + std::to_string(got.size() - 1) + " changes, the ground truth " +
                   std::to_string(edges.size()) + " before sample " + std::to_string(w.total);
        if (got[i + 1].sample_index != sample || got[i + 1].value != level)
            return "change " + std::to_string(i) + " is " + record_text(got[i + 1]) + ", the ground truth " +
                   record_text(sample, level);
    }
    if (got.size() > edges.size() + 1) {
        const orvelapi_trs_t& extra = got[edges.size() + 1];
        if (extra.sample_index < w.total)
            return "change " + std::to_string(edges.size()) + " " + record_text(extra) +
                   " is not in the ground truth, which has " + std::to_string(edges.size()) + " before sample " +
                   std::to_string(w.total);
        if (span == extent::whole)
            return "record " + record_text(extra) + " lies beyond the " + std::to_string(w.total) +
                   " samples of the capture";
        if (span == extent::trimmed)
            return "record " + record_text(extra) + " lies at or after the common length " + std::to_string(w.total);
    }
    if (span == extent::trimmed) {
        // Where the capture was cut, the channel holds the level of the cut.
        const unsigned at_cut = truth.level_at(channel, w.offset + w.total - 1) ? 1 : 0;
        if (got.back().value != at_cut)
            return "the last record is " + record_text(got.back()) + ", the ground truth at the cut (sample " +
                   std::to_string(w.total - 1) + ") is level " + std::to_string(at_cut);
    }
    changes = edges.size();
    return {};
}

}  // namespace

std::vector<unsigned> every_channel(unsigned count) {
    std::vector<unsigned> channels(count);
    for (unsigned c = 0; c < count; ++c) channels[c] = c;
    return channels;
}

std::string read_channel(void* h, uint8_t channel, std::vector<orvelapi_trs_t>& out, reading read) {
    out.clear();
    if (orvelapi_trs_reset(h, channel) != OK) return "orvelapi_trs_reset failed";
    // The first step after the rewind seeks the record at sample 0.
    orvelapi_trs_t record{};
    if (orvelapi_trs_get_next(h, channel, &record) != OK) return "orvelapi_trs_get_next failed";
    out.push_back(record);
    if (read == reading::one_by_one) {
        for (bool more = true;;) {
            if (orvelapi_trs_is_not_last(h, channel, &more) != OK)
                return "orvelapi_trs_is_not_last failed after " + std::to_string(out.size()) + " records";
            if (!more) return {};
            if (orvelapi_trs_get_next(h, channel, &record) != OK)
                return "orvelapi_trs_get_next failed after " + std::to_string(out.size()) + " records";
            out.push_back(record);
        }
    }
    std::vector<orvelapi_trs_t> block(1 << 15);
    for (uint32_t n = uint32_t(block.size()); n == block.size();) {
        if (orvelapi_trs_get_block(h, channel, block.data(), uint32_t(block.size()), &n) != OK)
            return "orvelapi_trs_get_block failed after " + std::to_string(out.size()) + " records";
        out.insert(out.end(), block.begin(), block.begin() + n);
    }
    return {};
}

std::string compare_capture(void* h, const ov::run_truth& truth, const orvelapi_settings_t& settings,
                            const comparison& what, uint64_t* changes) {
    window w;
    if (auto e = locate(h, truth, w); !e.empty()) return e;
    if (what.span == extent::whole)
        if (auto e = check_samples(w, settings); !e.empty()) return e;
    uint64_t count = 0;
    std::vector<orvelapi_trs_t> got;
    // trimmed: whether each group met so far holds data, by its first channel compared.
    std::vector<std::pair<unsigned, bool>> groups;
    for (const unsigned channel : what.channels) {
        uint64_t n = 0;
        std::string e = read_channel(h, uint8_t(channel), got, what.read);
        if (e.empty()) e = compare_channel(got, truth, channel, w, what.span, n);
        if (e.empty() && what.span == extent::trimmed) {
            const unsigned group = channel / channels_per_group;
            const bool held = !is_empty(got);
            const auto seen = std::find_if(groups.begin(), groups.end(),
                                           [&](const auto& g) { return g.first / channels_per_group == group; });
            if (seen == groups.end())
                groups.emplace_back(channel, held);
            else if (seen->second != held)
                e = std::string(held ? "holds records" : "is empty") + " while channel " + std::to_string(seen->first) +
                    " of its group " + (seen->second ? "holds records" : "is empty");
        }
        if (!e.empty())
            return "channel " + std::to_string(channel) + ": " + e + " (store sample 0 is instrument sample " +
                   std::to_string(w.offset) + ", the trigger " + std::to_string(*truth.trigger) + "; " +
                   std::to_string(w.total) + " samples in every store)";
        count += n;
    }
    if (changes) *changes = count;
    return {};
}

}  // namespace test_support
