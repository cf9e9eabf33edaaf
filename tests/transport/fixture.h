#pragma once
// Helpers of the transport tests: an independent frame encoder, the process
// CPU clock used to tell an idle thread from a spinning one, and the shared
// scaffolding of tests/support.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "orvel_virtual/bench.h"
#include "support/eventually.h"
#include "support/heap.h"
#include "support/log_lines.h"
#include "support/virtual_checks.h"
#include "support/virtual_link.h"

namespace transport_test {

using namespace std::chrono_literals;
using test_support::device_of;
using test_support::eventually;
using test_support::guard;
using test_support::heap;
using log_sink = test_support::log_lines;

// CRC-16/CCITT-FALSE, bit by bit: deliberately not the production table.
inline uint16_t crc16(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= uint16_t(b << 8);
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// marker | length | endpoint | payload | ack | CRC, as the instrument sends it.
inline std::vector<uint8_t> frame_bytes(uint8_t ep, const std::vector<uint8_t>& payload, uint8_t ack = 0) {
    std::vector<uint8_t> block{ep};
    block.insert(block.end(), payload.begin(), payload.end());
    block.push_back(ack);
    const uint16_t crc = crc16(block);
    block.push_back(uint8_t(crc >> 8));
    block.push_back(uint8_t(crc));
    std::vector<uint8_t> out{0x55, 0xAA, uint8_t(block.size() >> 8), uint8_t(block.size())};
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

inline double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// One attached 54-channel instrument, opened through the production driver,
// with the communication running over it.
struct open_link : test_support::virtual_link {
    explicit open_link(start_t when = now)
        : virtual_link(orvel_virtual::make_serial(orvel_virtual::model_l, 1), when) {}
};

}  // namespace transport_test
