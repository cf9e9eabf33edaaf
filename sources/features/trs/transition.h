#pragma once
// The record that reads of a transition store return, and the slice format.
#include <cstdint>

namespace trs {

// One byte of the encoded stream: bit 0 = another slice of the same record
// follows, bit 1 = level after the transition, bits 2-7 = six bits of the
// record's time offset, least significant group first.
using slice = uint8_t;

inline constexpr slice slice_continue = 0x01;
inline constexpr slice slice_level = 0x02;
inline constexpr int slice_offset_shift = 2;
inline constexpr int slice_offset_bits = 6;

// Slices per chunk of a store.
inline constexpr int32_t chunk_size = 500;

// Levels reported besides 0 and 1.
inline constexpr uint8_t level_burst = 2;  // several transitions closer than the resolution
inline constexpr uint8_t level_none = 3;   // the store holds no transition

struct transition {
    uint8_t level = level_none;
    int64_t sample = 0;
    bool first = false;
    bool last = false;

    friend bool operator==(const transition&, const transition&) = default;
};

}  // namespace trs
