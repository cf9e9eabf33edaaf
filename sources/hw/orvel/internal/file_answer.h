#pragma once
// One answer of the instrument's file endpoint, decoded. The file loader's
// answer handler reads every answer through decode_file_answer.
//
// Answers: [code, status] for exists (3), remove (5), open (6), write (7) and
// close (8); [4, CRC-32 least significant byte first] for CRC, or [4, status]
// when the instrument could not compute it (no such file): a refusal.
#include <cstdint>
#include <span>
#include <string>

#include "hw/exception.h"
#include "hw/orvel/internal/file_loader.h"

namespace orvel {

struct file_answer {
    commands::file_loader op;
    uint8_t status = 0;  // answers of every operation but crc
    uint32_t crc = 0;    // answer of crc
    bool crc_refused = false;
};

// Operations answered with a status byte (all but crc).
inline bool is_status_answer(uint8_t code) {
    using op_t = commands::file_loader;
    switch (op_t(code)) {
        case op_t::exists:
        case op_t::remove:
        case op_t::open:
        case op_t::write:
        case op_t::close:
            return true;
        case op_t::crc:
            return false;
    }
    return false;
}

// hw::exception 12 (not responding) for an empty answer, 999 (unknown) for
// one of an unknown code or of the wrong size for its code.
inline file_answer decode_file_answer(std::span<const uint8_t> payload) {
    using op_t = commands::file_loader;
    if (payload.empty()) throw hw::exception(hw::not_responding, "file endpoint: empty answer");
    const uint8_t code = payload[0];
    if (is_status_answer(code) && payload.size() == 2) return {op_t(code), payload[1], 0};
    if (op_t(code) == op_t::crc && payload.size() == 2) return {op_t::crc, payload[1], 0, true};
    if (op_t(code) == op_t::crc && payload.size() == 5)
        return {
            op_t::crc, 0,
            uint32_t(payload[1]) | uint32_t(payload[2]) << 8 | uint32_t(payload[3]) << 16 | uint32_t(payload[4]) << 24};
    throw hw::exception(hw::unknown, "file endpoint: malformed answer (code " + std::to_string(code) + ", " +
                                         std::to_string(payload.size()) + " bytes)");
}

}  // namespace orvel
