#pragma once
// A virtual instrument opened through the production USB driver, with the
// communication, the status getter and the firmware-update objects wired as
// the device core wires them, on short time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hw/drivers/driver-libusb/driver.h"
#include "hw/drivers/driver-libusb/interface_bulk.h"
#include "hw/drivers/driver-orvx/internal/status.h"
#include "hw/exception.h"
#include "hw/model.h"
#include "hw/orvel/communication.h"
#include "hw/orvel/internal/file_loader.h"
#include "hw/orvel/internal/status_getter.h"
#include "hw/orvel/internal/update.h"
#include "hw/orvel/status.h"
#include "kor_cpp/utils/progress.h"
#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/timed_mutex.h"
#include "kor_cpp/utils/version.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/files.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/virtual_checks.h"
#include "support/virtual_link.h"

namespace firmware_test {

using namespace std::chrono_literals;
namespace ov = orvel_virtual;

using test_support::device_of;
using test_support::eventually;
using test_support::guard;
using test_support::wait_all_received;
using log_sink = test_support::log_lines;

// Code of the hw::exception that `fn` throws; -1 when it throws none.
inline int32_t error_code_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const hw::exception& e) {
        return e.code();
    }
    return -1;
}

inline const hw::model_t model = hw::model_t::ORVEL_L;
inline std::string serial() { return ov::make_serial(uint16_t(model), 7); }

inline std::vector<uint8_t> pattern(std::size_t size, uint8_t seed = 1) {
    std::vector<uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = uint8_t(i * 31 + seed);
    return v;
}

// Requests of the instrument's journal with operation `op`.
inline std::vector<ov::file_request> of_op(const std::vector<ov::file_request>& all, ov::file_op op) {
    std::vector<ov::file_request> out;
    for (const auto& r : all)
        if (r.op == op) out.push_back(r);
    return out;
}

// Time-outs for answers that are expected: generous, so that a loaded
// machine never turns a late answer into a failure.
inline orvel::file_timing generous_files() {
    orvel::file_timing t;
    t.operation = 5000ms;
    t.write_piece = 5000ms;
    t.crc = 5000ms;
    return t;
}

// Time-outs for tests that wait out a silence.
inline orvel::file_timing quick_files() {
    orvel::file_timing t;
    t.operation = 1000ms;
    t.write_piece = 1000ms;
    t.crc = 1000ms;
    return t;
}

// The bench, one instrument and the communication over the production driver.
// Tests keep rigs on the heap: a mutex ends without telling ThreadSanitizer,
// so two rigs reusing one stack slot would look like one mutex taken in both
// orders.
struct link {
    link() : inst(bench->attach(serial())), fs(ov::files::of(*inst)), drv(std::make_unique<libusb::driver>()) {
        fs.set_restart({.reboot_off = 300ms, .bootloader_off = 500ms, .grace = 1000ms});
        bulk = std::make_unique<libusb::interface_bulk>(*drv);
        EXPECT_TRUE(drv->open(device_of(serial())));
        comm = std::make_unique<orvel::communication>(*bulk, log.fn);
        EXPECT_TRUE(wait_alive());
    }
    ~link() { comm.reset(); }

    bool wait_alive() {
        return eventually([&] { return comm->link_alive(); });
    }
    // Plugs the instrument in again and opens it anew, as the core would.
    bool reconnect() {
        inst->replug();
        return drv->open(device_of(inst->serial())) && wait_alive();
    }

    test_support::checked_bench bench;
    ov::instrument_ptr inst;
    ov::files fs;
    log_sink log;
    std::unique_ptr<libusb::driver> drv;
    std::unique_ptr<libusb::interface_bulk> bulk;
    std::unique_ptr<orvel::communication> comm;
};

// The link plus everything the update procedure works with.
struct device : link {
    explicit device(orvel::update_timing t = default_timing()) {
        getter = std::make_unique<orvel::status_getter>(*comm, log.fn, *dev_status, *status_changed, *fpga_version,
                                                        *mcu_version, 100ms);
        updater =
            std::make_unique<orvel::update>(*drv, *comm, log.fn, *getter, *dev_status, *busy, *status, *progress, t);
    }
    ~device() {
        updater.reset();
        getter.reset();
    }

    static orvel::update_timing default_timing() {
        orvel::update_timing t;
        t.files = generous_files();
        t.files.write_piece = orvel::file_timing{}.write_piece;
        t.lock_wait = 200ms;
        t.reopen_interval = 100ms;
        return t;
    }

    std::unique_ptr<kor::semaphore> status_changed = std::make_unique<kor::semaphore>(0, 1);
    std::unique_ptr<orvel::status_t> dev_status = std::make_unique<orvel::status_t>(3);
    std::unique_ptr<kor::version<uint16_t>> fpga_version = std::make_unique<kor::version<uint16_t>>();
    std::unique_ptr<kor::version<uint16_t>> mcu_version = std::make_unique<kor::version<uint16_t>>();
    std::unique_ptr<hw::status> status = std::make_unique<hw::status>(*status_changed);
    std::unique_ptr<orvel::update::progress_t> progress = std::make_unique<orvel::update::progress_t>();
    std::unique_ptr<kor::timed_mutex> busy = std::make_unique<kor::timed_mutex>();
    std::unique_ptr<orvel::status_getter> getter;
    std::unique_ptr<orvel::update> updater;
};

}  // namespace firmware_test
