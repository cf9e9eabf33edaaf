/*
 * Turns parsed capture options into library terms: the depth from a sample count or a duration,
 * the pre/post-trigger split the library applies, a memory size parsed from text, a check that two
 * triggers can run together, and the zero-filled settings record handed to the library when a
 * capture starts.
 */
#include "capture_request.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace orvel_cli {

namespace {
bool is_external(const orvelapi_trigger_description_t& t) {
    return t.type == TRG_EXT_RISING || t.type == TRG_EXT_FALLING;
}
}  // namespace

// Worked through: a depth of 1,000,000 gives max(950,000, 990,000) = 990,000 after the trigger and
// 10,000 before; a depth of 100,000 gives 95,000 after and 5,000 before; the clamp keeps the
// result between 0 and the depth.
uint64_t capture_request::post_depth() const {
    // The library's own arithmetic, so that the figures shown are the ones applied.
    const auto d = static_cast<int64_t>(std::min<uint64_t>(depth, std::numeric_limits<int64_t>::max()));
    const int64_t post = std::max(static_cast<int64_t>(static_cast<double>(d) * 0.95), d - 10000);
    return static_cast<uint64_t>(std::clamp<int64_t>(post, 0, d));
}

uint64_t capture_depth(std::optional<uint64_t> samples, std::optional<double> seconds, uint64_t rate) {
    if (samples && seconds) throw std::invalid_argument("give either --samples or --time, not both");
    if (!samples && !seconds) return default_depth;
    const uint64_t depth =
        samples ? *samples : static_cast<uint64_t>(std::llround(*seconds * static_cast<double>(rate)));
    if (depth == 0) throw std::invalid_argument("the capture length is 0 samples");
    return depth;
}

uint64_t parse_memory_size(const std::string& text) {
    const auto bad = [&](const char* why) {
        return std::invalid_argument("--memory " + text + ": " + why +
                                     " (a size such as 8G, 512M or 1.5GiB; 0 for the library's default)");
    };
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        throw bad("not a size");
    }
    // Leading whitespace is refused because stod would skip it silently; a negative or infinite
    // value is not a size.
    if (!std::isfinite(value) || value < 0 || std::isspace(static_cast<unsigned char>(text.front())))
        throw bad("not a size");
    std::string unit;
    for (char c : text.substr(used)) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Strips an optional "b" and then an "i", so "GiB", "GB", "gi" and "g" all end as "g".
    if (unit.ends_with("b")) unit.pop_back();
    if (unit.size() == 2 && unit[1] == 'i') unit.pop_back();
    double scale = 1;
    if (unit == "k")
        scale = 1024.0;
    else if (unit == "m")
        scale = 1024.0 * 1024;
    else if (unit == "g")
        scale = 1024.0 * 1024 * 1024;
    else if (unit == "t")
        scale = 1024.0 * 1024 * 1024 * 1024;
    else if (!unit.empty())
        throw bad("unknown unit");
    const double bytes = std::round(value * scale);
    // 2^64 as a double: anything at or above it does not fit uint64_t.
    if (bytes >= 18446744073709551616.0) throw bad("too large");
    // A nonzero size that rounds to 0 bytes, such as 0.4, is refused so it is not taken for the
    // library's default.
    if (value != 0 && bytes < 1) throw bad("less than a byte");
    return static_cast<uint64_t>(bytes);
}

void check_triggers(const orvelapi_trigger_description_t& a, const orvelapi_trigger_description_t& b) {
    if (is_external(a) && b.type != TRG_NOTRIG)
        throw std::invalid_argument("an external trigger (--trigger ext:...) cannot be combined with --trigger-b");
    if (is_external(b) && is_external(a)) throw std::invalid_argument("only one external trigger can be used");
}

orvelapi_settings_t make_settings(const capture_request& r) {
    orvelapi_settings_t s;
    // Zeroed first so every field not assigned below reads as 0.
    std::memset(&s, 0, sizeof s);
    s.sampling_depth = r.depth;
    s.post_trig_depth = r.post_depth();
    s.s_clk = static_cast<uint32_t>(r.rate);
    s.t_clk[0] = s.t_clk[1] = 250000000;
    for (int i = 0; i < 6; ++i) {
        s.thresh_capture_mv[i] = r.threshold_mv;
        s.vcc_gen_mv[i] = r.vcc_mv;
    }
    for (int i = 0; i < 54; ++i) {
        s.io_type[i] = IO_IN;
        s.io_pull[i] = PULL_DOWN;
    }
    s.state_clk_mode = SCLK_DISABLE;
    s.state_clk_src = SCLK_CH9;
    s.timebase_src = TIMEBASE_INTERNAL;
    s.ext_trig_50r = false;
    s.ext_in_threshold_mv = r.threshold_mv;
    // The trigger output must have the polarity of the external input it follows.
    const orvelapi_trigger_description_t* ext = nullptr;
    for (const auto* t : {&r.trigger_a, &r.trigger_b})
        if (t->type == TRG_EXT_RISING || t->type == TRG_EXT_FALLING) ext = t;
    // With no external trigger the polarity is left true; otherwise it is true exactly when that
    // trigger is rising.
    s.ext_trig_out_polarity = ext ? ext->type == TRG_EXT_RISING : true;
    s.trig_order = 0;
    return s;
}

}  // namespace orvel_cli
