#pragma once
// Numbered endpoints of the instrument's command link.
#include <cstdint>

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

}  // namespace orvel::commands
