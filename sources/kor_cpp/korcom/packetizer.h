/*
 * Builds outgoing frames in two stages. First it forms the block of endpoint, data, ack and a
 * big-endian CRC-16, then applies the optional transform. Only after that does it prefix the
 * marker and the length of the final block. The configuration is read-only after construction, so
 * packetize keeps no state between calls.
 */
#pragma once
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "kor_cpp/korcom/crc.h"
#include "kor_cpp/korcom/frame_conf.h"
#include "kor_cpp/utils/contract.h"

namespace kor_com {

// Builds frames. Stateless after construction: safe to use from any thread.
template <kor_utils::crc_type C = kor_utils::crc_type::crc16>
class packetizer {
public:
    using conf = frame_conf;

    explicit packetizer(conf c = {}) : conf_(std::move(c)) {
        KOR_CONTRACT(conf_.length_width == 1 || conf_.length_width == 2);
    }

    // The complete frame; std::length_error("too long message data") when the
    // block does not fit the length field (nothing is produced then).
    std::vector<uint8_t> packetize(uint8_t endpoint, acknowledge ack, std::span<const uint8_t> data) const {
        // Largest value the length field can hold: 255 for a width of 1, and 65535 for a width of
        // 2.
        const std::size_t max_block = (std::size_t(1) << (8 * conf_.length_width)) - 1;
        constexpr std::size_t crc_bytes = C == kor_utils::crc_type::crc16 ? 2 : 0;
        // Without a transform, the size is known in advance, so an oversized request is refused
        // before any copying. For example, with width 1 and a CRC, 251 data bytes fit and 252 do
        // not.
        if (!conf_.has_transform() && data.size() + 2 + crc_bytes > max_block)
            throw std::length_error("too long message data");

        std::vector<uint8_t> block;
        block.reserve(data.size() + 2 + crc_bytes);
        block.push_back(endpoint);
        block.insert(block.end(), data.begin(), data.end());
        block.push_back(uint8_t(ack));
        if constexpr (C == kor_utils::crc_type::crc16) {
            const uint16_t crc = kor_utils::crc16_table.compute(block);
            block.push_back(uint8_t(crc >> 8));
            block.push_back(uint8_t(crc));
        }
        if (conf_.has_transform()) block = conf_.transform(block);
        // With a transform, only the size of the transformed block can be checked.
        if (block.size() > max_block) throw std::length_error("too long message data");

        std::vector<uint8_t> frame;
        frame.reserve(conf_.marker.size() + conf_.length_width + block.size());
        frame.insert(frame.end(), conf_.marker.begin(), conf_.marker.end());
        // The high byte is written only in the two-byte form, which gives big-endian order.
        if (conf_.length_width == 2) frame.push_back(uint8_t(block.size() >> 8));
        frame.push_back(uint8_t(block.size()));
        frame.insert(frame.end(), block.begin(), block.end());
        return frame;
    }

private:
    conf conf_;
};

}  // namespace kor_com
