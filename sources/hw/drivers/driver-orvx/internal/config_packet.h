#pragma once
// Wire form of the configuration record on the command link: the
// configuration packet and the output-engine packet. Multi-byte fields are
// little-endian; every structure starts with its one-byte format version.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hw/drivers/driver-orvx/internal/config.h"

namespace orvel {

namespace config_format {
inline constexpr uint8_t record_version = 2;
inline constexpr uint8_t group_version = 2;
inline constexpr uint8_t half_version = 1;
inline constexpr uint8_t trigger_version = 2;
inline constexpr uint8_t flex_version = 1;
inline constexpr uint8_t fast_version = 1;
inline constexpr uint8_t oci_version = 2;
inline constexpr uint8_t global_trigger_version = 1;
inline constexpr uint32_t end_marker = 0xAABBCCDD;

inline constexpr std::size_t half_bytes = 23;
inline constexpr std::size_t group_bytes = 120;
inline constexpr std::size_t packet_overhead = 35;  // everything but the group records
inline constexpr std::size_t oci_group_bytes = 72;
}  // namespace config_format

// 35 + 120 x groups bytes: the groups in vector order (natural group 0 last),
// then the globals and the end marker. Trigger tables are not part of it.
std::vector<uint8_t> build_config_packet(const config& cfg);

// 72 bytes per group in vector order: output block then both halves.
std::vector<uint8_t> build_oci_packet(const config& cfg);

}  // namespace orvel
