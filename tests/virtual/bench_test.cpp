// Bench-wide behaviour: power-up hooks, firmware timers, per-instrument
// state, and the wrapper that runs programs against a virtual bench.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "orvel_virtual/bench.h"
#include "orvel_virtual/paths.h"
#include "shell.h"
#include "support/eventually.h"
#include "support/virtual_checks.h"

namespace {

using namespace orvel_virtual;
using namespace std::chrono_literals;
using test_support::eventually;

// The counter lives in a per-instrument extension slot: each instrument gets its own, so the
// filtered-out instrument reads 0.
struct boot_record {
    std::atomic<int> boots{0};
};

// Only instruments whose serial ends in 9999 take part, so the hook leaves
// the other tests of this program alone.
const power_up_hook hook([](instrument& inst) {
    // The size check comes first because size() - 4 would wrap around for a serial shorter than
    // four characters.
    if (inst.serial().size() < 4 || inst.serial().substr(inst.serial().size() - 4) != "9999") return;
    ++inst.ext<boot_record>().boots;
    // The handler echoes each frame's payload from endpoint 20 back on endpoint 21. Since the hook
    // runs again at each replug, the handler is installed again each time.
    inst.on(20, [](instrument& self, const frame& f) { self.send_frame(21, f.payload); });
});

TEST(power_up, hooks_run_at_attach_and_at_every_replug) {
    test_support::checked_bench bench;
    auto inst = bench->attach(make_serial(model_s, 9999));
    auto other = bench->attach(make_serial(model_s, 1));
    EXPECT_EQ(inst->ext<boot_record>().boots, 1);
    EXPECT_TRUE(inst->has_handler(20));
    EXPECT_TRUE(inst->has_handler(echo_endpoint));
    EXPECT_FALSE(other->has_handler(20));
    EXPECT_EQ(other->ext<boot_record>().boots, 0);  // one slot per instrument

    inst->replug();  // plugged already: nothing happens
    EXPECT_EQ(inst->ext<boot_record>().boots, 1);
    inst->unplug();
    inst->replug();
    // A real unplug followed by a replug runs the hook a second time.
    EXPECT_EQ(inst->ext<boot_record>().boots, 2);
}

TEST(timers, run_until_cancelled_or_unplugged) {
    test_support::checked_bench bench;
    auto inst = bench->attach(make_serial(model_s, 5));
    std::atomic<int> ticks{0}, once{0};
    // every repeats until cancelled, while after fires once; eventually polls the condition until
    // it holds or gives up.
    const timer_id id = inst->every(1ms, [&](instrument&) { ++ticks; });
    inst->after(1ms, [&](instrument&) { ++once; });
    EXPECT_TRUE(eventually([&] { return ticks >= 3 && once == 1; }));
    inst->cancel(id);
    const int stopped = ticks;
    std::this_thread::sleep_for(10ms);
    // With a 1 ms period, the 10 ms sleep would add about ten ticks if cancel had not stopped the
    // timer.
    EXPECT_EQ(ticks, stopped);
    EXPECT_EQ(once, 1);

    std::atomic<int> more{0};
    inst->every(1ms, [&](instrument& self) {
        ++more;
        self.send_frame(1, {1});
    });
    EXPECT_TRUE(eventually([&] { return more >= 1; }));
    // Unplugging stops this timer without any call to cancel.
    inst->unplug();
    const int at_unplug = more;
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(more, at_unplug);
}

TEST(timers, a_callback_may_cancel_itself_and_the_instrument_may_go_first) {
    test_support::checked_bench bench;
    auto inst = bench->attach(make_serial(model_s, 6));
    std::atomic<int> runs{0};
    // The id sits in a shared atomic because the timer thread reads it in the callback while the
    // test thread stores the result of every into it.
    auto id = std::make_shared<std::atomic<timer_id>>(0);
    *id = inst->every(1ms, [&, id](instrument& self) {
        if (++runs == 2) self.cancel(*id);
    });
    EXPECT_TRUE(eventually([&] { return runs >= 2; }));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runs, 2);

    inst->after(50ms, [&](instrument&) { ++runs; });
    // The pending 50 ms timer must not fire once the instrument is detached and released; the 60
    // ms sleep outlasts its delay.
    bench->detach(inst);
    inst.reset();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(runs, 2);
}

using virtual_test::shell_output;

TEST(wrapper, a_program_sees_the_bench_it_was_given) {
    const std::string list = paths::usb_list;
    const std::string wrapper = paths::wrapper;
    const std::string out = shell_output("env -u ORVEL_VIRTUAL_BENCH " + wrapper +
                                         " --bench '7391603000001, 7391601000002=Bench S' " + list);
    EXPECT_NE(out.find("serial=7391603000001 product=\"ORVEL-L\""), std::string::npos) << out;
    EXPECT_NE(out.find("serial=7391601000002 product=\"Bench S\""), std::string::npos) << out;
    EXPECT_NE(out.find("instruments: 2"), std::string::npos) << out;
    // Four bridges: three for the ORVEL-L instrument and one for the model S.
    EXPECT_NE(out.find("bridges: 4"), std::string::npos) << out;

    // An empty variable gives an empty bench, while an unset one gives a bench of one instrument.
    EXPECT_NE(shell_output("ORVEL_VIRTUAL_BENCH= " + wrapper + " " + list).find("instruments: 0"), std::string::npos);
    EXPECT_NE(shell_output("env -u ORVEL_VIRTUAL_BENCH " + wrapper + " " + list).find("instruments: 1"),
              std::string::npos);
}

TEST(wrapper, the_d3xx_library_can_be_missing_or_lacking) {
    // The lister has no run path of its own: the library path decides.
    const std::string run_list =
        "env -u LD_LIBRARY_PATH ORVEL_VIRTUAL_BENCH=7391601000003 " + std::string(paths::wrapper) + " --d3xx ";
    const std::string missing = shell_output(run_list + "none " + paths::usb_list);
    EXPECT_NE(missing.find("no D3XX library"), std::string::npos) << missing;
    EXPECT_NE(missing.find("instruments: 1"), std::string::npos) << missing;
    // With the lacking build, the lister names the missing entry point but still reports the
    // instrument's one bridge.
    const std::string lacking = shell_output(run_list + paths::d3xx_lacking_dir + " " + paths::usb_list);
    EXPECT_NE(lacking.find(std::string("lacks ") + paths::lacking_entry_point), std::string::npos) << lacking;
    EXPECT_NE(lacking.find("bridges: 1"), std::string::npos) << lacking;
}

}  // namespace
