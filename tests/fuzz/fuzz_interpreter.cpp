// Feeds arbitrary bytes, cut into arbitrary chunks, to the frame interpreter
// with a few endpoints registered. Nothing may crash, read out of bounds or
// grow without bound; the only exceptions allowed out are the protocol's own.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kor_cpp/korcom/except.h"
#include "kor_cpp/korcom/interpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kor_com::interpreter<> in;
    size_t delivered = 0;
    for (uint8_t ep : {1, 7, 8}) {
        in.add_cmd({ep, [&](kor_com::acknowledge, std::vector<uint8_t> p) { delivered += p.size(); }, {}});
    }
    // First byte picks the chunk size so that frames split across calls are covered.
    if (size == 0) return 0;
    const size_t chunk = size_t(data[0] % 64) + 1;
    std::span<const uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        const size_t n = rest.size() < chunk ? rest.size() : chunk;
        try {
            in.append(rest.first(n));
        } catch (const kor_com::except&) {
        }
        rest = rest.subspan(n);
    }
    if (delivered > size) __builtin_trap();  // a payload can only come from the input
    return 0;
}
