#pragma once
// Numbered endpoints of the instrument's command link.
#include <cstdint>
#include <string>

namespace orvel::commands {

enum class endpoints : uint8_t {
    config = 1,       // configuration packet and its acknowledgements
    file = 2,         // device file protocol
    ftdi_reset = 3,   // USB3 bridge reset
    trigger = 5,      // trigger tables
    status = 7,       // status requests and reports
    echo = 8,         // link check
    run_flag = 10,    // capture run flag
    oci_start = 12,   // output engine start
    oci_config = 13,  // output engine configuration
    oci_ready = 71,   // output engine ready bits, sent unasked
};

// What the endpoint carries, for messages; null for an unnamed id.
constexpr const char* name(endpoints ep) {
    switch (ep) {
        case endpoints::config:
            return "configuration";
        case endpoints::file:
            return "file";
        case endpoints::ftdi_reset:
            return "USB3 reset";
        case endpoints::trigger:
            return "trigger";
        case endpoints::status:
            return "status";
        case endpoints::echo:
            return "echo";
        case endpoints::run_flag:
            return "run flag";
        case endpoints::oci_start:
            return "output start";
        case endpoints::oci_config:
            return "output configuration";
        case endpoints::oci_ready:
            return "output ready";
    }
    return nullptr;
}

// "3 (USB3 reset)", or just the number for an unnamed id.
inline std::string describe(endpoints ep) {
    std::string text = std::to_string(unsigned(ep));
    if (const char* n = name(ep)) text += std::string(" (") + n + ")";
    return text;
}

}  // namespace orvel::commands
