/*
 * Builds and parses the instrument's command-link frames. encode_frame lays out marker, big-endian
 * length, endpoint, payload, ack and CRC in one vector. frame_decoder is a byte-by-byte state
 * machine (marker, length, body) whose state survives between feed calls, so a frame split over
 * several transfers is put back together. Both sides use crc16_ccitt_false over endpoint through
 * ack, so a frame encoded here decodes here.
 */
#include "model/frame_codec.h"

#include <stdexcept>

namespace orvel_virtual::detail {

// The CRC shifts most significant bit first with polynomial 0x1021; passing an earlier result as
// `crc` continues it over more data.
uint16_t crc16_ccitt_false(std::span<const uint8_t> data, uint16_t crc) {
    for (uint8_t b : data) {
        crc = uint16_t(crc ^ (uint16_t(b) << 8));
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

std::vector<uint8_t> encode_frame(uint8_t endpoint, uint8_t ack, std::span<const uint8_t> payload) {
    if (payload.size() > max_frame_payload) throw std::length_error("frame payload too long");
    // L counts the endpoint, the ack and the two CRC bytes besides the payload: a 3-byte payload
    // gives L = 7 and an 11-byte frame in all.
    const size_t length = payload.size() + 4;
    std::vector<uint8_t> out;
    out.reserve(length + 4);
    out.insert(out.end(), {0x55, 0xAA, uint8_t(length >> 8), uint8_t(length), endpoint});
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(ack);
    // Offset 4 skips the marker and the length, so the CRC covers endpoint, payload and ack.
    const uint16_t crc = crc16_ccitt_false(std::span<const uint8_t>(out).subspan(4));
    out.push_back(uint8_t(crc >> 8));
    out.push_back(uint8_t(crc));
    return out;
}

void frame_decoder::reset() {
    phase_ = phase::marker;
    have_last_ = false;
    length_ = 0;
    length_bytes_ = 0;
    body_.clear();
}

void frame_decoder::feed(std::span<const uint8_t> bytes, result& out) {
    for (uint8_t b : bytes) {
        switch (phase_) {
            case phase::marker:
                // Only a 0x55 directly followed by 0xAA starts a frame; any other byte just
                // becomes the new candidate for the first marker byte.
                if (have_last_ && last_ == 0x55 && b == 0xAA) {
                    phase_ = phase::length;
                    length_ = 0;
                    length_bytes_ = 0;
                    have_last_ = false;
                } else {
                    last_ = b;
                    have_last_ = true;
                }
                break;
            case phase::length:
                length_ = uint16_t((length_ << 8) | b);
                // The two length bytes arrive high byte first; below 4 no endpoint, ack and CRC
                // fit, so the frame is counted bad and the search starts over.
                if (++length_bytes_ == 2) {
                    if (length_ < 4) {
                        // Endpoint, ack and CRC need four bytes: not a frame.
                        ++out.bad;
                        phase_ = phase::marker;
                    } else {
                        body_.clear();
                        body_.reserve(length_);
                        phase_ = phase::body;
                    }
                }
                break;
            case phase::body:
                body_.push_back(b);
                // The body is checked only once all L bytes are in; on a CRC mismatch it is
                // dropped whole, without rescanning it for a marker.
                if (body_.size() == length_) {
                    phase_ = phase::marker;
                    const std::span<const uint8_t> block(body_);
                    const uint16_t got = uint16_t((body_[length_ - 2] << 8) | body_[length_ - 1]);
                    if (crc16_ccitt_false(block.first(length_ - 2)) != got) {
                        ++out.bad;
                        break;
                    }
                    frame f;
                    f.endpoint = body_[0];
                    f.ack = body_[length_ - 3];
                    // The payload is what lies between the endpoint byte and the ack, so L = 4
                    // gives an empty payload.
                    f.payload.assign(body_.begin() + 1, body_.end() - 3);
                    out.frames.push_back(std::move(f));
                }
                break;
        }
    }
}

}  // namespace orvel_virtual::detail
