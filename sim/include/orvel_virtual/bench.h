#pragma once
// Control interface of the virtual instrument: the process-wide bench of
// attached instruments behind the libusb-1.0 stand-in (liborvel_virtual.so)
// and the D3XX stand-in (libftd3xx.so).
//
// Typical test:
//   orvel_virtual::scoped_bench bench;                    // empty bench, reset again at the end
//   auto inst = bench->attach(orvel_virtual::make_serial(orvel_virtual::model_l, 1));
//   inst->on(1, [](orvel_virtual::instrument& self, const orvel_virtual::frame& f) {
//       self.send_frame(1, f.payload);                    // firmware: answer on endpoint 1
//   });
//   inst->bridge(0).set_source(orvel_virtual::counter_source());
//   ... run the production code (libusb::driver, orvel::communication, d3xx::ft245) ...
//   EXPECT_EQ(inst->received(1).size(), 1u);
//
// Firmware parts (sim/control, sim/engine) install themselves on every
// instrument with a power-up hook registered at load time:
//   static const orvel_virtual::power_up_hook hook([](orvel_virtual::instrument& inst) {
//       inst.on(7, status_handler);
//       for (size_t g = 0; g < inst.bridge_count(); ++g) inst.bridge(g).set_source(...);
//       inst.ext<my_state>() = {};
//   });
//
// Environment (read once, when the bench is first used; the library under
// test reads none of it):
//   ORVEL_VIRTUAL_BENCH="7391603000001,7391601000002"   instruments attached at start,
//       model from the serial's product code; an entry is "SERIAL[@ROOT_PORT][=PRODUCT]":
//       "serial@3" hangs its hub off root port 3 (1 to 15), "serial=product" sets the USB
//       product string (parse_bench_entry)
//   ORVEL_VIRTUAL_LOG=1   instrument log lines also go to standard error
//   ORVEL_VIRTUAL_D3XX=DIR|none   read when liborvel_virtual.so loads: it loads the
//       D3XX stand-in from DIR (default: its own directory), or none, so that a later
//       dlopen("libftd3xx.so") finds that one whatever the search path
//   ORVEL_VIRTUAL_STRICT=1   host misuse (see host_misuse) ends the process with
//       abort() once it is logged, as a real library might crash on it
//
// The sink given to set_log_sink is called with instrument locks held: it
// must not call back into the bench.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_virtual/bridge.h"
#include "orvel_virtual/byte_source.h"
#include "orvel_virtual/counters.h"
#include "orvel_virtual/faults.h"
#include "orvel_virtual/instrument.h"
#include "orvel_virtual/types.h"

namespace orvel_virtual {

namespace detail {
struct bench_state;
}

// Resources the host holds in the stand-ins (to check that nothing leaks).
struct host_resources {
    size_t libusb_contexts = 0;  // libusb_init without libusb_exit (the default context counts once per init)
    size_t device_lists = 0;     // libusb_get_device_list without libusb_free_device_list
    size_t devices = 0;          // libusb_device objects still referenced
    size_t usb_handles = 0;      // libusb_open without libusb_close
    size_t bridge_handles = 0;   // FT_Create without FT_Close
};

class bench {
public:
    static bench& get();

    // Attaches (plugs in) a new instrument at the end of the bus order, its
    // hub on desc.root_port or, when 0, on the root port numbered as the
    // attaches since the last reset (wrapping within 1 to 15; nothing stops two
    // instruments sharing a port). std::invalid_argument for a root port above 15.
    instrument_ptr attach(instrument_desc desc);
    instrument_ptr attach(const std::string& serial);
    // Removes it for good: like an unplug (no-device errors), then gone.
    void detach(const instrument_ptr& inst);
    // Detaches every instrument and clears bench-wide settings and the misuse
    // record; power-up hooks stay.
    void reset();

    std::vector<instrument_ptr> instruments() const;
    instrument_ptr find(std::string_view serial) const;

    // Linux semantics by default: a device may be opened by several handles,
    // an interface claimed by one. Exclusive: libusb_open of a device that a
    // handle holds open fails with LIBUSB_ERROR_ACCESS.
    void set_exclusive_open(bool exclusive);
    // The next `count` libusb_get_device_list calls fail with `code`.
    void set_enumeration_error(int code, unsigned count = 1);

    host_resources resources() const;

    // Host misuse the stand-ins caught since the last reset or clear_misuse,
    // and a line for each naming the call, the handle and the bridge or
    // instrument (the last 1000 lines). Each line also goes to the log.
    host_misuse misuse() const;
    uint64_t closed_in_flight() const { return misuse().closed_in_flight; }
    std::vector<std::string> misuse_log() const;
    void clear_misuse();

    // Receives every instrument log line (besides the instrument's own log).
    void set_log_sink(std::function<void(const std::string&)> sink);

    // Registers a hook run on every instrument at attach and after each
    // replug (firmware start). Hooks run in registration order.
    static void add_power_up_hook(std::function<void(instrument&)> hook);
    // Registers a hook run at the end of every reset() (bench-wide settings of
    // firmware parts, such as the wiring between instruments).
    static void add_reset_hook(std::function<void()> hook);

    detail::bench_state& state() { return *s_; }

private:
    bench();
    ~bench();
    std::unique_ptr<detail::bench_state> s_;
};

// One entry of ORVEL_VIRTUAL_BENCH as the bench attaches it,
// "SERIAL[@ROOT_PORT][=PRODUCT]" (spaces around the serial and the port
// ignored). Throws std::invalid_argument for a root port that is not 1 to 15;
// the bench then attaches the serial as an instrument that refuses to attach.
instrument_desc parse_bench_entry(std::string_view entry);

// Registers a power-up hook from a static initializer.
struct power_up_hook {
    explicit power_up_hook(std::function<void(instrument&)> hook) { bench::add_power_up_hook(std::move(hook)); }
};

// Registers a reset hook from a static initializer.
struct bench_reset_hook {
    explicit bench_reset_hook(std::function<void()> hook) { bench::add_reset_hook(std::move(hook)); }
};

// Resets the bench on construction and on destruction: one per test.
class scoped_bench {
public:
    scoped_bench() { bench::get().reset(); }
    ~scoped_bench() { bench::get().reset(); }
    scoped_bench(const scoped_bench&) = delete;
    scoped_bench& operator=(const scoped_bench&) = delete;
    bench* operator->() const { return &bench::get(); }
    bench& operator*() const { return bench::get(); }
};

}  // namespace orvel_virtual
