// The frame interpreter of the command link, in the three framings it
// supports: the link's own (marker 55 AA, 2-byte length), a 1-byte length,
// and a 2-byte length with a block transform.
//
// Input: byte 0 picks the framing (bits 0-1, 3 counts as 0), the mode (bit 2) and seeds the
// chunk sizes (bits 3-7); the rest is
//  - raw mode: bytes as they might come off the wire. Fed whole and fed in
//    chunks, the interpreter must hand the same frames to the same handlers;
//    only registered endpoints are called, no payload is longer than a frame
//    can carry, and the only exception out of append is the protocol's own.
//  - round-trip mode: messages [endpoint, ack, length, payload...], framed by
//    the packetizer and concatenated: every message to a registered endpoint
//    must come out exactly once, in order, with its acknowledge byte and
//    payload; a message too long for the framing is refused by the packetizer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kor_cpp/korcom/except.h"
#include "kor_cpp/korcom/interpreter.h"
#include "kor_cpp/korcom/packetizer.h"

namespace {

struct message {
    uint8_t ep;
    uint8_t ack;
    std::vector<uint8_t> payload;
    bool operator==(const message&) const = default;
};

constexpr uint8_t registered[] = {1, 2, 5, 7, 8, 71};
constexpr uint8_t with_ep_handler = 71;  // registered through the (endpoint, ack, payload) form
constexpr uint8_t transform_tag = 0xA5;

bool is_registered(uint8_t ep) {
    for (uint8_t r : registered)
        if (r == ep) return true;
    return false;
}

// A transform that changes both the bytes and the length of the block, and
// whose inverse refuses blocks it did not make.
std::vector<uint8_t> scramble(std::span<const uint8_t> block) {
    std::vector<uint8_t> out{transform_tag};
    for (uint8_t b : block) out.push_back(uint8_t(b ^ 0x3C));
    return out;
}
std::vector<uint8_t> unscramble(std::span<const uint8_t> block) {
    if (block.empty() || block[0] != transform_tag) return {};
    std::vector<uint8_t> out;
    for (uint8_t b : block.subspan(1)) out.push_back(uint8_t(b ^ 0x3C));
    return out;
}

kor_com::frame_conf framing(unsigned kind, bool sending) {
    kor_com::frame_conf c;
    c.marker = {0x55, 0xAA};
    c.length_width = kind == 1 ? 1 : 2;
    if (kind == 2) c.transform = sending ? scramble : unscramble;
    return c;
}

// Feeds `stream` in chunks drawn from `seed`; returns what the handlers saw.
std::vector<message> run(unsigned kind, std::span<const uint8_t> stream, uint32_t seed, std::size_t& refusals) {
    kor_com::interpreter<> in(framing(kind, false));
    std::vector<message> seen;
    for (uint8_t ep : registered) {
        kor_com::interpreter<>::struct_cmd cmd;
        cmd.id = ep;
        if (ep == with_ep_handler)
            cmd.handler_with_ep = [&seen](uint8_t got, kor_com::acknowledge a, std::vector<uint8_t> p) {
                seen.push_back({got, uint8_t(a), std::move(p)});
            };
        else
            cmd.handler = [&seen, ep](kor_com::acknowledge a, std::vector<uint8_t> p) {
                seen.push_back({ep, uint8_t(a), std::move(p)});
            };
        in.add_cmd(std::move(cmd));
    }
    refusals = 0;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        // seed 0: the whole stream at once; otherwise chunks of 1 to 64 bytes.
        std::size_t n = stream.size() - pos;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, (seed >> 16) % 64 + 1);
        }
        try {
            in.append(stream.subspan(pos, n));
        } catch (const kor_com::except& e) {
            FUZZ_CHECK(e.code() == kor_com::except::unknown_endpoint);
            ++refusals;
        }
        pos += n;
    }
    return seen;
}

void raw_mode(unsigned kind, uint32_t seed, std::span<const uint8_t> stream) {
    std::size_t refusals_whole = 0, refusals_chunked = 0;
    const auto whole = run(kind, stream, 0, refusals_whole);
    const auto chunked = run(kind, stream, seed | 1, refusals_chunked);
    FUZZ_CHECK(whole == chunked);
    FUZZ_CHECK((refusals_whole == 0) == (refusals_chunked == 0));
    std::size_t bytes = 0;
    for (const auto& m : whole) {
        FUZZ_CHECK(is_registered(m.ep));
        FUZZ_CHECK(m.payload.size() <= 65531);
        bytes += m.payload.size();
    }
    if (kind != 2) FUZZ_CHECK(bytes <= stream.size());  // a payload can only come from the input
}

void round_trip_mode(unsigned kind, uint32_t seed, fuzz::input& in) {
    const kor_com::packetizer<> packetizer(framing(kind, true));
    std::vector<uint8_t> stream;
    std::vector<message> expected;
    bool unregistered = false;
    while (!in.empty()) {
        message m{in.u8(), in.u8(), {}};
        // Lengths up to 1023 so that a 1-byte length field overflows.
        const std::size_t len = std::size_t(in.u8()) * 4 + (m.ep & 3);
        const auto bytes = in.take(len);
        m.payload.assign(bytes.begin(), bytes.end());
        const std::size_t block = m.payload.size() + 4 + (kind == 2 ? 1 : 0);
        const std::size_t max_block = kind == 1 ? 255 : 65535;
        try {
            const auto frame = packetizer.packetize(m.ep, kor_com::acknowledge(m.ack), m.payload);
            FUZZ_CHECK(block <= max_block);
            FUZZ_CHECK(frame.size() == 2 + (kind == 1 ? 1 : 2) + block);
            stream.insert(stream.end(), frame.begin(), frame.end());
        } catch (const std::length_error&) {
            FUZZ_CHECK(block > max_block);
            continue;
        }
        if (is_registered(m.ep))
            expected.push_back(std::move(m));
        else
            unregistered = true;
    }
    std::size_t refusals = 0;
    FUZZ_CHECK(run(kind, stream, seed, refusals) == expected);
    FUZZ_CHECK((refusals != 0) == unregistered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzz::input in(data, size);
    const uint8_t control = in.u8();
    const unsigned kind = (control & 3) % 3;
    const uint32_t seed = uint32_t(control >> 3) + 1;
    if (control & 4)
        round_trip_mode(kind, seed, in);
    else
        raw_mode(kind, seed, in.rest());
    return 0;
}
