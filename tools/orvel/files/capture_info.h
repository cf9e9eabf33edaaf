#pragma once
// What a capture file says about the capture besides its waveforms.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edge_source.h"

namespace capture_file {

struct channel {
    channel() = default;
    channel(unsigned number_, std::string name_, sample_span held_ = {})
        : number(number_), name(std::move(name_)), held(held_) {}

    unsigned number = 0;  // instrument channel
    std::string name;     // shown in viewers and used by decoders (e.g. "D5")
    // The samples of the file's axis the instrument delivered for this
    // channel (default: all). Outside them no file writes a level.
    sample_span held;
};

struct capture_info {
    uint64_t sample_rate = 0;         // Hz, > 0
    uint64_t samples = 0;             // the capture covers samples [0, samples)
    std::optional<uint64_t> trigger;  // sample of the trigger instant, if known
    std::vector<channel> channels;    // in file order; a file "slot" is an index here
    std::string short_reason;         // non-empty: the capture ended early (why)
    std::string device;               // free text for comments, e.g. model and serial

    bool is_short() const { return !short_reason.empty(); }
    // Slot `slot`'s held span inside the capture [0, samples).
    sample_span held_span(size_t slot) const {
        const sample_span& h = channels[slot].held;
        return {std::min(h.begin, samples), std::min(h.end, samples)};
    }
    // Every slot's held_span, in slot order.
    std::vector<sample_span> held_spans() const {
        std::vector<sample_span> spans;
        for (size_t i = 0; i < channels.size(); ++i) spans.push_back(held_span(i));
        return spans;
    }
    bool holds_all(size_t slot) const { return held_span(slot) == sample_span{0, samples}; }
};

// The slots' names as a list with runs of consecutive default names
// compressed: "D0–D17, D36–D53, rx".
std::string slot_names(const capture_info& info, const std::vector<size_t>& slots);

// What the capture holds where it does not hold every channel over every
// sample, one line per fact: "D0–D17 hold nothing", "D54–D107 hold samples
// 1200 to 999999 only". Empty when every channel holds the whole capture.
std::vector<std::string> held_notes(const capture_info& info);

// A free-text fact (device, short reason) on one line: line breaks become spaces.
inline std::string one_line(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

}  // namespace capture_file
