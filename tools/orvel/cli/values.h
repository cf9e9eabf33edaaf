#pragma once
// Option values as people type them at the bench: rates and counts with SI
// suffixes, durations, percentages, voltages, channel lists and triggers.
// Every parser throws std::invalid_argument with a message naming the value.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api.h"

namespace orvel_cli {

// "250M", "250m", "250MHz", "1.5G", "100k", "2000000" -> Hz (any case).
uint64_t parse_rate(const std::string& text);
// "20M", "20m", "1.5k", "20000000" -> samples (a whole number).
uint64_t parse_count(const std::string& text);
// "80ms", "1.5s", "250us", "100ns" -> seconds.
double parse_duration(const std::string& text);
// A position in a capture at `rate`: a sample number ("20000", "20k") or a time
// from its start ("80us", "1.5ms"), rounded to the nearest sample.
uint64_t parse_position(const std::string& text, uint64_t rate);
// "1.5V", "3300mV", "1.5" (volts) -> millivolts.
uint16_t parse_millivolts(const std::string& text);
// An output supply voltage as parse_millivolts, within the instrument's
// 1.8 V to 3.3 V, or 0 for off.
uint16_t parse_supply_millivolts(const std::string& text);

// A selected channel with its name in the files ("D<n>" unless renamed).
struct channel_pick {
    unsigned number = 0;
    std::string name;
};
// "0-17,36,5=rx": numbers and ranges, each optionally renamed (single channels
// only); every channel below `channel_count`; no channel and no name twice.
// Sorted by number.
std::vector<channel_pick> parse_channels(const std::string& text, unsigned channel_count);
std::vector<channel_pick> all_channels(unsigned channel_count);

// "5:rising", "3:falling", "any:change", "7:change", "ext:rising", "ext:falling".
orvelapi_trigger_description_t parse_trigger(const std::string& text);
std::string trigger_text(const orvelapi_trigger_description_t& t);

// The model of an instrument from the product code that begins its serial
// number ("7391603000001" -> ORVEL_L); nullopt for an unknown code.
std::optional<orvelapi_model_t> model_of_serial(const std::string& serial);
// Channels and groups of a model (0 for an unknown value), and its printed name.
unsigned channel_count(orvelapi_model_t model);
unsigned group_count(orvelapi_model_t model);
const char* model_name(orvelapi_model_t model);

}  // namespace orvel_cli
