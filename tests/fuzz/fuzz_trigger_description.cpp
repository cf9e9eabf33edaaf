// Feeds arbitrary bytes to the trigger-description reader, then compiles what
// it accepted for every channel group. Nothing may crash or read out of
// bounds; the reader may only refuse with out-of-range or a trigger error and
// then changes nothing, the compiler only with invalid-config or
// not-supported. An accepted description must serialize back to exactly the
// bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "features/flexitrig/fxt_core.h"
#include "features/flexitrig/fxt_error.h"
#include "fuzz_check.h"
#include "hw/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the model (and so the number of groups).
    const hw::model_t models[] = {hw::model_t::ORVEL_S, hw::model_t::ORVEL_M, hw::model_t::ORVEL_L};
    fxt::core engine(models[data[0] % 3]);
    const std::span<const uint8_t> description(data + 1, size - 1);

    std::vector<uint8_t> before;
    engine.push_to_vector(before);
    size_t pos = 0;
    bool refused = false;
    try {
        engine.pull_from_vector(description, pos);
    } catch (const fxt::trigger_error& e) {
        FUZZ_CHECK(e.code() == hw::invalid_argument);
        refused = true;
    } catch (const std::out_of_range&) {
        refused = true;
    }
    if (refused) {
        // A refusal moves neither the position nor the engine's description.
        std::vector<uint8_t> unchanged;
        engine.push_to_vector(unchanged);
        FUZZ_CHECK(pos == 0 && unchanged == before);
        return 0;
    }
    FUZZ_CHECK(pos != 0 && pos <= description.size());

    std::vector<uint8_t> again;
    engine.push_to_vector(again);
    FUZZ_CHECK(again.size() == pos && std::memcmp(again.data(), description.data(), pos) == 0);

    // Compiled for every group: each word has a channel either don't care or
    // required high/low, never both; an all don't-care group is marked; an
    // untimed step's period field is 0; compiling again gives the same table
    // and the description itself is not changed by compiling.
    const auto caps = engine.get_caps();
    constexpr uint64_t group_mask = (uint64_t(1) << 18) - 1;
    for (size_t first = 0; first < caps.channels; first += caps.group_channels) {
        std::vector<uint64_t> table;
        try {
            table = engine.get_steps().build_device_data<uint64_t>(first);
        } catch (const hw::exception& e) {
            FUZZ_CHECK(e.code() == hw::invalid_config || e.code() == hw::not_supported);
            continue;
        }
        FUZZ_CHECK(table.size() <= caps.max_steps);
        FUZZ_CHECK(engine.get_clock().get() != 0);
        for (uint64_t word : table) {
            FUZZ_CHECK((word >> 63) == 0);
            const uint64_t high = (word >> 27) & group_mask;
            const uint64_t dont_care = (word >> 45) & group_mask;
            FUZZ_CHECK((high & dont_care) == 0);
            if (dont_care == group_mask) FUZZ_CHECK((word >> 26) & 1);
            if ((word >> 1) & 1) FUZZ_CHECK(((word >> 13) & 0x7FF) == 0);
        }
        FUZZ_CHECK(engine.get_steps().build_device_data<uint64_t>(first) == table);
    }
    std::vector<uint8_t> after;
    engine.push_to_vector(after);
    FUZZ_CHECK(after == again);

    // The bytes after the description, read as a second one over it: a
    // refusal keeps the first description whole.
    size_t next = pos;
    try {
        engine.pull_from_vector(description, next);
        FUZZ_CHECK(next > pos);
    } catch (const fxt::trigger_error&) {
        FUZZ_CHECK(next == pos);
        after.clear();
        engine.push_to_vector(after);
        FUZZ_CHECK(after == again);
    } catch (const std::out_of_range&) {
        FUZZ_CHECK(next == pos);
        after.clear();
        engine.push_to_vector(after);
        FUZZ_CHECK(after == again);
    }
    return 0;
}
