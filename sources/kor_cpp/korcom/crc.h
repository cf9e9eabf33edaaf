/*
 * Builds a 256-entry lookup table for a CRC of 16 or 32 bits at compile time, then processes input
 * one byte per table lookup. The work is split into init, update and finish steps. That lets the
 * interpreter chain update over several separate spans before calling finish, while compute
 * handles one contiguous span.
 */
#pragma once
// Table-driven CRC, one byte per step. Instances used by the system:
//   crc16_ccitt_false  CRC-16/CCITT-FALSE (frames of the command link)
//   crc32              the common reflected CRC-32 (firmware files)
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace kor_utils {

// CRC flavour of the packet protocol: 1 = 16-bit CRC (the only one in use),
// 0 = frames without CRC.
enum class crc_type : uint8_t { none = 0, crc16 = 1 };

template <unsigned Width, uint32_t Poly, uint32_t Init, bool RefIn, bool RefOut, uint32_t XorOut>
class CRCImplTable8 {
    static_assert(Width == 16 || Width == 32, "8-bit table CRCs of 16 or 32 bits");
    static_assert(RefIn == RefOut, "mixed reflection is not needed here");

public:
    using value_type = std::conditional_t<Width == 16, uint16_t, uint32_t>;
    // All ones at the chosen width, for example 0xFFFF for 16 bits. It is used to cut the 32-bit
    // working value back to the CRC width.
    static constexpr value_type mask = value_type(~value_type(0));

    // Each entry is the CRC register after eight shift steps, starting from the index byte. The
    // reflected form shifts right with the bit-reversed polynomial. The normal form shifts left
    // and applies Poly whenever a 1 falls out of the top bit.
    constexpr CRCImplTable8() {
        for (uint32_t i = 0; i < 256; ++i) {
            if constexpr (RefIn) {
                uint32_t c = i;
                for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ reflect(Poly, Width) : c >> 1;
                table_[i] = value_type(c);
            } else {
                // Puts the byte in the top eight bits of the register, for example i << 8 when
                // Width is 16.
                uint32_t c = i << (Width - 8);
                for (int k = 0; k < 8; ++k) {
                    const bool top = (c >> (Width - 1)) & 1;
                    c = (c << 1) & mask;
                    if (top) c ^= Poly;
                }
                table_[i] = value_type(c);
            }
        }
    }

    constexpr value_type init() const { return value_type(Init); }

    // No init or final XOR is applied here. Calling update(update(init(), a), b) gives the same
    // result as one update over a followed by b.
    constexpr value_type update(value_type crc, std::span<const uint8_t> data) const {
        for (uint8_t b : data) {
            if constexpr (RefIn)
                crc = value_type((crc >> 8) ^ table_[(crc ^ b) & 0xFF]);
            else
                crc = value_type((crc << 8) ^ table_[((crc >> (Width - 8)) ^ b) & 0xFF]);
        }
        return crc;
    }

    constexpr value_type finish(value_type crc) const { return value_type(crc ^ XorOut); }

    constexpr value_type compute(std::span<const uint8_t> data) const { return finish(update(init(), data)); }

private:
    // Mirrors the lowest `bits` bits. For example, reflect(0b0001, 4) gives 0b1000.
    static constexpr uint32_t reflect(uint32_t v, unsigned bits) {
        uint32_t r = 0;
        for (unsigned i = 0; i < bits; ++i)
            if (v & (1u << i)) r |= 1u << (bits - 1 - i);
        return r;
    }

    std::array<value_type, 256> table_{};
};

using crc16_ccitt_false = CRCImplTable8<16, 0x1021, 0xFFFF, false, false, 0>;
using crc32 = CRCImplTable8<32, 0x04C11DB7, 0xFFFFFFFF, true, true, 0xFFFFFFFF>;

// Shared, built once at compile time.
inline constexpr crc16_ccitt_false crc16_table{};
inline constexpr crc32 crc32_table{};

}  // namespace kor_utils
