#pragma once
// An instrument of the virtual bench opened through the production USB
// driver, with the communication, the loaders and the status getter running
// over it as the device core wires them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/firmware.h"
#include "hw/drivers/driver-orvx/internal/capabilities.h"
#include "hw/drivers/driver-orvx/internal/config.h"
#include "hw/drivers/driver-orvx/internal/status.h"
#include "hw/orvel/communication.h"
#include "hw/orvel/internal/config_loader.h"
#include "hw/orvel/internal/status_getter.h"
#include "hw/orvel/internal/trigger_loader.h"
#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/version.h"
#include "orvel_virtual/bench.h"
#include "support/error_code.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/virtual_link.h"

namespace control_test {

using namespace std::chrono_literals;
using test_support::code_of;
using test_support::eventually;
using test_support::guard;
using test_support::message_of;
using test_support::wait_all_received;

inline std::string serial_of(hw::model_t m) { return orvel_virtual::make_serial(uint16_t(m), 42); }

// The link only: bench, instrument, driver, interface and communication, and
// the instrument's firmware controls.
struct open_link : test_support::virtual_link {
    explicit open_link(hw::model_t model = hw::model_t::ORVEL_M)
        : virtual_link(serial_of(model)), caps(model), fw(orvel_virtual::control::firmware::of(*inst)) {}

    orvel::capabilities caps;
    orvel_virtual::control::firmware& fw;
};

// The link plus the device's status record and the objects that fill it.
// The startup handshake's answer wait is lengthened from the instrument's
// 100 ms by default: on a loaded machine the virtual instrument may answer
// later, which would turn a pass that sees the report into one that does not.
struct device : open_link {
    explicit device(hw::model_t model = hw::model_t::ORVEL_M,
                    std::chrono::milliseconds startup_pause = std::chrono::milliseconds(500),
                    std::chrono::milliseconds startup_request_timeout = std::chrono::seconds(2))
        : open_link(model), dev_status(caps.groups_count) {
        getter = std::make_unique<orvel::status_getter>(*comm, text.fn, dev_status, status_changed, fpga_version,
                                                        mcu_version, startup_pause, startup_request_timeout);
        loader = std::make_unique<orvel::config_loader>(*comm);
    }
    ~device() {
        loader.reset();
        getter.reset();
    }

    test_support::log_lines text;  // the status getter's messages
    orvel::status_t dev_status;
    kor::semaphore status_changed{0, 1};
    kor::version<uint16_t> fpga_version;
    kor::version<uint16_t> mcu_version;
    std::unique_ptr<orvel::status_getter> getter;
    std::unique_ptr<orvel::config_loader> loader;
};

}  // namespace control_test
