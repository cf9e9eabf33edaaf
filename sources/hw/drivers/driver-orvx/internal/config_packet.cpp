/*
 * Serializes a configuration record into the two byte packets the command link carries, with
 * wire::writer putting every multi-byte field out little-endian. put_half and put_oci write the
 * half and output-engine sub-records. put_group nests two halves, the trigger block and an output
 * block into one group record. The two public builders wrap the groups in vector order, one with
 * the globals and one with nothing. Each builder reserves its expected size and checks the final
 * size against the format constants, so a field added or resized without updating them trips a
 * contract.
 */
#include "hw/drivers/driver-orvx/internal/config_packet.h"

#include "hw/drivers/driver-orvx/internal/wire.h"
#include "kor_cpp/utils/contract.h"

namespace orvel {

namespace {

using namespace config_format;

void put_half(wire::writer& w, const config::half_t& h) {
    w.put(half_version).put(h.thresh_capture_mv).put(h.vcc_gen_mv).put_all(h.io_pull).put_all(h.io_type);
}

void put_oci(wire::writer& w, const config::group_t::oci_block& o) {
    w.put(oci_version).put(o.oci_a).put(o.oci_b).put(o.oci_loading).put(o.oci_pin_mask);
    w.put_all(o.oci_clk_out_enable).put_all(o.oci_clk_out_freq);
}

// The group size is measured from the writer's size on entry, so the check covers only this
// group's bytes, whatever was written before it.
void put_group(wire::writer& w, const config::group_t& g) {
    const std::size_t start = w.size();
    w.put(group_version);
    put_half(w, g.halves[0]);
    put_half(w, g.halves[1]);
    w.put(g.state_clk_mode).put(g.state_clk_src).put(g.master);
    w.put(trigger_version);
    for (const auto& f : g.trigger.flex) w.put(flex_version).put(f.clk).put(f.words);
    for (const auto& f : g.trigger.fast) {
        w.put(fast_version).put(f.ext_enable).put(f.ext_in_pol).put(f.fast_type).put(f.fast_any_edge);
        w.put(f.fast_mask).put(f.fast_level);
    }
    w.put_all(g.trigger.select_fast);
    w.put(g.trig_order).put(g.group_flag_a);
    put_oci(w, g.oci);
    w.put(g.group_flag_b);
    KOR_CONTRACT(w.size() - start == group_bytes);
}

}  // namespace

std::vector<uint8_t> build_config_packet(const config& cfg) {
    // Example: two groups give 35 + 2 × 120 = 275 bytes, reserved here and checked again once the
    // end marker is written.
    wire::writer w(packet_overhead + group_bytes * cfg.groups.size());
    w.put(record_version);
    for (const auto& g : cfg.groups) put_group(w, g);
    w.put(cfg.timebase_src).put(cfg.s_clk).put(cfg.sampling_depth).put(cfg.post_trig_depth);
    w.put(cfg.ctrl_a).put(cfg.ctrl_c);
    w.put(global_trigger_version)
        .put(cfg.global_trigger.ext_trig_50r)
        .put(cfg.global_trigger.trig_out_polarity)
        .put(uint8_t(cfg.global_trigger.ext_trig_mode));
    // The end marker is the last field, so it closes the 35 bytes of overhead counted around the
    // group records.
    w.put(cfg.ext_in_threshold_mv).put(cfg.tail_a).put(end_marker);
    KOR_CONTRACT(w.size() == packet_overhead + group_bytes * cfg.groups.size());
    return w.take();
}

std::vector<uint8_t> build_oci_packet(const config& cfg) {
    // A group here is the output block plus two 23-byte halves, so the 72-byte constant leaves 26
    // bytes for the block put_oci writes.
    wire::writer w(oci_group_bytes * cfg.groups.size());
    for (const auto& g : cfg.groups) {
        put_oci(w, g.oci);
        put_half(w, g.halves[0]);
        put_half(w, g.halves[1]);
    }
    KOR_CONTRACT(w.size() == oci_group_bytes * cfg.groups.size());
    return w.take();
}

}  // namespace orvel
