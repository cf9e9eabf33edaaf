#pragma once
// What `orvel capture` asks of the instrument, and the library records that
// carry it.
#include <cstdint>
#include <optional>
#include <string>

#include "orvel_api.h"

namespace orvel_cli {

struct capture_request {
    uint64_t rate = 250000000;  // Hz
    uint64_t depth = 0;         // samples in all
    orvelapi_trigger_description_t trigger_a{TRG_NOTRIG, 0};
    orvelapi_trigger_description_t trigger_b{TRG_NOTRIG, 0};
    uint16_t threshold_mv = 1500;  // every input half
    uint16_t vcc_mv = 3300;        // every output supply

    // The samples the library keeps after the trigger: all but 5 % of the
    // depth, at most 10 000 before it (both trigger engines run in their
    // flexible mode, which sets the split whatever the settings ask).
    uint64_t post_depth() const;
    uint64_t pre_depth() const { return depth - post_depth(); }
};

// Samples taken when neither a count nor a time is given: 4 ms at 250 MHz.
inline constexpr uint64_t default_depth = 1000000;

// The most rows a dense CSV (one per sample) is written with: about 1 GB with
// all 54 channels.
inline constexpr uint64_t max_dense_csv_rows = 10000000;

// Samples for a capture given as a count or as a duration at `rate`,
// default_depth for neither; throws std::invalid_argument for both or a zero
// length.
uint64_t capture_depth(std::optional<uint64_t> samples, std::optional<double> seconds, uint64_t rate);

// A memory size as typed: "8G", "512M", "1.5GiB", "4096k", "1000000" (bytes);
// K, M, G and T are powers of 1024, with an optional "i" and "B" ("MiB",
// "MB" alike), any case. 0 stands for the library's default. Throws
// std::invalid_argument naming the value for anything else.
uint64_t parse_memory_size(const std::string& text);

// Throws std::invalid_argument when the two triggers cannot run together: an
// external trigger on the first engine leaves no room for a second trigger,
// and only one external trigger can be used.
void check_triggers(const orvelapi_trigger_description_t& a, const orvelapi_trigger_description_t& b);

// The settings record: depths and clock; every threshold, supply, pin (input,
// pull-down) and group entry filled alike; internal time base; the trigger
// output's polarity follows the external trigger when one is used.
orvelapi_settings_t make_settings(const capture_request& r);

}  // namespace orvel_cli
