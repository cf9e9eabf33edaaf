#pragma once
// A capture read back through the C interface (orvelapi_trs_*) and compared
// with the virtual instrument's ground truth of the same run.
//
// Store sample s is instrument sample (trigger - trigger position) + s. A
// channel's first record stands at store sample 0 with the level there;
// every later record is one change of the instrument's signal, at the
// sample it happened.
//
// Results are plain text, "" when the capture equals the ground truth, the
// first difference otherwise, so that a test (EXPECT_EQ(..., "")) and the
// soak program alike turn them into failures of their own.
#include <cstdint>
#include <string>
#include <vector>

#include "orvel_api.h"
#include "orvel_virtual/capture.h"

namespace test_support {

// How much of the capture is compared.
enum class extent {
    // A capture that ran to its end: every store holds the sampling depth,
    // and each channel's records all lie inside it.
    whole,
    // A capture cut short (abort, overflow, a failure): the samples every
    // store holds, which may be none. A channel may hold records beyond them
    // (its group got further) and a store may be empty; neither is compared.
    prefix,
    // A capture that ended and was trimmed: the stores hold n samples
    // (orvelapi_get_available_samples), one common length. Each channel
    // holds exactly the ground truth of those n samples: no record at or
    // after n, its last level the truth at n - 1. A channel group that never
    // saw the trigger is uncaptured: every one of its channels empty (level
    // 3), and n counts only the others.
    trimmed,
};

// How a channel is read.
enum class reading {
    blocks,      // orvelapi_trs_get_next for the record at sample 0, then orvelapi_trs_get_block
    one_by_one,  // orvelapi_trs_get_next while orvelapi_trs_is_not_last
};

struct comparison {
    extent span = extent::whole;
    std::vector<unsigned> channels;  // compared in this order
    reading read = reading::blocks;
};

// Channels 0 to count - 1.
std::vector<unsigned> every_channel(unsigned count);

// Every record of `channel` from sample 0 on, read as `read` says; "" or the
// call that failed.
std::string read_channel(void* h, uint8_t channel, std::vector<orvelapi_trs_t>& out, reading read = reading::blocks);

// "" when the channels of handle `h`, captured with `settings`, equal the
// ground truth over what `what` covers; otherwise the first difference,
// naming the channel and where the store sits on the instrument's timeline.
// `changes` (when given) receives the number of changes compared.
std::string compare_capture(void* h, const orvel_virtual::run_truth& truth, const orvelapi_settings_t& settings,
                            const comparison& what, uint64_t* changes = nullptr);

}  // namespace test_support
