#pragma once
// A device core over the capture groups and the transition stores of one
// handle, on an instrument of the virtual bench, with short waits for the
// USB3 recovery and the startup handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/firmware.h"
#include "features/trs/manager.h"
#include "hw/exception.h"
#include "hw/hostview_capture.h"
#include "hw/orvel/core.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/capture.h"
#include "support/eventually.h"
#include "support/virtual_checks.h"

namespace capture_test {

using namespace std::chrono_literals;
using groups_t = hw::hostview_capture<>;
using core_t = orvel::core<groups_t>;

using test_support::eventually;

// Failure guard of waits that last up to a whole capture and normally end
// much sooner: generous, the machine is small and shared.
inline constexpr std::chrono::milliseconds capture_guard = 60s;

inline orvel::core_timing quick_timing() {
    orvel::core_timing t;
    t.startup_pause = 20ms;
    t.recovery_pause = 5ms;
    t.recovery_reset = 10ms;
    t.recovery_settle = 20ms;
    return t;
}

// The code an exception carries: hw::exception n as n, a bridge status s as
// d3xx_error_base + s, anything else as -1.
inline constexpr int32_t d3xx_error_base = 3000;
inline int32_t code_of(const std::exception_ptr& e) {
    if (!e) return 0;
    try {
        std::rethrow_exception(e);
    } catch (const hw::exception& x) {
        return x.code();
    } catch (const d3xx::exception& x) {
        return d3xx_error_base + x.status();
    } catch (...) {
        return -1;
    }
}
template <typename F>
int32_t code_of_call(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (...) {
        return code_of(std::current_exception());
    }
    return 0;
}

// Every status change, in order.
class status_log {
public:
    void attach(hw::status& s) {
        s.set_listener([this](uint8_t v, const std::string& text) {
            std::lock_guard lock(mutex_);
            entries_.emplace_back(v, text);
        });
    }
    std::vector<std::pair<uint8_t, std::string>> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : entries()) out.push_back(e.second);
        return out;
    }
    bool saw(uint8_t v) const {
        for (const auto& e : entries())
            if (e.first == v) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<uint8_t, std::string>> entries_;
};

inline unsigned channels_of(hw::model_t m) { return 18u * (unsigned(m) - 7000u); }
inline std::string serial_of(hw::model_t m, unsigned n = 7) { return orvel_virtual::make_serial(uint16_t(m), n); }

// One API handle's worth of objects around a core, and one instrument of
// that model attached. `groups_channels` sizes the capture groups (0: the
// model's channels).
struct rig {
    explicit rig(hw::model_t m = hw::model_t::ORVEL_L, uint64_t groups_channels = 0,
                 orvel::core_timing timing = quick_timing())
        : model(m),
          serial(serial_of(m)),
          inst(bench->attach(serial)),
          manager(channels_of(m), data_ready),
          groups(
              groups_channels != 0 ? groups_channels : channels_of(m), manager, 200000,
              [this](int64_t instant) {
                  if (refuse_next_trigger.exchange(false)) throw std::runtime_error("trigger position refused");
                  std::lock_guard lock(mutex);
                  trigger_positions.push_back(instant);
              },
              [](const std::string&) {}),
          core(std::make_unique<core_t>(groups, manager, status_changed, m, log_sink(), trigger_mode, timing)) {
        statuses.attach(core->status());
    }
    ~rig() { core.reset(); }

    std::function<void(std::string)> log_sink() {
        return [this](std::string line) {
            std::lock_guard lock(mutex);
            log.push_back(std::move(line));
        };
    }
    std::vector<int64_t> triggers() {
        std::lock_guard lock(mutex);
        return trigger_positions;
    }
    void clear_triggers() {
        std::lock_guard lock(mutex);
        trigger_positions.clear();
    }
    std::vector<std::string> log_lines() {
        std::lock_guard lock(mutex);
        return log;
    }
    orvel_virtual::control::firmware& firmware() { return orvel_virtual::control::firmware::of(*inst); }

    // Engines in a fixed-clock mode: the configured post-trigger depth is kept.
    void fixed_clock_engines() {
        core->trigger_engine(0).set_mode(fxt::mode_t::mode_0);
        core->trigger_engine(1).set_mode(fxt::mode_t::mode_0);
    }
    // Waits until the capture thread has ended; its failure code (0: none).
    int32_t wait_capture(std::chrono::milliseconds timeout = capture_guard) {
        if (!eventually([this] { return !core->capture_pending(); }, timeout)) return -2;
        return code_of(core->thread_error().get());
    }

    hw::model_t model;
    std::string serial;
    test_support::checked_bench bench;
    orvel_virtual::instrument_ptr inst;
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<int64_t> trigger_positions;
    std::atomic<bool> refuse_next_trigger{false};  // the handle's trigger callback fails once
    kor::semaphore status_changed{0, 1};
    kor::semaphore data_ready{0, 1};
    trs::manager manager;
    groups_t groups;
    std::atomic<hw::trigger_mode_t> trigger_mode{hw::trigger_mode_t::reset_before_arming};
    status_log statuses;
    std::unique_ptr<core_t> core;  // last: destroyed first
};

}  // namespace capture_test
