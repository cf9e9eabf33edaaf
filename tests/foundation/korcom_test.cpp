/*
 * Tests the korcom framing in both directions. packetizer builds a frame from a 0x55 0xAA marker,
 * a big-endian length, the endpoint, the acknowledge byte, the payload and a CRC-16. interpreter
 * rebuilds frames from chunks of any size and sends each to the handler registered for its
 * endpoint. FrameTest registers both handler forms on one interpreter and records every call in
 * log, so each test feeds bytes through append and compares log with what was sent. The cases
 * cover size limits, split and merged chunks, finding frames again after garbage or bad frames,
 * and how unknown endpoints and throwing handlers are reported.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "kor_cpp/korcom/crc.h"
#include "kor_cpp/korcom/except.h"
#include "kor_cpp/korcom/interpreter.h"
#include "kor_cpp/korcom/packetizer.h"

namespace {

using bytes = std::vector<uint8_t>;

struct received {
    uint8_t endpoint;
    uint8_t ack;
    bytes payload;
};

// An interpreter with endpoints 1, 7 and 8 registered, recording every dispatch.
class FrameTest : public ::testing::Test {
protected:
    FrameTest() {
        for (uint8_t ep : {1, 7}) {
            // Each entry is {id, handler without endpoint, handler with endpoint}. These rows fill
            // only the first handler, and endpoint 8 fills only the second.
            in.add_cmd({ep,
                        [this, ep](kor_com::acknowledge a, bytes p) {
                            log.push_back({ep, uint8_t(a), std::move(p)});
                        },
                        {}});
        }
        // Endpoint 8 uses the form that also receives the endpoint id.
        in.add_cmd({8, {}, [this](uint8_t ep, kor_com::acknowledge a, bytes p) {
                        log.push_back({ep, uint8_t(a), std::move(p)});
                    }});
    }

    bytes frame(uint8_t ep, const bytes& payload) { return pk.packetize(ep, kor_com::acknowledge::none, payload); }

    kor_com::packetizer<> pk;
    kor_com::interpreter<> in;
    std::vector<received> log;
};

// The payload runs 0, 1, 2 and so on, wrapping at 256 through uint8_t, so a shifted or cut-short
// copy does not compare equal.
bytes counting(size_t n) {
    bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t(0));
    return b;
}

}  // namespace

TEST(Crc, CheckValues) {
    const std::string check = "123456789";
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(check.data()), check.size());
    EXPECT_EQ(kor_utils::crc16_table.compute(data), 0x29B1);
    // 0xCBF43926 is the widely published CRC-32 result for the text 123456789.
    EXPECT_EQ(kor_utils::crc32_table.compute(data), 0xCBF43926u);
    // Incremental use gives the same result as one pass.
    auto& t = kor_utils::crc32_table;
    EXPECT_EQ(t.finish(t.update(t.update(t.init(), data.first(4)), data.subspan(4))), 0xCBF43926u);
}

TEST_F(FrameTest, EmptyPayloadFrameLayout) {
    const bytes f = frame(7, {});
    ASSERT_EQ(f.size(), 8u);  // always L + 4 bytes
    EXPECT_EQ(f[0], 0x55);
    EXPECT_EQ(f[1], 0xAA);
    EXPECT_EQ(f[2], 0x00);
    // L = 4 here covers endpoint, ack and the two CRC bytes, so L counts every byte after the
    // length field.
    EXPECT_EQ(f[3], 0x04);
    EXPECT_EQ(f[4], 7);
    EXPECT_EQ(f[5], 0);
    const bytes block{7, 0};
    // The CRC covers the endpoint and ack bytes and is sent high byte first.
    const uint16_t crc = kor_utils::crc16_table.compute(block);
    EXPECT_EQ(f[6], crc >> 8);
    EXPECT_EQ(f[7], crc & 0xFF);
}

TEST_F(FrameTest, RoundTripsAtTheSizeLimits) {
    // L is 16 bits and equals payload + 4, so 65531 is the largest payload: 65531 + 4 = 0xFFFF,
    // which is checked below.
    for (size_t n : {size_t(0), size_t(1), size_t(512), size_t(65531)}) {
        log.clear();
        const bytes payload = counting(n);
        const bytes f = frame(1, payload);
        EXPECT_EQ(f.size(), n + 8);
        in.append(f);
        ASSERT_EQ(log.size(), 1u) << n;
        EXPECT_EQ(log[0].payload, payload);
    }
    const bytes max = frame(1, counting(65531));
    EXPECT_EQ(max[2], 0xFF);
    EXPECT_EQ(max[3], 0xFF);
}

TEST_F(FrameTest, OversizedPayloadIsRefused) {
    try {
        // 65532 would need L = 65536, which does not fit in 16 bits, so packetize throws
        // std::length_error.
        frame(1, counting(65532));
        FAIL() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "too long message data");
    }
}

TEST_F(FrameTest, ByteByByteDeliveryDecodesTheSame) {
    // The payload holds 0x55 0xAA, so a marker inside a frame whose length is already known must
    // not restart the search.
    const bytes payload{9, 8, 7, 0x55, 0xAA, 6};
    const bytes f = frame(7, payload);
    // One byte per append checks that the partial frame is kept between calls.
    for (uint8_t b : f) in.append(std::span<const uint8_t>(&b, 1));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].endpoint, 7);
    EXPECT_EQ(log[0].payload, payload);
}

TEST_F(FrameTest, TwoFramesInOneChunkAreDispatchedInOrder) {
    bytes chunk = frame(1, {1, 2});
    const bytes second = frame(8, {3});
    chunk.insert(chunk.end(), second.begin(), second.end());
    in.append(chunk);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].endpoint, 1);
    EXPECT_EQ(log[1].endpoint, 8);
    EXPECT_EQ(log[1].payload, bytes{3});
}

TEST_F(FrameTest, SlidingMarkerSearchSkipsLeadingBytes) {
    bytes chunk{0x00, 0x13, 0x55};  // garbage, then 0x55 0x55 0xAA: marker at the 2nd and 3rd 0x55/0xAA
    const bytes f = frame(1, {42});
    chunk.insert(chunk.end(), f.begin(), f.end());
    in.append(chunk);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].payload, bytes{42});
}

TEST_F(FrameTest, CorruptedFrameIsDroppedAndTheNextOneDecoded) {
    const bytes good = frame(1, {1, 2, 3});
    // Offset 5 is the ack byte and the other two are the CRC bytes. Each flip must fail the CRC,
    // and the good copy right after it must still be found.
    for (size_t flip_at : {size_t(5), size_t(good.size() - 1), size_t(good.size() - 2)}) {
        log.clear();
        bytes bad = good;
        bad[flip_at] ^= 0x10;
        bytes chunk = bad;
        chunk.insert(chunk.end(), good.begin(), good.end());
        in.append(chunk);
        ASSERT_EQ(log.size(), 1u) << "flip at " << flip_at;
        EXPECT_EQ(log[0].payload, (bytes{1, 2, 3}));
    }
}

TEST_F(FrameTest, ZeroLengthReturnsToMarkerSearch) {
    // A zero L cannot be a frame, so the interpreter drops it and the frame that follows still
    // decodes.
    bytes chunk{0x55, 0xAA, 0x00, 0x00};
    const bytes f = frame(7, {5});
    chunk.insert(chunk.end(), f.begin(), f.end());
    in.append(chunk);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].payload, bytes{5});
}

TEST_F(FrameTest, ShortDeclaredLengthStillReadsEndpointAckAndCrc) {
    // L = 2 (too small for a frame): the interpreter reads endpoint, ack and the
    // two CRC bytes anyway, finds the CRC wrong and resumes the marker search.
    bytes chunk{0x55, 0xAA, 0x00, 0x02, 7, 0, 0x12, 0x34};
    const bytes f = frame(7, {6});
    chunk.insert(chunk.end(), f.begin(), f.end());
    in.append(chunk);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].payload, bytes{6});
}

TEST_F(FrameTest, AcknowledgeByteReachesTheHandler) {
    const bytes f = pk.packetize(1, kor_com::acknowledge(3), bytes{1});
    in.append(f);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].ack, 3);
}

TEST_F(FrameTest, UnknownEndpointIsReportedWithoutLosingTheRestOfTheChunk) {
    bytes chunk = frame(99, {1});
    const bytes good = frame(1, {2});
    chunk.insert(chunk.end(), good.begin(), good.end());
    try {
        in.append(chunk);
        FAIL() << "no exception";
    } catch (const kor_com::except& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_STREQ(e.what(), "KORCOM Error");
    }
    // The second frame was dispatched before the throw, so the error is reported only after the
    // whole chunk is decoded.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].payload, bytes{2});
}

TEST_F(FrameTest, HandlerExceptionReachesTheCallerAndDecodingGoesOn) {
    in.remove_cmd(7);
    in.add_cmd({7, [](kor_com::acknowledge, bytes) { throw std::runtime_error("handler"); }, {}});
    bytes chunk = frame(7, {1});
    const bytes good = frame(1, {2});
    chunk.insert(chunk.end(), good.begin(), good.end());
    EXPECT_THROW(in.append(chunk), std::runtime_error);
    // The endpoint 1 frame after the throwing one was still dispatched, and the next append works,
    // so the exception leaves the decoder usable.
    ASSERT_EQ(log.size(), 1u);
    in.append(good);
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(FrameTest, RegistrationRules) {
    // A second registration for endpoint 1 is a contract violation, not a replacement.
    EXPECT_THROW(in.add_cmd({1, [](kor_com::acknowledge, bytes) {}, {}}), kor::contract_violation);
    in.remove_cmd(1);
    // After removal, a frame for endpoint 1 is reported like any unknown endpoint.
    EXPECT_THROW(in.append(frame(1, {})), kor_com::except);
    EXPECT_NO_THROW(in.remove_cmd(1));  // removing an unknown id is harmless
}
