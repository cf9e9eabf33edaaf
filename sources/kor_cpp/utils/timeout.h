#pragma once
// A wait limit in milliseconds, or "forever".
#include <cstdint>

namespace kor {

struct timeout {
    static constexpr uint32_t infinite_ms = 0xFFFFFFFFu;

    uint32_t ms = 0;
    uint8_t infinite = 0;

    constexpr timeout() = default;
    // 0xFFFFFFFF milliseconds means "wait without limit".
    constexpr timeout(uint32_t milliseconds) : ms(milliseconds), infinite(milliseconds == infinite_ms ? 1 : 0) {}

    static constexpr timeout forever() { return timeout(infinite_ms); }
    constexpr bool is_infinite() const { return infinite != 0; }

    // Packed form: milliseconds in the low 32 bits, the flag in the next byte.
    constexpr uint64_t packed() const { return uint64_t(ms) | (uint64_t(infinite) << 32); }
    static constexpr timeout from_packed(uint64_t v) {
        timeout t;
        t.ms = uint32_t(v);
        t.infinite = uint8_t(v >> 32);
        return t;
    }
};

}  // namespace kor
