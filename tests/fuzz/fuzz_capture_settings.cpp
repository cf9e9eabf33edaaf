// The caller's capture settings and simple triggers through the launch,
// without USB: built into the configuration record, stored as the device
// stores it, both trigger engines compiled for every group, and the
// configuration and output packets built. The packets are then read back
// with the instrument's own decoder.
//
// Input: byte 0 = model (bits 0-1, mod 3) and launch (bit 2: simple, else
// complex), then the settings record (556 bytes) and the two trigger
// descriptions (8 bytes each) as raw bytes; missing bytes are 0.
//
// A record is refused exactly when it breaks a rule of the launch (trigger
// type or channel: invalid argument; clock, depths, time base, pin modes and
// pulls, external trigger conflicts: invalid config). An accepted one is
// stored without refusal, compiles to empty trigger tables, and every field
// the instrument receives is the caller's value in its place: depths,
// clocks, thresholds and supplies per half, pin modes and pulls per channel,
// output clocks per group entry, and the simple triggers of the master group.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture_config.h"
#include "control/records.h"
#include "features/flexitrig/fxt_core.h"
#include "fuzz_check.h"
#include "hw/drivers/driver-orvx/internal/config_packet.h"
#include "hw/exception.h"

namespace {

constexpr std::size_t settings_size = sizeof(orvelapi_settings_t);
constexpr std::size_t trigger_size = sizeof(orvelapi_trigger_description_t);

// The caller's bytes, read as the integers they hold.
struct raw_bytes {
    uint8_t bytes[settings_size + 2 * trigger_size] = {};

    template <typename T>
    T at(std::size_t offset) const {
        T v;
        std::memcpy(&v, bytes + offset, sizeof v);
        return v;
    }
    uint64_t depth() const { return at<uint64_t>(offsetof(orvelapi_settings_t, sampling_depth)); }
    uint64_t post() const { return at<uint64_t>(offsetof(orvelapi_settings_t, post_trig_depth)); }
    uint32_t s_clk() const { return at<uint32_t>(offsetof(orvelapi_settings_t, s_clk)); }
    uint32_t t_clk(std::size_t e) const { return at<uint32_t>(offsetof(orvelapi_settings_t, t_clk) + 4 * e); }
    uint16_t thresh(std::size_t h) const {
        return at<uint16_t>(offsetof(orvelapi_settings_t, thresh_capture_mv) + 2 * h);
    }
    uint16_t vcc(std::size_t h) const { return at<uint16_t>(offsetof(orvelapi_settings_t, vcc_gen_mv) + 2 * h); }
    uint32_t io_type(std::size_t c) const { return at<uint32_t>(offsetof(orvelapi_settings_t, io_type) + 4 * c); }
    uint32_t io_pull(std::size_t c) const { return at<uint32_t>(offsetof(orvelapi_settings_t, io_pull) + 4 * c); }
    uint32_t u32_field(std::size_t offset) const { return at<uint32_t>(offset); }
    uint8_t u8_field(std::size_t offset) const { return at<uint8_t>(offset); }
    int32_t trigger_type(std::size_t e) const { return at<int32_t>(settings_size + e * trigger_size); }
    int8_t trigger_channel(std::size_t e) const { return at<int8_t>(settings_size + e * trigger_size + 4); }

    orvelapi_settings_t settings() const {
        orvelapi_settings_t s;
        std::memcpy(&s, bytes, settings_size);
        return s;
    }
    orvelapi_trigger_description_t trigger(std::size_t e) const {
        orvelapi_trigger_description_t t;
        std::memcpy(&t, bytes + settings_size + e * trigger_size, trigger_size);
        return t;
    }
};

bool trigger_valid(int32_t type, int8_t ch) {
    const bool master_channel = ch >= 0 && ch < 18;
    switch (type) {
        case 0:
        case 1:
        case 2:
            return master_channel;
        case 3:
            return master_channel || ch == -1;
        case 15:
        case 31:
        case 99:
            return true;
        default:
            return false;
    }
}

// The deepest capture the launch accepts, as the public header states it.
constexpr uint64_t deepest_capture = 9'223'372'036'854'775;

// What the public header promises the launch accepts, for a model of `groups` groups.
bool settings_valid(const raw_bytes& r, bool simple, std::size_t groups) {
    if (r.s_clk() == 0 || r.depth() == 0 || r.depth() > deepest_capture || r.post() > r.depth()) return false;
    // Output supplies of the halves the model has: 1800-3300 mV, or 0 (off).
    for (std::size_t h = 0; h < 2 * groups; ++h)
        if (r.vcc(h) != 0 && (r.vcc(h) < 1800 || r.vcc(h) > 3300)) return false;
    const uint32_t timebase = r.u32_field(offsetof(orvelapi_settings_t, timebase_src));
    if (timebase != 2 && timebase != 3) return false;
    for (std::size_t c = 0; c < 54; ++c)
        if (r.io_type(c) > 2 || r.io_pull(c) > 1) return false;
    if (simple) {
        const int32_t a = r.trigger_type(0);
        if (a == 15 || a == 31) {
            // The external input drives engine 0 alone, and the trigger output
            // follows its polarity.
            if (r.trigger_type(1) != 99) return false;
            const bool out_polarity = r.u8_field(offsetof(orvelapi_settings_t, ext_trig_out_polarity)) != 0;
            if (out_polarity != (((a >> 4) & 1) != 0)) return false;
        }
    }
    return true;
}

void check_simple_trigger(const orvel::config::group_t::trigger_t& t, std::size_t e, int32_t type, int8_t ch) {
    const auto& f = t.fast[e];
    const uint32_t bit = uint32_t(1) << (uint8_t(ch) % 32);
    switch (type) {
        case 0:
        case 1:
        case 2:
            FUZZ_CHECK(t.select_fast[e] == 1 && f.fast_mask == ~bit && f.fast_level == ((type & 1) ? bit : 0));
            FUZZ_CHECK(f.fast_type == 0 && f.fast_any_edge == 0 && f.ext_enable == 0);
            break;
        case 3:
            FUZZ_CHECK(t.select_fast[e] == 1 && f.fast_mask == (ch == -1 ? 0 : ~bit) && f.fast_level == 0);
            FUZZ_CHECK(f.fast_any_edge == 1 && f.ext_enable == 0);
            break;
        case 15:
        case 31:
            FUZZ_CHECK(t.select_fast[e] == 1 && f.ext_enable == 1 && f.ext_in_pol == ((type >> 4) & 1));
            FUZZ_CHECK(f.fast_mask == 0xFFFFFFFFu && f.fast_level == 0 && f.fast_any_edge == 0);
            break;
        default:
            FUZZ_CHECK(t.select_fast[e] == 0 && f.ext_enable == 0);
            break;
    }
}

// The record against the caller's bytes.
void check_record(const orvel::config& cfg, const orvel::capabilities& caps, const raw_bytes& r, bool simple) {
    const std::size_t groups = caps.groups_count;
    FUZZ_CHECK(cfg.groups.size() == groups);
    for (std::size_t i = 0; i < groups; ++i) FUZZ_CHECK((cfg.groups[i].master != 0) == (i + 1 == groups));
    FUZZ_CHECK(cfg.sampling_depth == r.depth() && cfg.post_trig_depth == r.post() && cfg.s_clk == r.s_clk());
    FUZZ_CHECK(cfg.timebase_src == r.u8_field(offsetof(orvelapi_settings_t, timebase_src)));
    FUZZ_CHECK(cfg.ext_in_threshold_mv == r.at<uint16_t>(offsetof(orvelapi_settings_t, ext_in_threshold_mv)));
    FUZZ_CHECK(cfg.global_trigger.ext_trig_50r == (r.u8_field(offsetof(orvelapi_settings_t, ext_trig_50r)) != 0));
    FUZZ_CHECK(cfg.global_trigger.trig_out_polarity ==
               (r.u8_field(offsetof(orvelapi_settings_t, ext_trig_out_polarity)) != 0));
    for (std::size_t i = 0; i < groups; ++i) {
        const auto& g = cfg.groups[i];
        for (std::size_t e = 0; e < 2; ++e) FUZZ_CHECK(g.trigger.flex[e].clk == (simple ? 250000000u : r.t_clk(e)));
        FUZZ_CHECK(g.state_clk_mode == r.u8_field(offsetof(orvelapi_settings_t, state_clk_mode)));
        FUZZ_CHECK(g.state_clk_src == r.u8_field(offsetof(orvelapi_settings_t, state_clk_src)));
        // Output clock entry i belongs to vector element i.
        for (std::size_t k = 0; k < 2; ++k) {
            FUZZ_CHECK(g.oci.oci_clk_out_enable[k] ==
                       (r.u8_field(offsetof(orvelapi_settings_t, oci_clk_out_enable) + 2 * i + k) != 0));
            FUZZ_CHECK(g.oci.oci_clk_out_freq[k] ==
                       r.at<uint64_t>(offsetof(orvelapi_settings_t, oci_clk_out_freq) + 8 * (2 * i + k)));
        }
    }
    // Threshold and supply entry h: half h mod 2 of natural group h / 2.
    for (std::size_t h = 0; h < 2 * groups; ++h) {
        const auto& half = cfg.natural_group(h / 2).halves[h % 2];
        FUZZ_CHECK(half.thresh_capture_mv == r.thresh(h) && half.vcc_gen_mv == r.vcc(h));
    }
    for (std::size_t c = 0; c < caps.channels; ++c) {
        const auto at = orvel::locate_channel(c);
        const auto& half = cfg.natural_group(at.natural_group).halves[at.half];
        FUZZ_CHECK(half.io_type[at.pin] == r.io_type(c) && half.io_pull[at.pin] == r.io_pull(c));
    }
    const auto& master = cfg.master_group();
    if (simple) {
        for (std::size_t e = 0; e < 2; ++e)
            check_simple_trigger(master.trigger, e, r.trigger_type(e), r.trigger_channel(e));
        const bool both = master.trigger.select_fast[0] && master.trigger.select_fast[1];
        FUZZ_CHECK(master.trig_order == (both ? 3 : 0));
    } else {
        FUZZ_CHECK(master.trigger.select_fast[0] == 0 && master.trigger.select_fast[1] == 0);
    }
    if (!simple || groups > 1)
        FUZZ_CHECK(cfg.groups[0].trig_order == r.u8_field(offsetof(orvelapi_settings_t, trig_order)));
}

// The packets the capture sends, read back by the instrument.
void check_packets(const orvel::config& cfg) {
    const std::size_t groups = cfg.groups.size();
    std::string why;
    const auto got = orvel_virtual::control::decode_capture_settings(orvel::build_config_packet(cfg), groups, why);
    FUZZ_CHECK(got.has_value());
    FUZZ_CHECK(got->timebase_src == cfg.timebase_src && got->s_clk == cfg.s_clk);
    FUZZ_CHECK(got->sampling_depth == cfg.sampling_depth && got->post_trig_depth == cfg.post_trig_depth);
    FUZZ_CHECK(got->ctrl_a == 0 && got->ctrl_c == 0);
    FUZZ_CHECK(got->ext_trig_50r == cfg.global_trigger.ext_trig_50r);
    FUZZ_CHECK(got->trig_out_polarity == cfg.global_trigger.trig_out_polarity);
    FUZZ_CHECK(got->ext_trig_mode == cfg.global_trigger.ext_trig_mode);
    FUZZ_CHECK(got->ext_in_threshold_mv == cfg.ext_in_threshold_mv);
    for (std::size_t i = 0; i < groups; ++i) {
        const auto& want = cfg.groups[i];
        const auto& g = got->groups[i];
        for (std::size_t h = 0; h < 2; ++h) {
            FUZZ_CHECK(g.halves[h].thresh_capture_mv == want.halves[h].thresh_capture_mv);
            FUZZ_CHECK(g.halves[h].vcc_gen_mv == want.halves[h].vcc_gen_mv);
            FUZZ_CHECK(g.halves[h].io_pull == want.halves[h].io_pull && g.halves[h].io_type == want.halves[h].io_type);
        }
        FUZZ_CHECK(g.state_clk_mode == want.state_clk_mode && g.state_clk_src == want.state_clk_src);
        FUZZ_CHECK(g.master == want.master && g.trig_order == want.trig_order);
        for (std::size_t e = 0; e < 2; ++e) {
            FUZZ_CHECK(g.flex[e].clk == want.trigger.flex[e].clk && g.flex[e].words == want.trigger.flex[e].words);
            const auto& f = want.trigger.fast[e];
            FUZZ_CHECK(g.fast[e].ext_enable == f.ext_enable && g.fast[e].ext_in_pol == f.ext_in_pol);
            FUZZ_CHECK(g.fast[e].type == f.fast_type && g.fast[e].any_edge == f.fast_any_edge);
            FUZZ_CHECK(g.fast[e].mask == f.fast_mask && g.fast[e].level == f.fast_level);
            FUZZ_CHECK(g.select_fast[e] == want.trigger.select_fast[e]);
        }
        FUZZ_CHECK(g.output.clk_out_enable == want.oci.oci_clk_out_enable);
        FUZZ_CHECK(g.output.clk_out_freq == want.oci.oci_clk_out_freq);
    }
    const auto outputs = orvel_virtual::control::decode_output_settings(orvel::build_oci_packet(cfg), groups, why);
    FUZZ_CHECK(outputs.has_value());
    for (std::size_t i = 0; i < groups; ++i) {
        FUZZ_CHECK((*outputs)[i].output.clk_out_freq == cfg.groups[i].oci.oci_clk_out_freq);
        for (std::size_t h = 0; h < 2; ++h)
            FUZZ_CHECK((*outputs)[i].halves[h].io_type == cfg.groups[i].halves[h].io_type);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const hw::model_t models[] = {hw::model_t::ORVEL_S, hw::model_t::ORVEL_M, hw::model_t::ORVEL_L};
    const hw::model_t model = models[(data[0] & 3) % 3];
    const bool simple = (data[0] & 4) != 0;
    raw_bytes r;
    std::memcpy(r.bytes, data + 1, std::min(size - 1, sizeof r.bytes));

    const orvel::capabilities caps(model);
    std::optional<api_utils::simple_triggers> triggers;
    if (simple) triggers = api_utils::simple_triggers{r.trigger(0), r.trigger(1)};
    const bool triggers_ok = !simple || (trigger_valid(r.trigger_type(0), r.trigger_channel(0)) &&
                                         trigger_valid(r.trigger_type(1), r.trigger_channel(1)));
    orvel::config cfg;
    try {
        cfg = api_utils::build_capture_config(caps, r.settings(), triggers);
    } catch (const hw::exception& e) {
        FUZZ_CHECK(!triggers_ok || !settings_valid(r, simple, caps.groups_count));
        FUZZ_CHECK(e.code() == (triggers_ok ? hw::invalid_config : hw::invalid_argument));
        return 0;
    }
    FUZZ_CHECK(triggers_ok && settings_valid(r, simple, caps.groups_count));
    check_record(cfg, caps, r, simple);

    // Stored as the device stores a launch's record: never refused here.
    orvel::config device;
    orvel::set_config(device, cfg);
    const bool external = simple && (r.trigger_type(0) == 15 || r.trigger_type(0) == 31);
    FUZZ_CHECK(device.global_trigger.ext_trig_mode == (external ? 0u : 1u));

    // Both engines compiled for every group as the capture does: the launch
    // fills no step list, so every table is empty and the clocks are the
    // engines' fastest.
    fxt::core engines[2] = {fxt::core(model), fxt::core(model)};
    for (std::size_t index = 0; index < device.groups.size(); ++index) {
        for (std::size_t e = 0; e < 2; ++e) {
            auto& flex = device.groups[index].trigger.flex[e];
            flex.tmp_loading_vector =
                engines[e].get_steps().build_device_data<uint64_t>((device.groups.size() - index - 1) * 18);
            FUZZ_CHECK(flex.tmp_loading_vector.empty());
            flex.words = uint8_t(flex.tmp_loading_vector.size());
            flex.clk = engines[e].get_clock().get();
            FUZZ_CHECK(flex.clk == engines[e].get_caps().max_clk);
        }
    }
    check_packets(device);
    return 0;
}
