#pragma once
// The instrument's last status report, shared between the receiving thread
// of the command link (which writes it) and the capture procedure and the API
// (which read it).
//
// Threading: the fields are plain data for the thread that owns a copy. The
// shared record is only written through assignment, which takes its lock, and
// other threads read it through snapshot() (or a copy), which takes the lock
// too; a reader never sees half a report.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace orvel {

struct status_t {
    struct engine {
        bool eng_flag_a = false;
        bool eng_flag_b = false;
        uint8_t eng_byte = 0;
        bool eng_flag_c = false;
        bool eng_flag_d = false;
        bool eng_flag_e = false;
    };

    struct group {
        bool grp_flag_a = false;
        bool grp_flag_b = false;
        bool oci_ready = false;
        bool grp_flag_c = false;    // entry version >= 2
        bool mem_overflow = false;  // the group's sample memory has overflowed
        bool grp_flag_d = false;
        bool trig_seen = false;   // the instrument has triggered (read on the first entry)
        bool grp_flag_e = false;  // entry version >= 3
        bool grp_flag_f = false;  // entry version >= 3
        uint8_t fpga_code = 0;    // major in the high nibble, minor in the low one
        uint8_t data_blocks = 0;  // sample data held, in units of 32 000 000 bytes
        uint8_t grp_byte_b = 0;
        std::array<engine, 2> engines{};
    };

    uint8_t mcu_major = 0;
    uint8_t mcu_minor = 0;
    uint16_t mcu_build = 0;
    uint8_t state_a = 0;
    bool flag_a = false;
    bool flag_b = false;
    std::vector<group> groups;

    status_t() = default;
    explicit status_t(std::size_t groups_count) : groups(groups_count) {}
    // Copying reads the source under its lock; assigning writes the target
    // under its lock.
    status_t(const status_t& other);
    status_t& operator=(const status_t& other);

    status_t snapshot() const { return *this; }

private:
    mutable std::mutex mutex_;
};

namespace status_format {
inline constexpr uint8_t report_version = 1;
inline constexpr uint8_t engine_version = 1;
inline constexpr uint8_t min_entry_version = 1;
inline constexpr uint8_t max_entry_version = 3;
inline constexpr std::size_t header_bytes = 9;
}  // namespace status_format

// Decodes a status report on top of `previous` (fields that an older entry
// version does not carry keep their value) and returns the new record. A
// report that is short, whose report, entry or engine version is unknown, or
// that holds more than `max_groups` group entries is refused as a whole:
// std::out_of_range for the size errors, std::invalid_argument for versions.
status_t decode_status(std::span<const uint8_t> report, const status_t& previous, std::size_t max_groups);

// Applies an output-engine ready report on top of `previous`: bit i of its
// first byte is the ready bit of group i, for every group the record has (at
// most 8); everything else keeps its value. An empty report is refused with
// std::out_of_range.
status_t apply_oci_ready_bits(std::span<const uint8_t> report, const status_t& previous);

// True when every group's output engine is ready; also with no groups.
bool all_oci_ready(const status_t& status);

}  // namespace orvel
