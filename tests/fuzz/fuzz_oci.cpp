// The output engine: its ready reports (endpoint 71) on status records of
// 0 to 3 groups, and the caller's output programs turned into the engines'
// instruction streams.
//
// Input: byte 0 = group count (bits 0-1) and number of ready reports
// (bits 2-4), then the ready reports (one byte each), then program words of
// 24 bytes: kind, loop level, long-ticks flag, ticks (u32), loop count (u32),
// levels of channels 0-95 (12 bytes), one byte repeated as channels 96-127.
//
// A ready report sets exactly the ready bits of the groups and nothing else.
// A program is refused only with hw::exception invalid_argument; an accepted
// one gives four entries per word, each tagged with the word's index and its
// byte's position, whose instruction carries the word's kind, its loop level
// (renumbered by nesting depth), its duration, long flag and the levels of
// the group's 18 channels, or its 28-bit loop count. Every natural group
// gets the same instructions apart from the channel levels, loading the
// renumbered program again gives the same entries, and a group above 3 is
// refused.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "hw/drivers/driver-orvx/internal/status.h"
#include "hw/exception.h"
#include "hw/orvel/internal/oci_loader.h"

namespace {

void ready_reports(fuzz::input& in, std::size_t groups, std::size_t reports) {
    orvel::status_t status(groups);
    for (std::size_t r = 0; r < reports; ++r) {
        const uint8_t bits = in.u8();
        const orvel::status_t next = orvel::apply_oci_ready_bits(std::span<const uint8_t>(&bits, 1), status);
        FUZZ_CHECK(next.groups.size() == groups);
        for (std::size_t g = 0; g < groups; ++g) FUZZ_CHECK(next.groups[g].oci_ready == (((bits >> g) & 1) != 0));
        const uint8_t all = uint8_t((1u << groups) - 1);
        FUZZ_CHECK(orvel::all_oci_ready(next) == ((bits & all) == all));
        status = next;
    }
}

std::vector<oci::word> program(fuzz::input& in) {
    std::vector<oci::word> words;
    while (!in.empty()) {
        oci::word w;
        w.kind = in.u8();
        w.loop_level = in.u8();
        w.long_ticks = (in.u8() & 1) != 0;
        w.ticks = in.le<uint32_t>();
        w.loop_count = in.le<uint32_t>();
        for (unsigned k = 0; k < 3; ++k) w.levels[k] = in.le<uint32_t>();
        w.levels[3] = uint32_t(in.u8()) * 0x01010101u;
        words.push_back(w);
    }
    return words;
}

uint32_t instruction(const std::vector<uint32_t>& entries, std::size_t i) {
    uint32_t x = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t e = entries[4 * i + k];
        FUZZ_CHECK((e >> 16) == (i & 0xFFFF));
        FUZZ_CHECK(((e >> 14) & 3) == k);
        FUZZ_CHECK(((e >> 8) & 0x3F) == 0);
        x |= (e & 0xFF) << (8 * k);
    }
    return x;
}

uint32_t group_levels(const oci::word& w, unsigned g) {
    uint32_t bits = 0;
    for (unsigned k = 0; k < 18; ++k) {
        const unsigned ch = 18 * g + k;
        bits |= ((w.levels[ch / 32] >> (ch % 32)) & 1) << k;
    }
    return bits;
}

void load(const std::vector<oci::word>& original) {
    std::vector<uint32_t> first;
    std::vector<oci::word> renumbered;
    for (uint8_t g = 0; g < 5; ++g) {
        std::vector<oci::word> words = original;
        std::vector<uint32_t> entries;
        try {
            entries = orvel::oci_loader_t::loading_vector(words, g);
        } catch (const hw::exception& e) {
            FUZZ_CHECK(e.code() == hw::invalid_argument);
            if (g != 4) FUZZ_CHECK(g == 0);  // refused for one group, refused for all
            return;
        }
        FUZZ_CHECK(g < 4);
        FUZZ_CHECK(entries.size() == 4 * words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            const oci::word& was = original[i];
            const oci::word& w = words[i];
            const uint32_t x = instruction(entries, i);
            FUZZ_CHECK(w.kind == was.kind && w.kind <= 3 && (x >> 30) == w.kind);
            FUZZ_CHECK(((x >> 28) & 3) == w.loop_level);
            if (w.kind == oci::word::pattern) {
                FUZZ_CHECK((was.loop_level == oci::word::no_loop) == (w.loop_level == oci::word::no_loop));
                FUZZ_CHECK((x & 0x1FF) == (w.ticks & 0x1FF));
                FUZZ_CHECK(((x >> 9) & 1) == uint32_t(w.long_ticks));
                FUZZ_CHECK(((x >> 10) & 0x3FFFF) == group_levels(w, g));
            } else {
                FUZZ_CHECK(w.loop_level == was.loop_level);
                FUZZ_CHECK((x & 0x0FFFFFFF) == (w.kind == oci::word::loop_end ? (w.loop_count & 0x0FFFFFFF) : 0));
            }
        }
        if (g == 0) {
            first = entries;
            renumbered = words;
        } else {
            // The same program apart from the channel levels.
            for (std::size_t i = 0; i < entries.size(); ++i) {
                // Instruction bits 10-27 lie in bytes 1 (bits 2-7), 2 and 3 (bits 0-3).
                constexpr uint32_t levels_in_byte[4] = {0x00, 0xFC, 0xFF, 0x0F};
                const uint32_t levels_mask = levels_in_byte[(entries[i] >> 14) & 3];
                const bool pattern = original[i / 4].kind == oci::word::pattern;
                const uint32_t keep = pattern ? ~levels_mask : ~0u;
                FUZZ_CHECK((entries[i] & keep) == (first[i] & keep));
            }
        }
    }
    std::vector<oci::word> again = renumbered;
    FUZZ_CHECK(orvel::oci_loader_t::loading_vector(again, 0) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t control = in.u8();
    ready_reports(in, control & 3, (control >> 2) & 7);
    load(program(in));
    return 0;
}
