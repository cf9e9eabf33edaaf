// How every firmware operation ends when something goes wrong, through the
// C interface: the call's code or the recorded failure, the done flag, the
// restarts the instrument went through, the files left on it and the
// version it runs afterwards. No case may leave the instrument restarted
// into an image whose install did not finish: the bench records that as a
// host fault, which the fixture's checked bench turns into a failure.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "api_calls.h"
#include "orvel_virtual/files.h"
#include "support/api_settings.h"

namespace {

namespace ov = orvel_virtual;
using ov::image_kind;
using namespace firmware_api;

struct version {
    unsigned major = 0, minor = 0;
    bool operator==(const version&) const = default;
};

std::ostream& operator<<(std::ostream& out, const version& v) { return out << v.major << '.' << v.minor; }

// What the instrument reports through the open handle.
std::optional<version> mcu_version(void* h) {
    uint8_t a = 0, b = 0;
    if (orvelapi_get_mcu_version_major(h, &a) != OK || orvelapi_get_mcu_version_minor(h, &b) != OK) return {};
    return version{a, b};
}
std::optional<version> fpga_version(void* h) {
    uint8_t a = 0, b = 0;
    if (orvelapi_get_fpga_version_major(h, &a) != OK || orvelapi_get_fpga_version_minor(h, &b) != OK) return {};
    return version{a, b};
}

// The images the cases install: new versions, sizes of several pieces.
const bytes new_mcu = ov::make_image(image_kind::controller, {1, 6, 0x0300}, 1500, 21);
const bytes new_fpga = ov::make_image(image_kind::core, {2, 6}, 1000, 22);

images only_mcu(bytes b) { return {std::move(b), {}, {}}; }
images only_fpga(bytes b) { return {{}, {}, std::move(b)}; }

bytes prefix(const bytes& b, std::size_t n) { return {b.begin(), b.begin() + std::ptrdiff_t(n)}; }

class FirmwareEndings;

struct ending_case {
    const char* name;
    // Faults and files before the case acts.
    std::function<void(FirmwareEndings&)> arrange;
    // Runs the case; returns the code it ends with (a call's result, or the
    // failure recorded by the background operation).
    std::function<int(FirmwareEndings&)> act;
    int code;
    bool done;
    std::vector<uint8_t> restarts;  // 2 reboot, 3 boot loader
    // Checks of the files left on the instrument.
    std::function<void(FirmwareEndings&)> files;
    // The versions it runs afterwards (read from the open handle); the
    // factory's 1.4 and 2.3 unless the case installed others.
    version mcu{1, 4};
    version fpga{2, 3};
    // A text the recorded failure must hold.
    const char* error_text = "";
};

class FirmwareEndings : public api_test::bench_fixture, public testing::WithParamInterface<ending_case> {
protected:
    void SetUp() override {
        fs.set_restart({.reboot_off = 200ms, .bootloader_off = 300ms, .grace = 1000ms});
        ASSERT_EQ(orvelapi_device_open_first(h), OK);
        fs.clear_requests();
    }

public:
    // Waits until the instrument has been asked to write into `name`.
    bool wait_write_into(const std::string& name) {
        return api_test::eventually([&] {
            for (const auto& r : fs.requests())
                if (r.op == ov::file_op::write && r.name == name) return true;
            return false;
        });
    }
    // Every answer of the file endpoint late: an update keeps running for
    // seconds, long enough to call into it.
    void slow_files() {
        ov::file_faults f;
        f.late_answers = ov::always;
        f.late_by = 150ms;
        fs.set_faults(f);
    }
    // Launches an update of the controller image, waits until it writes, and
    // returns the code of `during` called then; the update must still end done.
    int during_update(const std::function<int()>& during) {
        slow_files();
        EXPECT_EQ(launch(h, false, only_mcu(new_mcu)), OK);
        EXPECT_TRUE(wait_write_into("mcu.bin"));
        const int code = during();
        EXPECT_TRUE(wait_end(h));
        EXPECT_EQ(orvelapi_get_last_error(h), OK) << "the update's own result: " << last_error_text(h);
        fs.set_faults({});
        return code;
    }
    // A client closes, waits for the instrument to be plugged in again and opens it.
    void replug_and_reopen() {
        EXPECT_EQ(orvelapi_device_close(h), OK);
        EXPECT_TRUE(api_test::eventually([&] { return !api_test::is_open(h) && ready_flag(h); }));
        inst->replug();
        EXPECT_TRUE(api_test::eventually([&] { return orvelapi_device_open_first(h) == OK; }));
    }
    // A forced core install unplugged at the write of its signature, after
    // the image was written and proven: fpga.bin.hash is created, empty.
    void cut_signature_write() {
        ov::file_faults f;
        f.unplug_at_write = 5;  // new_fpga takes four pieces, its signature the fifth
        fs.set_faults(f);
        EXPECT_EQ(launch(h, true, only_fpga(new_fpga)), OK);
        EXPECT_TRUE(wait_end(h));
        EXPECT_EQ(orvelapi_get_last_error(h), FIRMWARE_ERROR) << last_error_text(h);
        fs.set_faults({});
        replug_and_reopen();
        EXPECT_EQ(fs.read("fpga.bin"), new_fpga);
        EXPECT_EQ(fs.read("fpga.bin.hash"), bytes{});
    }
    // The state a core write cut by an unplug leaves: part of the image, no signature.
    void cut_core_write() {
        fs.put("fpga.bin", prefix(new_fpga, 500));
        fs.erase("fpga.bin.hash");
    }
    void expect_signed(const std::string& name, const bytes& image) {
        EXPECT_EQ(fs.read(name), image) << name;
        EXPECT_EQ(fs.read(name + ".hash"), ov::image_signature(image)) << name;
    }

    const std::string serial = api_test::serial(ORVEL_S, 1);
    ov::instrument_ptr inst = bench->attach(serial);
    ov::files fs = ov::files::of(*inst);
    api_test::handle h{ORVEL_S};
};

int recorded_after_end(FirmwareEndings& t) {
    EXPECT_TRUE(wait_end(t.h));
    return orvelapi_get_last_error(t.h);
}

void nothing(FirmwareEndings&) {}

int capture_launch_code(void* h) {
    return orvelapi_launch_new_capture_simple_trigger(h, {TRG_NOTRIG, -1}, {TRG_NOTRIG, -1},
                                                      test_support::api_settings(10'000, 5'000, 1'000'000));
}

const std::vector<ending_case> cases = {
    {
        "RebootDuringAnUpdateIsRefused",
        nothing,
        [](FirmwareEndings& t) { return t.during_update([&] { return int(orvelapi_reboot_and_close(t.h)); }); },
        BUSY,
        true,
        {3},
        [](FirmwareEndings& t) { t.expect_signed("mcu.bin", new_mcu); },
        {1, 6},
    },
    {
        "RebootWithNothingOpenIsRefusedAtOnce",
        nothing,
        [](FirmwareEndings& t) {
            EXPECT_EQ(orvelapi_device_close(t.h), OK);
            EXPECT_TRUE(api_test::eventually([&] { return !api_test::is_open(t.h) && ready_flag(t.h); }));
            const int code = orvelapi_reboot_and_close(t.h);
            EXPECT_EQ(orvelapi_device_open_first(t.h), OK);
            return code;
        },
        DEVICE_NOT_OPEN,
        false,
        {},
        nothing,
    },
    {
        "AnUpdateDoesNotRestartWhileAnImageLacksItsSignature",
        [](FirmwareEndings& t) { t.cut_core_write(); },
        [](FirmwareEndings& t) {
            EXPECT_EQ(launch(t.h, false, only_mcu(new_mcu)), OK);
            return recorded_after_end(t);
        },
        FIRMWARE_ERROR,
        false,
        {},
        [](FirmwareEndings& t) {
            t.expect_signed("mcu.bin", new_mcu);
            EXPECT_FALSE(t.fs.exists("fpga.bin.hash"));
        },
        {1, 4},
        {2, 3},
        "install the core firmware (fpga.bin)",
    },
    {
        "RebootDoesNotRestartWhileAnImageLacksItsSignature",
        [](FirmwareEndings& t) { t.cut_core_write(); },
        [](FirmwareEndings& t) {
            const int code = orvelapi_reboot_and_close(t.h);
            EXPECT_TRUE(api_test::is_open(t.h)) << "left open, not restarted";
            return code;
        },
        FIRMWARE_ERROR,
        false,
        {},
        [](FirmwareEndings& t) { EXPECT_EQ(t.fs.read("fpga.bin"), prefix(new_fpga, 500)); },
        {1, 4},
        {2, 3},
        "fpga.bin",
    },
    {
        // The empty signature cannot vouch for fpga.bin: restarted, the
        // instrument would run its recovery image and the update end "done".
        "AnUpdateDoesNotRestartAfterASignatureWriteWasCut",
        [](FirmwareEndings& t) { t.cut_signature_write(); },
        [](FirmwareEndings& t) {
            EXPECT_EQ(launch(t.h, false, only_mcu(new_mcu)), OK);
            return recorded_after_end(t);
        },
        FIRMWARE_ERROR,
        false,
        {},
        [](FirmwareEndings& t) {
            t.expect_signed("mcu.bin", new_mcu);
            EXPECT_EQ(t.fs.read("fpga.bin.hash"), bytes{});
        },
        {1, 4},
        {2, 3},
        "install the core firmware (fpga.bin) again",
    },
    {
        "RebootDoesNotRestartAfterASignatureWriteWasCut",
        [](FirmwareEndings& t) { t.cut_signature_write(); },
        [](FirmwareEndings& t) {
            const int code = orvelapi_reboot_and_close(t.h);
            EXPECT_TRUE(api_test::is_open(t.h)) << "left open, not restarted";
            return code;
        },
        FIRMWARE_ERROR,
        false,
        {},
        [](FirmwareEndings& t) { EXPECT_EQ(t.fs.read("fpga.bin.hash"), bytes{}); },
        {1, 4},
        {2, 3},
        "fpga.bin.hash is empty",
    },
    {
        // A serial-number change cut short left part of the number.
        "RebootDoesNotRestartWhileTheSerialFileIsCutShort",
        [](FirmwareEndings& t) {
            t.fs.put("sn.txt", bytes{'7', '3', '9', '1', '6'});
        },
        [](FirmwareEndings& t) { return int(orvelapi_reboot_and_close(t.h)); },
        FIRMWARE_ERROR,
        false,
        {},
        [](FirmwareEndings& t) { t.fs.put("sn.txt", bytes(t.serial.begin(), t.serial.end())); },
        {1, 4},
        {2, 3},
        "sn.txt does not hold",
    },
    {
        // Had the image been written with the old signature still there, an
        // unplug at the third piece would leave a cut image that the next
        // check takes as installed.
        "ARefusedSignatureRemovalLeavesTheImageUntouched",
        [](FirmwareEndings& t) {
            ov::file_faults f;
            f.refuse = 1;
            f.refuse_op = ov::file_op::remove;
            f.refuse_name = "fpga.bin.hash";
            f.unplug_at_write = 3;
            t.fs.set_faults(f);
        },
        [](FirmwareEndings& t) {
            EXPECT_EQ(launch(t.h, true, only_fpga(new_fpga)), OK);
            const int code = recorded_after_end(t);
            t.fs.set_faults({});
            return code;
        },
        FIRMWARE_ERROR,
        false,
        {},
        [](FirmwareEndings& t) {
            t.expect_signed("fpga.bin", ov::factory_image(image_kind::core));
            for (const auto& r : t.fs.requests()) EXPECT_NE(r.op, ov::file_op::write) << r.name;
        },
        {1, 4},
        {2, 3},
        "remove fpga.bin.hash",
    },
    {
        "AFailedSignatureCheckLeavesTheImageNeeded",
        [](FirmwareEndings& t) {
            ov::file_faults f;
            f.crc_mismatch = 1;
            f.crc_mismatch_name = "mcu.bin.hash";
            t.fs.set_faults(f);
        },
        [](FirmwareEndings& t) {
            // Forced: a check first would meet the mismatch instead.
            EXPECT_EQ(launch(t.h, true, only_mcu(new_mcu)), OK);
            const int code = recorded_after_end(t);
            bool needed = false;
            EXPECT_EQ(check(t.h, only_mcu(new_mcu), needed), OK);
            EXPECT_TRUE(needed);
            return code;
        },
        FIRMWARE_ERROR,
        false,
        {},
        [](FirmwareEndings& t) { EXPECT_FALSE(t.fs.exists("mcu.bin.hash")); },
        {1, 4},
        {2, 3},
        "mcu.bin.hash",
    },
    {
        // One "busy", then silence: three unanswered requests end the check.
        "ACheckEndsWhenTheInstrumentFallsSilentAfterBusy",
        [](FirmwareEndings& t) {
            ov::file_faults f;
            f.busy_answers = 1;
            f.unanswered = 100;
            t.fs.set_faults(f);
        },
        [](FirmwareEndings& t) {
            bool needed = true;
            const int code = check(t.h, only_fpga(new_fpga), needed);
            EXPECT_FALSE(needed);
            EXPECT_TRUE(ready_flag(t.h));
            t.fs.set_faults({});
            return code;
        },
        NOT_RESPONDING,
        false,
        {},
        nothing,
    },
    {
        "AWritePieceAnsweredBusyIsSentAgain",
        [](FirmwareEndings& t) {
            ov::file_faults f;
            f.busy_answers = 1;
            f.busy_op = ov::file_op::write;
            t.fs.set_faults(f);
        },
        [](FirmwareEndings& t) {
            EXPECT_EQ(launch(t.h, false, only_fpga(new_fpga)), OK);
            return recorded_after_end(t);
        },
        OK,
        true,
        {2},
        [](FirmwareEndings& t) { t.expect_signed("fpga.bin", new_fpga); },
        {1, 4},
        {2, 6},
    },
    {
        "ASecondLaunchDuringAnUpdateIsRefusedAtOnce",
        nothing,
        [](FirmwareEndings& t) { return t.during_update([&] { return int(launch(t.h, true, only_fpga(new_fpga))); }); },
        BUSY,
        true,
        {3},
        [](FirmwareEndings& t) {
            t.expect_signed("mcu.bin", new_mcu);
            t.expect_signed("fpga.bin", ov::factory_image(image_kind::core));
        },
        {1, 6},
    },
    {
        "ACheckDuringAnUpdateIsRefusedAtOnce",
        nothing,
        [](FirmwareEndings& t) {
            return t.during_update([&] {
                bool needed = true;
                const int code = check(t.h, only_fpga(new_fpga), needed);
                EXPECT_FALSE(needed);
                return code;
            });
        },
        BUSY,
        true,
        {3},
        [](FirmwareEndings& t) { t.expect_signed("mcu.bin", new_mcu); },
        {1, 6},
    },
    {
        "ASerialChangeDuringAnUpdateIsRefusedAtOnce",
        nothing,
        [](FirmwareEndings& t) {
            return t.during_update([&] {
                std::string sn = api_test::serial(ORVEL_S, 9);
                return int(orvelapi_change_sn(t.h, sn.data(), uint32_t(sn.size())));
            });
        },
        BUSY,
        true,
        {3},
        [](FirmwareEndings& t) {
            EXPECT_EQ(t.fs.read("sn.txt"), bytes(t.serial.begin(), t.serial.end()));
            EXPECT_EQ(t.inst->serial(), t.serial);
        },
        {1, 6},
    },
    {
        // The refused capture leaves no capture flag of an earlier run set.
        "ACaptureDuringAnUpdateIsRefusedAtOnce",
        nothing,
        [](FirmwareEndings& t) {
            return t.during_update([&] {
                const int code = capture_launch_code(t.h);
                bool captured = true;
                EXPECT_EQ(orvelapi_get_capture_done_flag(t.h, &captured), OK);
                EXPECT_FALSE(captured);
                return code;
            });
        },
        BUSY,
        true,
        {3},
        nothing,
        {1, 6},
    },
    {
        // While the instrument is away for its restart there is no open
        // instrument, but the update still runs: busy, not "not open".
        "EveryCallDuringTheRestartIsBusy",
        nothing,
        [](FirmwareEndings& t) {
            EXPECT_EQ(launch(t.h, false, only_mcu(new_mcu)), OK);
            int worst = BUSY;
            bool saw_restart = false;
            while (!done_flag(t.h) && orvelapi_get_last_error(t.h) == OK) {
                saw_restart = saw_restart || !api_test::is_open(t.h);
                bool needed = false;
                const int code = check(t.h, only_mcu(new_mcu), needed);
                if (code != BUSY && !done_flag(t.h)) worst = code;
                std::this_thread::sleep_for(5ms);
            }
            EXPECT_TRUE(saw_restart);
            EXPECT_TRUE(wait_end(t.h));
            return worst;
        },
        BUSY,
        true,
        {3},
        [](FirmwareEndings& t) { t.expect_signed("mcu.bin", new_mcu); },
        {1, 6},
    },
};

TEST_P(FirmwareEndings, EndsAsExpected) {
    const ending_case& c = GetParam();
    c.arrange(*this);
    EXPECT_EQ(c.act(*this), c.code) << last_error_text(h);
    if (*c.error_text) {
        EXPECT_NE(last_error_text(h).find(c.error_text), std::string::npos) << last_error_text(h);
    }
    EXPECT_EQ(done_flag(h), c.done);
    EXPECT_EQ(fs.restarts(), c.restarts);
    c.files(*this);
    EXPECT_FALSE(fs.running_recovery());
    ASSERT_TRUE(api_test::eventually([&] { return api_test::is_open(h) && ready_flag(h); }));
    EXPECT_EQ(mcu_version(h), c.mcu);
    EXPECT_EQ(fpga_version(h), c.fpga);
}

INSTANTIATE_TEST_SUITE_P(Cases, FirmwareEndings, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<ending_case>& param) { return param.param.name; });

}  // namespace
