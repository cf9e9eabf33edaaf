/*
 * Decodes the host's binary configuration packets into the plain records declared in records.h. A
 * little-endian cursor walks the packet, and per-record helpers read the half, output and group
 * records in a fixed field order. Each record opens with a format version byte that must match. A
 * short read or a version mismatch throws inside the helpers. The two public decoders first check
 * the exact packet size against the group count, then catch any throw, put its message in `why`
 * and return nullopt.
 */
#include "control/records.h"

#include <stdexcept>

namespace orvel_virtual::control {

namespace {

// Little-endian cursor over a received packet; a read past the end throws.
class cursor {
public:
    explicit cursor(std::span<const uint8_t> d) : d_(d) {}
    uint64_t le(std::size_t n) {
        // This compares the remaining byte count instead of computing pos_ + n, so a large n
        // cannot wrap around. pos_ only advances after this check passes, so it never exceeds the
        // size and the subtraction cannot underflow.
        if (d_.size() - pos_ < n) throw std::runtime_error("packet too short");
        uint64_t v = 0;
        // Byte i lands at bits 8*i. For example, the bytes 0x34 0x12 read with n = 2 give 0x1234.
        for (std::size_t i = 0; i < n; ++i) v |= uint64_t(d_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }
    uint8_t u8() { return uint8_t(le(1)); }
    uint16_t u16() { return uint16_t(le(2)); }
    uint32_t u32() { return uint32_t(le(4)); }
    uint64_t u64() { return le(8); }
    // Consumes one byte and refuses the packet unless it equals the expected version; `what` only
    // labels the message.
    void version(uint8_t expected, const char* what) {
        const uint8_t v = u8();
        if (v != expected)
            throw std::runtime_error(std::string(what) + " version " + std::to_string(v) + ", expected " +
                                     std::to_string(expected));
    }
    std::size_t pos() const { return pos_; }

private:
    std::span<const uint8_t> d_;
    std::size_t pos_ = 0;
};

// A half record is 23 bytes: the version byte, two 16-bit values, then 9 pull bytes and 9 type
// bytes.
half_settings half(cursor& c) {
    half_settings h;
    c.version(1, "half");
    h.thresh_capture_mv = c.u16();
    h.vcc_gen_mv = c.u16();
    for (auto& p : h.io_pull) p = c.u8();
    for (auto& t : h.io_type) t = c.u8();
    return h;
}

// An output block is 26 bytes: the version byte, three bytes, a 32-bit pin mask, two enable bytes
// and two 64-bit frequencies.
output_settings output(cursor& c) {
    output_settings o;
    c.version(2, "output block");
    o.oci_a = c.u8();
    o.oci_b = c.u8();
    o.oci_loading = c.u8();
    o.pin_mask = c.u32();
    for (auto& e : o.clk_out_enable) e = c.u8();
    for (auto& f : o.clk_out_freq) f = c.u64();
    return o;
}

group_settings group(cursor& c) {
    const std::size_t start = c.pos();
    group_settings g;
    c.version(2, "group");
    for (auto& h : g.halves) h = half(c);
    g.state_clk_mode = c.u8();
    g.state_clk_src = c.u8();
    g.master = c.u8();
    c.version(2, "trigger");
    for (auto& f : g.flex) {
        c.version(1, "flex engine");
        f.clk = c.u32();
        f.words = c.u8();
    }
    for (auto& f : g.fast) {
        c.version(1, "fast engine");
        f.ext_enable = c.u8();
        f.ext_in_pol = c.u8();
        f.type = c.u8();
        f.any_edge = c.u8();
        f.mask = c.u32();
        f.level = c.u32();
    }
    for (auto& s : g.select_fast) s = c.u8();
    g.trig_order = c.u8();
    g.flag_a = c.u8();
    g.output = output(c);
    g.flag_b = c.u8();
    // The fields read above add up to 120 bytes (1 + 2*23 + 3 + 1 + 2*6 + 2*14 + 2 + 1 + 1 + 26 +
    // 1). This check keeps the field list in step with the fixed record size that
    // decode_capture_settings assumes.
    if (c.pos() - start != 120) throw std::runtime_error("group record is not 120 bytes");
    return g;
}

}  // namespace

std::optional<capture_settings> decode_capture_settings(std::span<const uint8_t> packet, std::size_t groups,
                                                        std::string& why) {
    // The 35 bytes are the fields outside the group records, counted from the version byte through
    // the 4-byte end marker. For example, 2 groups need 35 + 240 = 275 bytes.
    const std::size_t expected = 35 + 120 * groups;
    if (packet.size() != expected) {
        why =
            "configuration packet of " + std::to_string(packet.size()) + " bytes, expected " + std::to_string(expected);
        return std::nullopt;
    }
    try {
        cursor c(packet);
        capture_settings s;
        c.version(2, "configuration");
        // Groups are stored in packet order, with no reordering here.
        for (std::size_t i = 0; i < groups; ++i) s.groups.push_back(group(c));
        s.timebase_src = c.u8();
        s.s_clk = c.u32();
        s.sampling_depth = c.u64();
        s.post_trig_depth = c.u64();
        s.ctrl_a = c.u8();
        s.ctrl_c = c.u8();
        c.version(1, "global trigger");
        s.ext_trig_50r = c.u8();
        s.trig_out_polarity = c.u8();
        s.ext_trig_mode = c.u8();
        s.ext_in_threshold_mv = c.u16();
        s.tail_a = c.u8();
        // The packet size was already exact, so a matching marker at this point means every byte
        // was consumed.
        if (c.u32() != 0xAABBCCDD) throw std::runtime_error("end marker missing");
        return s;
    } catch (const std::exception& e) {
        why = e.what();
        return std::nullopt;
    }
}

std::optional<std::vector<output_group_settings>> decode_output_settings(std::span<const uint8_t> packet,
                                                                         std::size_t groups, std::string& why) {
    // Each group is 72 bytes: one 26-byte output block plus two 23-byte halves. With zero groups,
    // only an empty packet is accepted, and it yields an empty vector.
    if (packet.size() != 72 * groups) {
        why = "output configuration of " + std::to_string(packet.size()) + " bytes, expected " +
              std::to_string(72 * groups);
        return std::nullopt;
    }
    try {
        cursor c(packet);
        std::vector<output_group_settings> out(groups);
        for (auto& g : out) {
            // In this packet the output block comes before the halves, the reverse of their order
            // inside a capture group record.
            g.output = output(c);
            for (auto& h : g.halves) h = half(c);
        }
        return out;
    } catch (const std::exception& e) {
        why = e.what();
        return std::nullopt;
    }
}

}  // namespace orvel_virtual::control
