#include "capture_config.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "hw/exception.h"
#include "hw/orvel/internal/capture_limits.h"

namespace api_utils {

// The public header states the depth limit to clients.
static_assert(orvel::max_sampling_depth == ORVELAPI_MAX_SAMPLING_DEPTH);

namespace {

// A field of the caller's record read as the integer it is stored as, without
// going through its C++ type (a bool byte of 2 or an enum value of 12345 is
// then just a number to check).
template <typename Int>
Int raw(const orvelapi_settings_t& s, std::size_t offset) {
    Int v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&s) + offset, sizeof v);
    return v;
}

// Value 2 has no name in the public enumeration. It is accepted as a channel
// trigger and, like TRG_FALLING, expects the low level.
constexpr int32_t trg_unnamed_low = 2;

// The record carries a pin mode and a pull for every channel of the largest
// model; all of them are checked, whatever the handle's model.
constexpr std::size_t record_channels = std::extent_v<decltype(orvelapi_settings_t::io_type)>;
static_assert(record_channels == hw::max_channels &&
                  std::extent_v<decltype(orvelapi_settings_t::io_pull)> == record_channels,
              "the settings record must cover every channel of every model");

#define RAW_FIELD(type, field) raw<type>(settings, offsetof(orvelapi_settings_t, field))
#define RAW_ELEMENT(type, field, index) \
    raw<type>(settings, offsetof(orvelapi_settings_t, field) + (index) * sizeof(type))

struct trigger_raw {
    int32_t type;
    int8_t channel;
};

trigger_raw read_trigger(const orvelapi_trigger_description_t& t) {
    trigger_raw r{};
    std::memcpy(&r.type, reinterpret_cast<const unsigned char*>(&t) + offsetof(orvelapi_trigger_description_t, type),
                sizeof r.type);
    std::memcpy(&r.channel,
                reinterpret_cast<const unsigned char*>(&t) + offsetof(orvelapi_trigger_description_t, channel),
                sizeof r.channel);
    return r;
}

void check_trigger(const trigger_raw& t, const char* which) {
    const bool master_channel = t.channel >= 0 && t.channel < orvel::channels_per_group;
    bool ok = false;
    switch (t.type) {
        case TRG_FALLING:
        case TRG_RISING:
        case trg_unnamed_low:
            ok = master_channel;
            break;
        case TRG_CHANGE:
            ok = master_channel || t.channel == -1;
            break;
        case TRG_EXT_FALLING:
        case TRG_EXT_RISING:
        case TRG_NOTRIG:
            ok = true;
            break;
        default:
            break;
    }
    if (!ok)
        throw hw::exception(hw::invalid_argument, std::string("capture launch: ") + which + " type " +
                                                      std::to_string(t.type) + " with channel " +
                                                      std::to_string(t.channel) +
                                                      " (edges and levels take channels 0-17 of the master group)");
}

void refuse(const std::string& what) { throw hw::exception(hw::invalid_config, "capture settings: " + what); }

void check_settings(const orvelapi_settings_t& settings) {
    const auto depth = RAW_FIELD(uint64_t, sampling_depth);
    const auto post = RAW_FIELD(uint64_t, post_trig_depth);
    if (RAW_FIELD(uint32_t, s_clk) == 0) refuse("sampling clock of 0 Hz");
    if (depth == 0) refuse("sampling depth of 0");
    if (depth > orvel::max_sampling_depth)
        refuse("sampling depth " + std::to_string(depth) + " above " + std::to_string(orvel::max_sampling_depth));
    if (post > depth) refuse("post-trigger depth above the sampling depth");
    const auto timebase = RAW_FIELD(uint32_t, timebase_src);
    if (timebase != TIMEBASE_INTERNAL && timebase != TIMEBASE_EXTERNAL)
        refuse("time base source " + std::to_string(timebase));
    for (std::size_t c = 0; c < record_channels; ++c) {
        if (RAW_ELEMENT(uint32_t, io_type, c) > IO_OD) refuse("pin mode of channel " + std::to_string(c));
        if (RAW_ELEMENT(uint32_t, io_pull, c) > PULL_UP) refuse("pull of channel " + std::to_string(c));
    }
}

// The simple trigger of engine `e` written into the master group's block.
void apply_trigger(orvel::config::group_t::trigger_t& trig, std::size_t e, const trigger_raw& t) {
    auto& fast = trig.fast[e];
    const uint32_t bit = uint32_t{1} << (uint8_t(t.channel) % 32);
    switch (t.type) {
        case TRG_FALLING:
        case TRG_RISING:
        case trg_unnamed_low:
            trig.select_fast[e] = 1;
            fast.fast_mask = ~bit;
            fast.fast_level = t.type == TRG_RISING ? bit : 0;
            fast.fast_type = 0;
            fast.fast_any_edge = 0;
            break;
        case TRG_CHANGE:
            trig.select_fast[e] = 1;
            fast.fast_mask = t.channel == -1 ? 0 : ~bit;
            fast.fast_level = 0;
            fast.fast_type = 0;
            fast.fast_any_edge = 1;
            break;
        case TRG_EXT_FALLING:
        case TRG_EXT_RISING:
            trig.select_fast[e] = 1;
            fast.ext_enable = 1;
            fast.ext_in_pol = t.type == TRG_EXT_RISING ? 1 : 0;
            fast.fast_mask = 0xFFFFFFFFu;
            fast.fast_level = 0;
            fast.fast_type = 0;
            fast.fast_any_edge = 0;
            break;
        default:  // TRG_NOTRIG (the only other type check_trigger lets through): engine not used
            trig.select_fast[e] = 0;
            break;
    }
}

}  // namespace

orvel::config build_capture_config(const orvel::capabilities& caps, const orvelapi_settings_t& settings,
                                   const std::optional<simple_triggers>& triggers) {
    std::optional<trigger_raw> ta, tb;
    if (triggers) {
        ta = read_trigger(triggers->a);
        tb = read_trigger(triggers->b);
        check_trigger(*ta, "trigger");
        check_trigger(*tb, "trigger_b");
    }
    check_settings(settings);

    const std::size_t groups = caps.groups_count;
    orvel::config cfg = orvel::make_default_config(groups);
    cfg.sampling_depth = RAW_FIELD(uint64_t, sampling_depth);
    cfg.post_trig_depth = RAW_FIELD(uint64_t, post_trig_depth);
    cfg.s_clk = RAW_FIELD(uint32_t, s_clk);

    for (auto& g : cfg.groups) {
        g.trigger.flex[0].clk = triggers ? 250000000u : RAW_ELEMENT(uint32_t, t_clk, 0);
        g.trigger.flex[1].clk = triggers ? 250000000u : RAW_ELEMENT(uint32_t, t_clk, 1);
        g.state_clk_mode = uint8_t(RAW_FIELD(uint32_t, state_clk_mode));
        g.state_clk_src = uint8_t(RAW_FIELD(uint32_t, state_clk_src));
    }
    // Threshold and supply entry h belong to half h mod 2 of natural group h / 2.
    // A supply drives the target's pins: outside the instrument's range it is
    // refused; 0 (a zeroed record) leaves that half's supply at 0 V, off.
    for (std::size_t h = 0; h < std::size_t(groups) * 2; ++h) {
        auto& half = cfg.natural_group(h / 2).halves[h % 2];
        half.thresh_capture_mv = RAW_ELEMENT(uint16_t, thresh_capture_mv, h);
        const auto vcc = RAW_ELEMENT(uint16_t, vcc_gen_mv, h);
        if (vcc != 0 && (vcc < caps.vcc_gen_min_mv || vcc > caps.vcc_gen_max_mv))
            refuse("output supply voltage " + std::to_string(vcc) + " mV of half " + std::to_string(h) + " outside " +
                   std::to_string(caps.vcc_gen_min_mv) + " to " + std::to_string(caps.vcc_gen_max_mv) + " mV");
        half.vcc_gen_mv = vcc;
    }
    // Pin modes and pulls go to the pin each channel names.
    for (std::size_t c = 0; c < caps.channels; ++c) {
        const auto at = orvel::locate_channel(c);
        auto& half = cfg.natural_group(at.natural_group).halves[at.half];
        half.io_type[at.pin] = uint8_t(RAW_ELEMENT(uint32_t, io_type, c));
        half.io_pull[at.pin] = uint8_t(RAW_ELEMENT(uint32_t, io_pull, c));
    }

    cfg.timebase_src = uint8_t(RAW_FIELD(uint32_t, timebase_src));
    cfg.global_trigger.ext_trig_50r = RAW_FIELD(uint8_t, ext_trig_50r) != 0;
    cfg.ext_in_threshold_mv = RAW_FIELD(uint16_t, ext_in_threshold_mv);
    cfg.global_trigger.trig_out_polarity = RAW_FIELD(uint8_t, ext_trig_out_polarity) != 0;
    cfg.global_trigger.ext_trig_mode = 0;

    // Output clocks: settings entry g is vector element g.
    for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t k = 0; k < 2; ++k) {
            cfg.groups[g].oci.oci_clk_out_enable[k] = RAW_ELEMENT(uint8_t, oci_clk_out_enable, g * 2 + k) != 0;
            cfg.groups[g].oci.oci_clk_out_freq[k] = RAW_ELEMENT(uint64_t, oci_clk_out_freq, g * 2 + k);
        }
    cfg.groups[0].trig_order = RAW_FIELD(uint8_t, trig_order);

    if (triggers) {
        auto& master = cfg.master_group();
        apply_trigger(master.trigger, 0, *ta);
        apply_trigger(master.trigger, 1, *tb);
        master.trig_order = (master.trigger.select_fast[0] && master.trigger.select_fast[1]) ? 3 : 0;
    }

    // The external-trigger rules of the stored record, checked on a scratch
    // copy so the refusal comes before anything changes.
    try {
        orvel::config scratch;
        orvel::set_config(scratch, cfg);
    } catch (const hw::exception& e) {
        if (!e.message().empty()) throw;
        throw hw::exception(e.code(),
                            "capture settings: the external trigger conflicts with trigger_b or with the "
                            "trigger-output polarity");
    }
    return cfg;
}

#undef RAW_FIELD
#undef RAW_ELEMENT

}  // namespace api_utils
