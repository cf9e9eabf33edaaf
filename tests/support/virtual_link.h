#pragma once
// An instrument attached to the virtual bench, opened through the production
// USB driver, with the endpoint communication running over it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hw/drivers/driver-libusb/driver.h"
#include "hw/drivers/driver-libusb/interface_bulk.h"
#include "hw/orvel/communication.h"
#include "orvel_virtual/bench.h"
#include "support/eventually.h"
#include "support/heap.h"
#include "support/log_lines.h"

namespace support {

// The identity the driver opens an instrument of the bench by.
inline libusb::device device_of(const std::string& serial) {
    libusb::device d;
    d.serial = serial;
    d.vid = orvel_virtual::vendor_id;
    d.pid = orvel_virtual::product_id;
    return d;
}

struct virtual_link {
    enum start_t { now, later };

    // Attaches an instrument with `serial` to an emptied bench and opens it;
    // the communication starts now, or with start().
    explicit virtual_link(const std::string& serial, start_t when = now) : inst(bench->attach(serial)), bulk(drv) {
        EXPECT_TRUE(drv->open(device_of(serial)));
        if (when == now) start();
    }
    ~virtual_link() { comm.reset(); }
    virtual_link(const virtual_link&) = delete;
    virtual_link& operator=(const virtual_link&) = delete;

    void start() { comm = std::make_unique<orvel::communication>(bulk, log.fn); }
    // Waits until the instrument answered the echo.
    bool wait_alive() {
        return eventually([&] { return comm->link_alive(); });
    }

    orvel_virtual::scoped_bench bench;
    orvel_virtual::instrument_ptr inst;
    log_lines log;  // the communication's log
    heap<libusb::driver> drv;
    libusb::interface_bulk bulk;
    std::unique_ptr<orvel::communication> comm;
};

}  // namespace support
