#pragma once
// An instrument of the virtual bench opened through the production USB
// driver, with the communication, the loaders and the status getter running
// over it as the device core wires them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/firmware.h"
#include "hw/drivers/driver-libusb/driver.h"
#include "hw/drivers/driver-libusb/interface_bulk.h"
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

namespace control_test {

using namespace std::chrono_literals;

// Failure guard for waits that normally end within milliseconds.
inline constexpr auto guard = 5s;

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = guard) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Collects the lines of a message sink.
class messages {
public:
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::function<void(std::string)> sink() {
        return [this](std::string line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        };
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::string serial_of(hw::model_t m) { return orvel_virtual::make_serial(uint16_t(m), 42); }

// The link only: bench, instrument, driver, interface and communication.
struct open_link {
    explicit open_link(hw::model_t model = hw::model_t::ORVEL_M)
        : caps(model),
          inst(bench->attach(serial_of(model))),
          fw(orvel_virtual::control::firmware::of(*inst)),
          bulk(drv) {
        libusb::device d;
        d.serial = serial_of(model);
        d.vid = orvel_virtual::vendor_id;
        d.pid = orvel_virtual::product_id;
        EXPECT_TRUE(drv.open(d));
        comm = std::make_unique<orvel::communication>(bulk, log_fn);
    }
    ~open_link() { comm.reset(); }

    orvel::capabilities caps;
    orvel_virtual::scoped_bench bench;
    orvel_virtual::instrument_ptr inst;
    orvel_virtual::control::firmware& fw;
    messages log;
    std::function<void(std::string)> log_fn = log.sink();
    libusb::driver drv;
    libusb::interface_bulk bulk;
    std::unique_ptr<orvel::communication> comm;
};

// The link plus the device's status record and the objects that fill it.
struct device : open_link {
    explicit device(hw::model_t model = hw::model_t::ORVEL_M,
                    std::chrono::milliseconds startup_pause = std::chrono::milliseconds(500))
        : open_link(model), dev_status(caps.groups_count) {
        getter = std::make_unique<orvel::status_getter>(*comm, text.sink(), dev_status, status_changed, fpga_version,
                                                        mcu_version, startup_pause);
        loader = std::make_unique<orvel::config_loader>(*comm);
    }
    ~device() {
        loader.reset();
        getter.reset();
    }

    messages text;
    orvel::status_t dev_status;
    kor::semaphore status_changed{0, 1};
    kor::version<uint16_t> fpga_version;
    kor::version<uint16_t> mcu_version;
    std::unique_ptr<orvel::status_getter> getter;
    std::unique_ptr<orvel::config_loader> loader;
};

}  // namespace control_test
