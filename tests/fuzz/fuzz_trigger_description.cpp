// Feeds arbitrary bytes to the trigger-description reader, then compiles what
// it accepted for every channel group. Nothing may crash or read out of
// bounds; the reader may only refuse with out-of-range or a trigger error,
// the compiler only with a hardware error code. An accepted description must
// serialize back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "features/flexitrig/fxt_core.h"
#include "features/flexitrig/fxt_error.h"
#include "hw/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the model (and so the number of groups).
    const hw::model_t models[] = {hw::model_t::ORVEL_S, hw::model_t::ORVEL_M, hw::model_t::ORVEL_L};
    fxt::core engine(models[data[0] % 3]);
    const std::span<const uint8_t> description(data + 1, size - 1);

    size_t pos = 0;
    try {
        engine.pull_from_vector(description, pos);
    } catch (const fxt::trigger_error&) {
        if (pos != 0) __builtin_trap();  // a refusal must not move the position
        return 0;
    } catch (const std::out_of_range&) {
        if (pos != 0) __builtin_trap();
        return 0;
    }
    if (pos == 0 || pos > description.size()) __builtin_trap();

    std::vector<uint8_t> again;
    engine.push_to_vector(again);
    if (again.size() != pos || std::memcmp(again.data(), description.data(), pos) != 0) __builtin_trap();

    const size_t channels = engine.get_caps().channels;
    for (size_t first = 0; first < channels; first += 18) {
        try {
            const auto table = engine.get_steps().build_device_data<uint64_t>(first);
            if (table.size() > engine.get_caps().max_steps) __builtin_trap();
            for (uint64_t word : table)
                if (word >> 63) __builtin_trap();  // bit 63 is never used
            if (engine.get_clock().get() == 0) __builtin_trap();
        } catch (const hw::exception&) {
        }
    }
    return 0;
}
