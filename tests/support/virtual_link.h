#pragma once
// An instrument attached to the virtual bench, opened through the production
// USB driver, with the endpoint communication running over it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hw/drivers/driver-libusb/driver.h"
#include "hw/drivers/driver-libusb/interface_bulk.h"
#include "hw/orvel/communication.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/instrument.h"
#include "support/eventually.h"
#include "support/heap.h"
#include "support/log_lines.h"
#include "support/virtual_checks.h"

namespace test_support {

// The identity the driver opens an instrument of the bench by.
inline libusb::device device_of(const std::string& serial) {
    libusb::device d;
    d.serial = serial;
    d.vid = orvel_virtual::vendor_id;
    d.pid = orvel_virtual::product_id;
    return d;
}

// Waits (bounded) until the instrument has received every frame `comm` sent
// before the call. A host call that stops waiting for an answer (a time-out,
// a refusal) returns while its frames may still be on their way, so a test
// that reads the instrument's record of them afterwards waits here first.
// Frames leave in order: once an echo request sent now has arrived, every
// earlier frame has. Its payload is not the link check's, so the host
// ignores the echo that answers it.
inline bool wait_all_received(orvel::communication& comm, const orvel_virtual::instrument& inst) {
    static const std::vector<uint8_t> marker{0x5E, 0x77, 0x1E, 0xD0};
    const auto markers = [&] {
        std::size_t n = 0;
        for (const auto& f : inst.received(orvel_virtual::echo_endpoint)) n += f.payload == marker;
        return n;
    };
    const std::size_t before = markers();
    comm.tx(orvel::commands::endpoints::echo, marker);
    return eventually([&] { return markers() > before; });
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

    test_support::checked_bench bench;
    orvel_virtual::instrument_ptr inst;
    log_lines log;  // the communication's log
    heap<libusb::driver> drv;
    libusb::interface_bulk bulk;
    std::unique_ptr<orvel::communication> comm;
};

}  // namespace test_support
