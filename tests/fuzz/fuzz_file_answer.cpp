// Answers of the instrument's file endpoint, through the decoder the file
// loader's answer handler uses.
//
// Input: answers [length, bytes...] one after the other.
//
// An answer is accepted exactly when it is [3|5|6|7|8, status], [4, four
// CRC bytes] or [4, status] (the instrument refusing the CRC), and then
// writes back to the same bytes. An empty
// answer is refused with hw::exception 12, every other malformed one with
// 999.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "hw/exception.h"
#include "hw/orvel/internal/file_answer.h"

namespace {

using op_t = orvel::commands::file_loader;

bool well_formed(std::span<const uint8_t> a) {
    if (a.empty()) return false;
    switch (a[0]) {
        case 3:
        case 5:
        case 6:
        case 7:
        case 8:
            return a.size() == 2;
        case 4:
            return a.size() == 5 || a.size() == 2;
        default:
            return false;
    }
}

std::vector<uint8_t> encode(const orvel::file_answer& a) {
    if (a.op == op_t::crc && a.crc_refused) return {uint8_t(a.op), a.status};
    if (a.op == op_t::crc)
        return {uint8_t(a.op), uint8_t(a.crc), uint8_t(a.crc >> 8), uint8_t(a.crc >> 16), uint8_t(a.crc >> 24)};
    return {uint8_t(a.op), a.status};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    while (!in.empty()) {
        const auto answer = in.take(in.u8());
        try {
            const orvel::file_answer a = orvel::decode_file_answer(answer);
            FUZZ_CHECK(well_formed(answer));
            // Written back, the answer gives its own bytes: the code it
            // completes is its first byte, and nothing else was read into it.
            FUZZ_CHECK(encode(a) == std::vector<uint8_t>(answer.begin(), answer.end()));
            FUZZ_CHECK(a.crc_refused == (a.op == op_t::crc && answer.size() == 2));
            FUZZ_CHECK(a.op == op_t::crc && !a.crc_refused ? a.status == 0 : a.crc == 0);
        } catch (const hw::exception& e) {
            FUZZ_CHECK(!well_formed(answer));
            FUZZ_CHECK(e.code() == (answer.empty() ? hw::not_responding : hw::unknown));
        }
    }
    return 0;
}
