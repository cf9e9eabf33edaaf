#pragma once
// What a capture file says about the capture besides its waveforms.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace capture_file {

struct channel {
    unsigned number = 0;  // instrument channel
    std::string name;     // shown in viewers and used by decoders (e.g. "D5")
};

struct capture_info {
    uint64_t sample_rate = 0;         // Hz, > 0
    uint64_t samples = 0;             // the capture covers samples [0, samples)
    std::optional<uint64_t> trigger;  // sample of the trigger instant, if known
    std::vector<channel> channels;    // in file order; a file "slot" is an index here
    std::string short_reason;         // non-empty: the capture ended early (why)
    std::string device;               // free text for comments, e.g. model and serial

    bool is_short() const { return !short_reason.empty(); }
};

// A free-text fact (device, short reason) on one line: line breaks become spaces.
inline std::string one_line(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

}  // namespace capture_file
