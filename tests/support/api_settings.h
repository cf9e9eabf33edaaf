#pragma once
// Capture settings for tests through the C interface: every field zero but
// the depths, the sampling clock and the trigger-output polarity given, with
// 1 V capture thresholds, 3.3 V outputs and the internal time base.
#include <cstdint>
#include <cstring>

#include "orvel_api.h"

namespace test_support {

inline orvelapi_settings_t api_settings(uint64_t depth, uint64_t post, uint32_t s_clk,
                                        bool trigger_out_polarity = true) {
    orvelapi_settings_t s;
    std::memset(&s, 0, sizeof s);
    s.sampling_depth = depth;
    s.post_trig_depth = post;
    s.s_clk = s_clk;
    for (auto& t : s.thresh_capture_mv) t = 1000;
    for (auto& v : s.vcc_gen_mv) v = 3300;
    s.timebase_src = TIMEBASE_INTERNAL;
    s.ext_trig_out_polarity = trigger_out_polarity;
    return s;
}

}  // namespace test_support
