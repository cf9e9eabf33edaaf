#pragma once
// The instrument's own framing of the command link, written apart from the
// host's packet code so that each checks the other:
//   0x55 0xAA | L (2 bytes, big-endian) | endpoint | payload | ack | CRC-16 (big-endian)
// L counts endpoint..CRC; the CRC (CCITT-FALSE) covers endpoint, payload, ack.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvel_virtual/types.h"

namespace orvel_virtual::detail {

inline constexpr size_t max_frame_payload = 65535 - 4;

uint16_t crc16_ccitt_false(std::span<const uint8_t> data, uint16_t crc = 0xFFFF);

// The whole frame; std::length_error when the payload is too long.
std::vector<uint8_t> encode_frame(uint8_t endpoint, uint8_t ack, std::span<const uint8_t> payload);

// Finds frames in a byte stream fed in chunks of any size. Not thread-safe.
class frame_decoder {
public:
    struct result {
        std::vector<frame> frames;
        size_t bad = 0;  // frames dropped for a bad CRC or an impossible length
    };
    void feed(std::span<const uint8_t> bytes, result& out);
    void reset();

private:
    enum class phase { marker, length, body };
    phase phase_ = phase::marker;
    uint8_t last_ = 0;
    bool have_last_ = false;
    uint16_t length_ = 0;
    size_t length_bytes_ = 0;
    std::vector<uint8_t> body_;
};

}  // namespace orvel_virtual::detail
