#pragma once
// USB descriptors of the instrument's controller: one configuration with
// three interfaces; interface 2 carries the command link on two bulk
// endpoints (0x04 OUT, 0x84 IN, 512-byte packets).
#include <libusb.h>

#include <cstdint>
#include <vector>

#include "orvel_virtual/types.h"

namespace orvel_virtual::detail {

inline constexpr int interface_count = 3;
inline constexpr uint16_t bulk_max_packet = 512;
inline constexpr uint16_t lang_en_us = 0x0409;
// String descriptor indexes.
inline constexpr uint8_t string_manufacturer = 1;
inline constexpr uint8_t string_product = 2;
inline constexpr uint8_t string_serial = 3;

libusb_device_descriptor device_descriptor(const instrument_desc& desc);
// The descriptor as the device sends it for GET_DESCRIPTOR; empty: the
// request stalls.
std::vector<uint8_t> raw_descriptor(const instrument_desc& desc, uint8_t type, uint8_t index, uint16_t lang);
libusb_config_descriptor* new_config_descriptor();
void free_config_descriptor(libusb_config_descriptor* config);

}  // namespace orvel_virtual::detail
