/*
 * Decodes the instrument's status reports into status_t records and copies those records under
 * their locks. decode_status and apply_oci_ready_bits each start from a copy of the previous
 * record, change it and return it, so a report that throws partway leaves the caller's record
 * untouched. A report is a 9-byte header followed by group entries, each a versioned group part
 * holding two versioned engine parts.
 */
#include "hw/drivers/driver-orvx/internal/status.h"

#include <stdexcept>
#include <string>

#include "hw/drivers/driver-orvx/internal/wire.h"

namespace orvel {

// Only the source's lock is taken; the new object's mutex is freshly constructed, not copied.
status_t::status_t(const status_t& other) {
    std::lock_guard lock(other.mutex_);
    mcu_major = other.mcu_major;
    mcu_minor = other.mcu_minor;
    mcu_build = other.mcu_build;
    state_a = other.state_a;
    flag_a = other.flag_a;
    flag_b = other.flag_b;
    groups = other.groups;
}

status_t& status_t::operator=(const status_t& other) {
    if (this == &other) return *this;
    // The source is copied under its own lock before the target's lock is taken, so the two locks
    // are never held at the same time.
    status_t copy(other);
    std::lock_guard lock(mutex_);
    mcu_major = copy.mcu_major;
    mcu_minor = copy.mcu_minor;
    mcu_build = copy.mcu_build;
    state_a = copy.state_a;
    flag_a = copy.flag_a;
    flag_b = copy.flag_b;
    groups = std::move(copy.groups);
    return *this;
}

namespace {

void expect_version(uint8_t got, uint8_t min, uint8_t max, const char* what) {
    if (got < min || got > max)
        throw std::invalid_argument(std::string("status report: unknown ") + what + " version " + std::to_string(got));
}

void decode_group(wire::reader& r, status_t::group& g) {
    using namespace status_format;
    // The entry version decides which bytes are present: version 1 is 24 bytes including both
    // engines, 2 adds grp_flag_c (25) and 3 also adds grp_flag_e and grp_flag_f (27).
    const uint8_t v = r.get<uint8_t>();
    expect_version(v, min_entry_version, max_entry_version, "group entry");
    g.grp_flag_a = r.get_bool();
    g.grp_flag_b = r.get_bool();
    g.oci_ready = r.get_bool();
    if (v >= 2) g.grp_flag_c = r.get_bool();
    g.mem_overflow = r.get_bool();
    g.grp_flag_d = r.get_bool();
    g.trig_seen = r.get_bool();
    g.fpga_code = r.get<uint8_t>();
    g.data_blocks = r.get<uint8_t>();
    g.grp_byte_b = r.get<uint8_t>();
    // Each engine part is 7 bytes: its own version byte, then six fields.
    for (auto& e : g.engines) {
        expect_version(r.get<uint8_t>(), engine_version, engine_version, "engine entry");
        e.eng_flag_a = r.get_bool();
        e.eng_flag_b = r.get_bool();
        e.eng_byte = r.get<uint8_t>();
        e.eng_flag_c = r.get_bool();
        e.eng_flag_d = r.get_bool();
        e.eng_flag_e = r.get_bool();
    }
    if (v >= 3) {
        g.grp_flag_e = r.get_bool();
        g.grp_flag_f = r.get_bool();
    }
}

}  // namespace

status_t decode_status(std::span<const uint8_t> report, const status_t& previous, std::size_t max_groups) {
    using namespace status_format;
    // Working on a copy of previous lets fields that an older entry version omits keep their
    // earlier values.
    status_t s(previous);
    wire::reader r(report);
    expect_version(r.get<uint8_t>(), report_version, report_version, "report");
    s.mcu_major = r.get<uint8_t>();
    s.mcu_minor = r.get<uint8_t>();
    s.mcu_build = r.get<uint16_t>();
    s.state_a = r.get<uint8_t>();
    s.flag_a = r.get_bool();
    s.flag_b = r.get_bool();
    const uint8_t n = r.get<uint8_t>();
    // The count is checked before resizing, so an oversized count throws before any entry is read.
    if (n > max_groups)
        throw std::out_of_range("status report: " + std::to_string(n) + " group entries, the instrument has " +
                                std::to_string(max_groups));
    // Resizing drops trailing groups or appends default ones; groups that remain keep their
    // earlier values for the fields this report does not carry.
    s.groups.resize(n);
    for (auto& g : s.groups) decode_group(r, g);
    return s;
}

status_t apply_oci_ready_bits(std::span<const uint8_t> report, const status_t& previous) {
    if (report.empty()) throw std::out_of_range("output-engine ready report without its bit field");
    status_t s(previous);
    // Example: a first byte of 0x05 with three groups marks groups 0 and 2 ready and group 1 not;
    // bits past the group count are ignored.
    for (std::size_t i = 0; i < s.groups.size() && i < 8; ++i) s.groups[i].oci_ready = ((report[0] >> i) & 1) != 0;
    return s;
}

bool all_oci_ready(const status_t& status) {
    for (const auto& g : status.groups)
        if (!g.oci_ready) return false;
    return true;
}

}  // namespace orvel
