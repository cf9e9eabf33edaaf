#pragma once
// Compares a finished capture, read through the C interface, with the
// virtual instrument's ground truth of the same run, channel by channel and
// sample by sample. Shared by the load test and the soak program; reports in
// plain text so that either can turn a mismatch into its own failure.
//
// Store sample s is instrument sample (trigger - trigger position) + s. The
// first record of a channel stands at store sample 0 with the level there;
// every later record is one change of the instrument's signal.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "orvel_api.h"
#include "orvel_virtual/capture.h"

namespace capture_check {

// Where a capture's store sits on the instrument's timeline.
struct window {
    uint64_t offset = 0;  // instrument sample of store sample 0
    uint64_t total = 0;   // samples in the store
};

// The capture's window, or an error text (no trigger, a position after it,
// an empty store).
inline std::string locate(void* h, const orvel_virtual::run_truth& truth, window& out) {
    if (!truth.trigger) return "the instrument saw no trigger";
    int64_t position = -1;
    uint64_t total = 0, post = 0;
    if (orvelapi_get_trigger_position(h, &position) != OK) return "orvelapi_get_trigger_position failed";
    if (orvelapi_get_available_samples(h, &total, &post) != OK) return "orvelapi_get_available_samples failed";
    if (position < 0 || uint64_t(position) > *truth.trigger)
        return "trigger position " + std::to_string(position) + " lies before the instrument's timeline (trigger " +
               std::to_string(*truth.trigger) + ")";
    if (total == 0) return "no samples available";
    out = {*truth.trigger - uint64_t(position), total};
    return {};
}

// Every transition of `channel` from sample 0 on: the first step after the
// rewind by itself (it seeks the record at sample 0), the rest in blocks.
inline std::string read_channel(void* h, uint8_t channel, std::vector<orvelapi_trs_t>& out) {
    out.clear();
    if (orvelapi_trs_reset(h, channel) != OK) return "orvelapi_trs_reset failed";
    orvelapi_trs_t first{};
    if (orvelapi_trs_get_next(h, channel, &first) != OK) return "orvelapi_trs_get_next failed";
    out.push_back(first);
    std::vector<orvelapi_trs_t> block(1 << 15);
    for (uint32_t n = uint32_t(block.size()); n == block.size();) {
        if (orvelapi_trs_get_block(h, channel, block.data(), uint32_t(block.size()), &n) != OK)
            return "orvelapi_trs_get_block failed after " + std::to_string(out.size()) + " transitions";
        out.insert(out.end(), block.begin(), block.begin() + n);
    }
    return {};
}

// "" when the channel's transitions equal the ground truth over the window;
// otherwise what differs first. `changes` receives the number of changes
// in the ground truth.
inline std::string compare_channel(void* h, const orvel_virtual::run_truth& truth, const window& w, uint8_t channel,
                                   uint64_t& changes) {
    std::vector<orvelapi_trs_t> got;
    if (auto e = read_channel(h, channel, got); !e.empty()) return e;
    const std::string where = "channel " + std::to_string(channel) + ": ";
    if (got.empty()) return where + "no transitions";
    if (got[0].sample_index != 0 || got[0].value != uint8_t(truth.level_at(channel, w.offset)))
        return where + "first record (sample " + std::to_string(got[0].sample_index) + ", level " +
               std::to_string(got[0].value) + ") is not the level at store sample 0 (" +
               std::to_string(truth.level_at(channel, w.offset)) + ")";
    const auto edges = truth.edges(channel, w.offset + 1, w.offset + w.total);
    changes = edges.size();
    const std::size_t n = std::min(edges.size(), got.size() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& g = got[i + 1];
        if (g.sample_index != edges[i].sample - w.offset || g.value != uint8_t(edges[i].level))
            return where + "transition " + std::to_string(i) + " is (" + std::to_string(g.sample_index) + ", " +
                   std::to_string(g.value) + "), expected (" + std::to_string(edges[i].sample - w.offset) + ", " +
                   std::to_string(edges[i].level) + ")";
    }
    if (got.size() != edges.size() + 1)
        return where + std::to_string(got.size() - 1) + " changes read, " + std::to_string(edges.size()) +
               " in the ground truth";
    return {};
}

// "" when the store holds `depth` samples and every channel of the capture
// equals the ground truth; otherwise the first difference. `changes`
// receives the number of changes compared.
inline std::string compare_capture(void* h, const orvel_virtual::run_truth& truth, unsigned channels, uint64_t depth,
                                   uint64_t* changes = nullptr) {
    window w;
    if (auto e = locate(h, truth, w); !e.empty()) return e;
    if (w.total != depth)
        return std::to_string(w.total) + " samples available, the sampling depth is " + std::to_string(depth);
    uint64_t count = 0;
    for (unsigned ch = 0; ch < channels; ++ch) {
        uint64_t n = 0;
        if (auto e = compare_channel(h, truth, w, uint8_t(ch), n); !e.empty())
            return e + " (store sample 0 is instrument sample " + std::to_string(w.offset) + ", the trigger " +
                   std::to_string(*truth.trigger) + ")";
        count += n;
    }
    if (changes) *changes = count;
    return {};
}

}  // namespace capture_check
