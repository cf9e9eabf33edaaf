// Arbitrary bytes as a group's sample stream, cut into buffers of arbitrary
// sizes: the parser must never read outside a buffer, every record must carry
// an 18-bit group value plus the marker bit, and the sample count reported can
// never exceed what the packets can describe.
#include <cstddef>
#include <cstdint>

#include "hw/logic_trs.h"
#include "hw/orvel/internal/buffer_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint64_t samples = 0;
    auto on_record = [&](const hw::logic_trs<uint64_t, uint32_t>& r, uint8_t) {
        if (r.value >> 19) __builtin_trap();
        samples += r.count;
    };
    orvel::buffer_parser<decltype(on_record)> parser(0, on_record);
    const size_t cut = size_t(data[0]) * 3 + 1;
    ++data;
    --size;
    for (size_t pos = 0; pos < size; pos += cut) parser.parse(data + pos, cut < size - pos ? cut : size - pos);
    // A packet describes at most 7 samples, or an idle run of 7 x (2^24 - 1).
    if (samples > (size / 16 + 1) * 7ull * 0xFFFFFFull) __builtin_trap();
    return 0;
}
