// The status channel as the status getter handles it: a sequence of status
// reports (endpoint 7) and output-engine ready reports (endpoint 71), each
// decoded on top of the record the previous ones left.
//
// Input: byte 0 = the device's group count (0-3; the getter then accepts as
// many entries, or 3 when it has none), then packets [kind, length, bytes...]
// (even kind: status report, odd kind: ready report).
//
// A status report must be accepted exactly when it is well formed (report and
// engine versions 1, entry versions 1-3, no more entries than allowed, long
// enough); a refusal is std::out_of_range or std::invalid_argument and leaves
// the record as it was. An accepted report, written back with the versions
// it used, gives exactly the bytes it was read from (booleans as 0/1), and
// the fields an older entry version lacks keep their earlier values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "hw/drivers/driver-orvx/internal/status.h"

namespace {

using orvel::status_t;

constexpr std::size_t engine_bytes = 7;

std::size_t entry_bytes(uint8_t version) {
    return 10 + (version >= 2 ? 1 : 0) + 2 * engine_bytes + (version >= 3 ? 2 : 0);
}

// Whether the report is well formed; its entry versions go to `versions`.
bool well_formed(std::span<const uint8_t> r, std::size_t max_groups, std::vector<uint8_t>& versions) {
    if (r.size() < 9 || r[0] != 1 || r[8] > max_groups) return false;
    std::size_t pos = 9;
    for (std::size_t g = 0; g < r[8]; ++g) {
        if (pos >= r.size()) return false;
        const uint8_t v = r[pos];
        if (v < 1 || v > 3 || r.size() - pos < entry_bytes(v)) return false;
        const std::size_t engines = pos + 10 + (v >= 2 ? 1 : 0);
        if (r[engines] != 1 || r[engines + engine_bytes] != 1) return false;
        versions.push_back(v);
        pos += entry_bytes(v);
    }
    return true;
}

std::vector<uint8_t> encode(const status_t& s, const std::vector<uint8_t>& versions) {
    std::vector<uint8_t> out{1,         s.mcu_major, s.mcu_minor, uint8_t(s.mcu_build),    uint8_t(s.mcu_build >> 8),
                             s.state_a, s.flag_a,    s.flag_b,    uint8_t(s.groups.size())};
    for (std::size_t i = 0; i < s.groups.size(); ++i) {
        const auto& g = s.groups[i];
        const uint8_t v = versions[i];
        out.insert(out.end(), {v, g.grp_flag_a, g.grp_flag_b, g.oci_ready});
        if (v >= 2) out.push_back(g.grp_flag_c);
        out.insert(out.end(), {g.mem_overflow, g.grp_flag_d, g.trig_seen, g.fpga_code, g.data_blocks, g.grp_byte_b});
        for (const auto& e : g.engines)
            out.insert(out.end(),
                       {1, e.eng_flag_a, e.eng_flag_b, e.eng_byte, e.eng_flag_c, e.eng_flag_d, e.eng_flag_e});
        if (v >= 3) out.insert(out.end(), {g.grp_flag_e, g.grp_flag_f});
    }
    return out;
}

// The report's bytes as encode() writes them: flags as 0/1.
std::vector<uint8_t> normalised(std::span<const uint8_t> r, const std::vector<uint8_t>& versions) {
    std::vector<uint8_t> out(r.begin(), r.begin() + 9);
    for (std::size_t i : {6, 7}) out[i] = out[i] != 0;
    std::size_t pos = 9;
    for (uint8_t v : versions) {
        std::vector<uint8_t> entry(r.begin() + std::ptrdiff_t(pos), r.begin() + std::ptrdiff_t(pos + entry_bytes(v)));
        const std::size_t bytes_at = v >= 2 ? 8 : 7;  // fpga_code, data_blocks, grp_byte_b
        for (std::size_t k = 1; k < entry.size(); ++k) {
            const std::size_t e = k >= bytes_at + 3 ? (k - bytes_at - 3) : 0;
            const bool is_byte = (k >= bytes_at && k < bytes_at + 3) ||  // group bytes
                                 (k >= bytes_at + 3 && k < bytes_at + 3 + 2 * engine_bytes &&
                                  (e % engine_bytes == 0 || e % engine_bytes == 3));  // engine version, eng_byte
            if (!is_byte) entry[k] = entry[k] != 0;
        }
        out.insert(out.end(), entry.begin(), entry.end());
        pos += entry_bytes(v);
    }
    return out;
}

void status_report(std::span<const uint8_t> report, status_t& state, std::size_t max_groups) {
    std::vector<uint8_t> versions;
    const bool expected = well_formed(report, max_groups, versions);
    status_t decoded;
    try {
        decoded = orvel::decode_status(report, state, max_groups);
    } catch (const std::out_of_range&) {
        FUZZ_CHECK(!expected);
        return;
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(!expected);
        return;
    }
    FUZZ_CHECK(expected);
    FUZZ_CHECK(decoded.groups.size() == report[8] && decoded.groups.size() <= max_groups);
    FUZZ_CHECK(encode(decoded, versions) == normalised(report, versions));
    for (std::size_t i = 0; i < decoded.groups.size(); ++i) {
        const status_t::group before = i < state.groups.size() ? state.groups[i] : status_t::group{};
        const auto& g = decoded.groups[i];
        if (versions[i] < 2) FUZZ_CHECK(g.grp_flag_c == before.grp_flag_c);
        if (versions[i] < 3) FUZZ_CHECK(g.grp_flag_e == before.grp_flag_e && g.grp_flag_f == before.grp_flag_f);
    }
    state = decoded;
}

void ready_report(std::span<const uint8_t> report, status_t& state) {
    status_t next;
    try {
        next = orvel::apply_oci_ready_bits(report, state);
    } catch (const std::out_of_range&) {
        FUZZ_CHECK(report.empty());
        return;
    }
    FUZZ_CHECK(!report.empty());
    FUZZ_CHECK(next.groups.size() == state.groups.size());
    bool all = true;
    for (std::size_t i = 0; i < next.groups.size(); ++i) {
        const bool bit = i < 8 && ((report[0] >> i) & 1);
        const auto& g = next.groups[i];
        FUZZ_CHECK(g.oci_ready == (i < 8 ? bit : state.groups[i].oci_ready));
        FUZZ_CHECK(g.fpga_code == state.groups[i].fpga_code && g.trig_seen == state.groups[i].trig_seen);
        all = all && g.oci_ready;
    }
    FUZZ_CHECK(orvel::all_oci_ready(next) == all);
    FUZZ_CHECK(next.mcu_build == state.mcu_build && next.flag_b == state.flag_b);
    state = next;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const std::size_t groups = in.u8() % 4;
    status_t state(groups);
    const std::size_t max_groups = groups != 0 ? groups : 3;
    while (!in.empty()) {
        const uint8_t kind = in.u8();
        const auto packet = in.take(in.u8());
        if (kind & 1)
            ready_report(packet, state);
        else
            status_report(packet, state, max_groups);
    }
    return 0;
}
