// Several instruments on one host, through the C interface: every handle
// streams from its own instrument. Every instrument's USB3 bridges carry the
// same serial numbers, so only where they sit on the bus tells them apart.
// Each capture is compared, channel by channel, with the ground truth of the
// instrument its command link configured: each handle samples at a clock of
// its own, so the run with that clock names the instrument.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "control/acquisition.h"
#include "orvel_virtual/capture.h"
#include "orvel_virtual/files.h"
#include "support/api_settings.h"
#include "support/ground_truth.h"

namespace {

using namespace std::chrono_literals;
namespace ov = orvel_virtual;

orvelapi_model_t model_of(const std::string& serial) {
    if (serial.rfind("7391601", 0) == 0) return ORVEL_S;
    if (serial.rfind("7391602", 0) == 0) return ORVEL_M;
    return ORVEL_L;
}

unsigned channels_of(orvelapi_model_t model) { return model == ORVEL_S ? 18 : model == ORVEL_M ? 36 : 54; }

// A short capture at `s_clk`, triggered by the first change on channel 0.
orvelapi_settings_t settings_at(uint32_t s_clk) { return test_support::api_settings(40'000, 20'000, s_clk); }

std::string last_error_text(void* h) {
    char text[512] = {};
    orvelapi_get_last_error_text(h, text, sizeof text);
    return text;
}

// Opens the listed instrument with `serial` on `h`.
ihwapi_err_code_t open_serial(void* h, const std::string& serial) {
    if (const auto rc = orvelapi_create_device_list(h); rc != OK) return rc;
    uint16_t count = 0;
    orvelapi_get_devices_count(h, &count);
    for (uint16_t i = 0; i < count; ++i) {
        orvelapi_descriptor_t d{};
        if (orvelapi_get_device_descriptor(h, uint8_t(i), &d) != OK) continue;
        const bool wanted = serial == d.serial_number;
        const auto rc = wanted ? orvelapi_device_open(h, d) : OK;
        std::free(d.serial_number);
        std::free(d.description);
        if (wanted) return rc;
    }
    return DEVICE_NOT_FOUND;
}

bool wait_closed(void* h) {
    return api_test::eventually([&] {
        bool ready = false;
        return !api_test::is_open(h) && orvelapi_get_ready_flag(h, &ready) == OK && ready;
    });
}

// One open handle and the sampling clock it captures at.
struct capturing {
    void* h;
    unsigned channels;
    uint32_t s_clk;
};

// Launches a capture on every handle at once, waits for all, and compares
// each with the instrument whose last run used its clock.
void capture_all_and_compare(const std::vector<capturing>& handles, const std::vector<ov::instrument_ptr>& bench) {
    for (const auto& c : handles)
        ASSERT_EQ(
            orvelapi_launch_new_capture_simple_trigger(c.h, {TRG_CHANGE, 0}, {TRG_NOTRIG, -1}, settings_at(c.s_clk)),
            OK);
    for (const auto& c : handles) {
        SCOPED_TRACE("the handle sampling at " + std::to_string(c.s_clk) + " Hz");
        bool done = false;
        ASSERT_TRUE(api_test::eventually(
            [&] {
                return orvelapi_get_last_error(c.h) != OK || (orvelapi_get_capture_done_flag(c.h, &done) == OK && done);
            },
            30s))
            << "the capture never ended";
        ASSERT_EQ(orvelapi_get_last_error(c.h), OK) << last_error_text(c.h);
        std::vector<ov::run_truth> runs;
        for (const auto& inst : bench)
            if (auto run = ov::last_run(*inst); run && run->s_clk == c.s_clk) runs.push_back(*run);
        ASSERT_EQ(runs.size(), 1u) << "one instrument ran at this handle's clock";
        EXPECT_EQ(test_support::compare_capture(c.h, runs.front(), settings_at(c.s_clk),
                                                {test_support::extent::whole, test_support::every_channel(c.channels)}),
                  "");
    }
}

class Instruments : public api_test::bench_fixture {
protected:
    // Attaches instruments in bus order, each with signals of its own.
    std::vector<ov::instrument_ptr> attach(const std::vector<std::string>& serials) {
        std::vector<ov::instrument_ptr> out;
        for (std::size_t i = 0; i < serials.size(); ++i) {
            out.push_back(bench->attach(serials[i]));
            const unsigned last = channels_of(model_of(serials[i])) - 1;
            ov::set_signals(*out.back(),
                            "0-" + std::to_string(last) + "=random:" + std::to_string(31 + i) + ",300,3000");
        }
        return out;
    }
};

const std::string l1 = api_test::serial(ORVEL_L, 1), l2 = api_test::serial(ORVEL_L, 2);
const std::string s1 = api_test::serial(ORVEL_S, 1), m1 = api_test::serial(ORVEL_M, 1);

struct bench_case {
    const char* name;
    std::vector<std::string> serials;  // in bus order
    std::vector<std::size_t> opened;   // indexes into serials, in the order they are opened
};

TEST_F(Instruments, EveryHandleStreamsFromItsOwnInstrument) {
    const bench_case cases[] = {
        {"two 54-channel instruments opened in bus order", {l1, l2}, {0, 1}},
        {"two 54-channel instruments opened in reverse", {l1, l2}, {1, 0}},
        {"an 18-channel instrument listed first", {s1, l1}, {1, 0}},
        {"a 54-channel instrument listed first", {l1, s1}, {1, 0}},
        {"three instruments of three models", {s1, m1, l1}, {2, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on an empty bench; the misuse record is checked before it is cleared.
        test_support::expect_no_virtual_faults();
        bench->reset();
        const auto insts = attach(c.serials);
        std::vector<std::unique_ptr<api_test::handle>> handles;
        std::vector<capturing> capture;
        for (std::size_t k = 0; k < c.opened.size(); ++k) {
            const std::string& sn = c.serials[c.opened[k]];
            handles.push_back(std::make_unique<api_test::handle>(model_of(sn)));
            ASSERT_EQ(open_serial(*handles.back(), sn), OK) << sn << ": " << last_error_text(*handles.back());
            capture.push_back({*handles.back(), channels_of(model_of(sn)), uint32_t(50'000'000 + 10'000'000 * k)});
        }
        capture_all_and_compare(capture, insts);
    }
}

// Both handles ask for "the first free instrument" at the same moment.
TEST_F(Instruments, TwoHandlesRacingForTheFirstInstrumentEachGetOneOfTheirOwn) {
    const auto insts = attach({l1, l2});
    api_test::handle a(ORVEL_L), b(ORVEL_L);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ihwapi_err_code_t rc_a = OK, rc_b = OK;
        std::thread other([&] { rc_b = orvelapi_device_open_first(b); });
        rc_a = orvelapi_device_open_first(a);
        other.join();
        ASSERT_EQ(rc_a, OK) << last_error_text(a);
        ASSERT_EQ(rc_b, OK) << last_error_text(b);
        capture_all_and_compare({{a, 54, 50'000'000}, {b, 54, 60'000'000}}, insts);
        ASSERT_EQ(orvelapi_device_close(a), OK);
        ASSERT_EQ(orvelapi_device_close(b), OK);
        ASSERT_TRUE(wait_closed(a) && wait_closed(b));
    }
}

TEST_F(Instruments, AnInstrumentRepluggedAtAnotherPortIsPairedAgain) {
    const auto insts = attach({l1, l2});
    api_test::handle a(ORVEL_L), b(ORVEL_L);
    ASSERT_EQ(open_serial(a, l1), OK) << last_error_text(a);
    ASSERT_EQ(open_serial(b, l2), OK) << last_error_text(b);
    capture_all_and_compare({{a, 54, 50'000'000}, {b, 54, 60'000'000}}, insts);

    insts[0]->replug_at(9);
    ASSERT_EQ(orvelapi_device_close(a), OK);
    ASSERT_TRUE(wait_closed(a));
    ASSERT_TRUE(api_test::eventually([&] { return open_serial(a, l1) == OK; })) << last_error_text(a);
    capture_all_and_compare({{a, 54, 70'000'000}, {b, 54, 80'000'000}}, insts);
}

// The first instrument restarts after a firmware update while the second is
// opened: the second never takes the restarting one's bridges.
TEST_F(Instruments, ASecondInstrumentOpenedDuringTheFirstsRestartKeepsItsOwnBridges) {
    const auto insts = attach({l1, l2});
    ov::files::of(*insts[0]).set_restart({.reboot_off = 1500ms, .bootloader_off = 1500ms, .grace = 200ms});
    api_test::handle a(ORVEL_L), b(ORVEL_L);
    ASSERT_EQ(open_serial(a, l1), OK) << last_error_text(a);
    auto core = ov::make_image(ov::image_kind::core, {2, 4}, 600, 3);
    ASSERT_EQ(orvelapi_launch_fw_update(a, true, nullptr, 0, nullptr, 0, reinterpret_cast<char*>(core.data()),
                                        uint32_t(core.size())),
              OK);
    ASSERT_TRUE(api_test::eventually([&] { return !insts[0]->plugged(); }, 30s)) << "the restart";
    // While it is away its bridges may still be listed: the open is then
    // refused (3), never paired with them.
    ihwapi_err_code_t rc = DEVICE_NOT_FOUND;
    ASSERT_TRUE(api_test::eventually([&] {
        rc = open_serial(b, l2);
        EXPECT_TRUE(rc == OK || rc == DEVICE_NOT_FOUND) << rc << ": " << last_error_text(b);
        return rc == OK;
    }));
    bool done = false;
    ASSERT_TRUE(api_test::eventually(
        [&] {
            return orvelapi_get_last_error(a) != OK || (orvelapi_get_firmware_update_done_flag(a, &done) == OK && done);
        },
        60s));
    ASSERT_EQ(orvelapi_get_last_error(a), OK) << last_error_text(a);
    capture_all_and_compare({{a, 54, 50'000'000}, {b, 54, 60'000'000}}, insts);
}

// A platform whose bridge library reports no location: one instrument works
// as ever; with two, nothing tells their bridges apart and the open is refused.
TEST_F(Instruments, WithoutBridgeLocationsOnlyOneInstrumentCanBeOpened) {
    {
        const auto insts = attach({l1});
        ASSERT_TRUE(ov::control::apply_fault(*insts[0], "no-bridge-location"));
        api_test::handle a(ORVEL_L);
        ASSERT_EQ(open_serial(a, l1), OK) << last_error_text(a);
        capture_all_and_compare({{a, 54, 50'000'000}}, insts);
    }
    test_support::expect_no_virtual_faults();
    bench->reset();
    const auto insts = attach({l1, l2});
    for (const auto& inst : insts) ASSERT_TRUE(ov::control::apply_fault(*inst, "no-bridge-location"));
    api_test::handle a(ORVEL_L);
    EXPECT_EQ(open_serial(a, l2), DEVICE_NOT_FOUND);
    EXPECT_NE(last_error_text(a).find("bridges of " + l2 + " cannot be told apart from another instrument's"),
              std::string::npos)
        << last_error_text(a);
    EXPECT_FALSE(api_test::is_open(a));
    EXPECT_FALSE(insts[1]->is_open()) << "nothing of it stays open";
}

}  // namespace
