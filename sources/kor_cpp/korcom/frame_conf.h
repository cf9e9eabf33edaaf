#pragma once
// Frame layout shared by the packetizer and the interpreter:
//   marker | length L (1 or 2 bytes, big-endian) | endpoint | payload | ack | CRC
// L counts the bytes after the length field.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kor_com {

// Carried opaquely; frames sent by the host carry 0.
enum class acknowledge : uint8_t { none = 0 };

// Optional transform of the block (endpoint..CRC) before sending, or its
// inverse after receiving.
using block_transform = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;

struct frame_conf {
    std::vector<uint8_t> marker{0x55, 0xAA};
    uint32_t length_width = 2;  // 1 or 2
    block_transform transform;  // empty: none
    bool has_transform() const { return static_cast<bool>(transform); }
};

}  // namespace kor_com
