// Arbitrary bytes as a status report: the decoder must either refuse the
// report or return a record with at most the allowed number of groups, and
// never read outside the input.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "hw/drivers/driver-orvx/internal/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const orvel::status_t previous;
    try {
        const orvel::status_t decoded = orvel::decode_status(std::span<const uint8_t>(data, size), previous, 3);
        if (decoded.groups.size() > 3) __builtin_trap();
    } catch (const std::exception&) {
    }
    return 0;
}
