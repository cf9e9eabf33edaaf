// The instrument's file system as a plain libusb host meets it on the file
// endpoint: answers and refusals at the protocol's limits, the file faults,
// and what a requested restart makes of the images and of "sn.txt".
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/firmware.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/files.h"
#include "support/eventually.h"
#include "support/virtual_checks.h"
#include "usb_host.h"

namespace {

using namespace orvel_virtual;
using namespace std::chrono_literals;
using test_support::eventually;
using bytes = std::vector<uint8_t>;

constexpr uint8_t status_endpoint = 7;
// Marks the end of a requested restart in the instrument's log.
constexpr const char* back_up = "up after a";

bytes request(file_op op, const std::string& name) {
    bytes r{uint8_t(op)};
    r.insert(r.end(), name.begin(), name.end());
    return r;
}

bytes piece(std::size_t size) {
    bytes r(size + 1, 0x5A);
    r[0] = uint8_t(file_op::write);
    return r;
}

bytes text(const std::string& s) { return {s.begin(), s.end()}; }

// CRC-32 of "123456789", least significant byte first, as a CRC answer.
const bytes check_crc_answer{4, 0x26, 0x39, 0xF4, 0xCB};

// One request and the answer it must get (empty: none at all); `logged`,
// when set, is part of the one line the instrument logs for it, else it logs
// nothing.
struct step {
    const char* what;
    bytes request;
    bytes answer;
    const char* logged = nullptr;
};

class file_system : public ::testing::Test {
protected:
    void SetUp() override { fresh(make_serial(model_l, 7)); }
    void TearDown() override {
        if (h) libusb_close(h);
    }

    // A new instrument of that serial, opened, with "check.txt" and
    // "copy.txt" stored (the same content) and short restarts.
    void fresh(const std::string& serial) {
        if (h) libusb_close(h);
        h = nullptr;
        if (inst) bench->detach(inst);
        inst = bench->attach(serial);
        fs().set_restart({.reboot_off = 100ms, .bootloader_off = 100ms, .grace = 1000ms});
        fs().put("check.txt", text("123456789"));
        fs().put("copy.txt", text("123456789"));
        h = host.open(serial);
        ASSERT_NE(h, nullptr);
    }

    files fs() { return files::of(*inst); }

    // Answers go out inside the host's OUT transfer, so an answer that is
    // not queued once the write returns never comes.
    std::optional<bytes> ask(const bytes& req) {
        EXPECT_EQ(vtest::write(h, vtest::make_frame(file_endpoint, req)), 0);
        if (inst->pending_in_bytes() == 0) return std::nullopt;
        vtest::frame_sink sink({file_endpoint});
        sink.feed(vtest::read(h, 1000));
        EXPECT_EQ(sink.frames.size(), 1u);
        if (sink.frames.empty()) return std::nullopt;
        return sink.frames[0].payload;
    }

    void run(const std::vector<step>& steps) {
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            const std::size_t lines = inst->log().size();
            const auto answer = ask(s.request);
            EXPECT_EQ(answer.value_or(bytes{}), s.answer);
            const auto log = inst->log();
            const std::vector<std::string> added(log.begin() + std::ptrdiff_t(lines), log.end());
            if (!s.logged) {
                EXPECT_TRUE(added.empty()) << added.front();
                continue;
            }
            ASSERT_EQ(added.size(), 1u);
            EXPECT_NE(added[0].find(s.logged), std::string::npos) << added[0];
        }
    }

    std::size_t restarts_logged() const {
        std::size_t n = 0;
        for (const auto& line : inst->log()) n += line.find(back_up) != std::string::npos;
        return n;
    }

    // Asks for a restart (2 reboot, 3 boot loader; 0: a replug instead), lets
    // go of the link, waits until the instrument is back (its file system
    // logs so once it has applied what the restart chose) and opens it under
    // the serial it came back with.
    bool restart(uint8_t how) {
        libusb_device_handle* old = std::exchange(h, nullptr);
        if (how == 0) {
            libusb_close(old);
            inst->unplug();
            inst->replug();
        } else {
            const std::size_t before = restarts_logged();
            EXPECT_EQ(vtest::write(old, vtest::make_frame(status_endpoint, {how})), 0);
            libusb_close(old);
            if (!eventually([&] { return restarts_logged() > before; })) return false;
        }
        h = host.open(inst->serial());
        return h != nullptr;
    }

    image_version controller_reported() {
        const auto s = control::firmware::of(*inst).status();
        return {s.mcu_major, s.mcu_minor, s.mcu_build};
    }
    uint8_t fpga_code_reported() { return control::firmware::of(*inst).status().groups.at(0).fpga_code; }

    // Lines of the misuse log holding `part`.
    std::size_t misuse_lines_with(const std::string& part) {
        std::size_t n = 0;
        for (const auto& line : bench->misuse_log()) n += line.find(part) != std::string::npos;
        return n;
    }

    test_support::checked_bench bench;
    vtest::usb_host host;
    instrument_ptr inst;
    libusb_device_handle* h = nullptr;
};

// ---- the protocol's limits --------------------------------------------------------------

TEST_F(file_system, answers_and_refusals_at_the_protocols_limits) {
    const std::string name_254(254, 'n');
    const std::string name_255(255, 'n');
    fs().put(name_254, {1});
    fs().put(name_255, {1});
    using op = file_op;
    run({
        {"CRC of a missing file", request(op::crc, "missing.bin"), {4, 0}, "no such file"},
        {"CRC of a file", request(op::crc, "check.txt"), check_crc_answer},
        {"name of 254 bytes", request(op::exists, name_254), {3, 1}},
        {"exists, name of 255 bytes", request(op::exists, name_255), {3, 0}, "a name of 255 bytes"},
        {"CRC, name of 255 bytes", request(op::crc, name_255), {4, 0}, "a name of 255 bytes"},
        {"remove, name of 255 bytes", request(op::remove, name_255), {5, 0}, "a name of 255 bytes"},
        {"open, name of 255 bytes", request(op::open, name_255), {6, 0}, "a name of 255 bytes"},
        {"open", request(op::open, "piece.bin"), {6, 1}},
        {"a second open",
         request(op::open, "other.bin"),
         {6, 0},
         R"(open of "other.bin" refused: "piece.bin" is open)"},
        {"the open file opened again", request(op::open, "piece.bin"), {6, 0}, "is open"},
        {"piece of 250 bytes", piece(250), {7, 1}},
        {"piece of 251 bytes", piece(251), {7, 0}, "write piece of 251 data bytes refused"},
        {"close", request(op::close, "piece.bin"), {8, 1}},
        {"open once the other is closed", request(op::open, "other.bin"), {6, 1}},
    });
    EXPECT_EQ(fs().read("piece.bin"), bytes(250, 0x5A)) << "the refused piece stored nothing";
    EXPECT_EQ(fs().read(name_255), bytes{1}) << "neither removed nor emptied";
    EXPECT_FALSE(fs().exists("missing.bin"));
}

// ---- file faults ------------------------------------------------------------------------

struct fault_case {
    const char* name;
    file_faults faults;
    std::vector<step> steps;
};

TEST_F(file_system, faults_strike_only_where_they_are_aimed) {
    using op = file_op;
    const bytes flipped{4, 0x27, 0x39, 0xF4, 0xCB};
    const fault_case cases[] = {
        {"refusal of one file's removal",
         {.refuse = 1, .refuse_op = op::remove, .refuse_name = "fpga.bin.hash"},
         {{"another file", request(op::remove, "mcu.bin.hash"), {5, 1}},
          {"that file", request(op::remove, "fpga.bin.hash"), {5, 0}},
          {"used up", request(op::remove, "fpga.bin.hash"), {5, 1}}}},
        {"refusal of writes into one file",
         {.refuse = 1, .refuse_op = op::write, .refuse_name = "b.bin"},
         {{"open a", request(op::open, "a.bin"), {6, 1}},
          {"into a", piece(3), {7, 1}},
          {"close a", request(op::close, "a.bin"), {8, 1}},
          {"open b", request(op::open, "b.bin"), {6, 1}},
          {"into b", piece(3), {7, 0}},
          {"used up", piece(3), {7, 1}}}},
        {"CRC mismatch of one file",
         {.crc_mismatch = 1, .crc_mismatch_name = "check.txt"},
         {{"another file of the same content", request(op::crc, "copy.txt"), check_crc_answer},
          {"that file", request(op::crc, "check.txt"), flipped},
          {"used up", request(op::crc, "check.txt"), check_crc_answer}}},
        {"one busy answer, then silence",
         {.busy_answers = 1, .unanswered = 2},
         {{"busy", request(op::exists, "check.txt"), {3, 2}},
          {"unanswered open", request(op::open, "new.bin"), {}, "neither carried out nor answered"},
          {"unanswered removal", request(op::remove, "check.txt"), {}, "neither carried out nor answered"},
          {"the open was not carried out", request(op::exists, "new.bin"), {3, 0}},
          {"nor the removal", request(op::exists, "check.txt"), {3, 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fresh(make_serial(model_l, 7)));
        fs().set_faults(c.faults);
        run(c.steps);
    }
}

// ---- requested restarts: the images ------------------------------------------------------

struct restart_case {
    const char* name;
    uint8_t how;  // 2 reboot, 3 boot loader, 0 replug
    std::function<void(files&)> change;
    bool recovery;
    uint8_t fpga_code;
    image_version controller;
    std::vector<std::string> unverified;  // as the misuse log names them
};

TEST_F(file_system, a_requested_restart_runs_only_images_that_verify) {
    const image_version factory_controller{1, 4, 0x0203};
    const image_version recovery{1, 0, 0};
    const auto new_core = [](files& f) { f.install(image_kind::core, make_image(image_kind::core, {2, 4}, 600, 3)); };
    const auto new_images = [&](files& f) {
        new_core(f);
        f.install(image_kind::controller, make_image(image_kind::controller, {1, 5, 0x0300}, 900, 4));
    };
    const auto truncated_controller = [&](files& f) {
        new_images(f);
        bytes mcu = *f.read("mcu.bin");
        mcu.resize(100);
        f.put("mcu.bin", mcu);
        f.erase("mcu.bin.hash");
    };
    const restart_case cases[] = {
        {"all verify, boot loader", 3, new_images, false, 0x24, {1, 5, 0x0300}, {}},
        {"all verify, reboot: the controller image waits for the boot loader",
         2,
         new_images,
         false,
         0x24,
         factory_controller,
         {}},
        {"mcu.bin truncated, its signature removed",
         3,
         truncated_controller,
         true,
         0x24,
         recovery,
         {"mcu.bin (no signature file)"}},
        {"fpga.bin replaced, its signature not",
         2,
         [](files& f) {
             f.put("fpga.bin", make_image(image_kind::core, {2, 5}, 600, 5));
         },
         true,
         0x23,
         recovery,
         {"fpga.bin (signature does not match the image)"}},
        {"no controller image, no recovery image",
         3,
         [](files& f) {
             f.erase("mcu.bin");
             f.erase("recovery_mcu.bin");
         },
         true,
         0x23,
         {0, 0, 0},
         {"mcu.bin (no image)", "recovery_mcu.bin (no image)"}},
        {"a replug verifies nothing", 0, truncated_controller, false, 0x23, factory_controller, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fresh(make_serial(model_l, 7)));
        files f = fs();
        c.change(f);
        ASSERT_TRUE(restart(c.how));
        EXPECT_EQ(fs().running_recovery(), c.recovery);
        EXPECT_EQ(fpga_code_reported(), c.fpga_code);
        EXPECT_EQ(controller_reported(), c.controller);
        EXPECT_EQ(bench->misuse().unverified_restarts, c.unverified.size());
        EXPECT_EQ(bench->misuse().total(), c.unverified.size());
        for (const auto& image : c.unverified)
            EXPECT_EQ(misuse_lines_with(inst->serial() + " restarted with an unverified image: " + image), 1u) << image;
        // Expected here: the checked bench must not fail the test for it.
        bench->clear_misuse();
    }
}

TEST_F(file_system, recovery_lasts_until_a_restart_at_which_every_image_verifies) {
    const auto controller_15 = make_image(image_kind::controller, {1, 5, 0x0300}, 900, 4);
    fs().erase("mcu.bin.hash");
    ASSERT_TRUE(restart(3));
    ASSERT_TRUE(fs().running_recovery());
    EXPECT_EQ(controller_reported(), (image_version{1, 0, 0}));
    // What the checked bench of every other test makes of it.
    EXPECT_NONFATAL_FAILURE(test_support::expect_no_virtual_faults(), "firmware images that do not verify");
    // Still unverified: still recovery, recorded again.
    ASSERT_TRUE(restart(2));
    EXPECT_TRUE(fs().running_recovery());
    EXPECT_EQ(bench->misuse().unverified_restarts, 2u);
    bench->clear_misuse();

    // Signed again: a reboot runs the controller that ran before recovery,
    // the boot loader then installs the new one.
    fs().install(image_kind::controller, controller_15);
    ASSERT_TRUE(restart(2));
    EXPECT_FALSE(fs().running_recovery());
    EXPECT_EQ(controller_reported(), (image_version{1, 4, 0x0203}));
    ASSERT_TRUE(restart(3));
    EXPECT_EQ(controller_reported(), (image_version{1, 5, 0x0300}));
    EXPECT_EQ(bench->misuse().total(), 0u);
}

// ---- requested restarts: the serial number -----------------------------------------------

struct serial_case {
    const char* name;
    std::optional<std::string> content;  // none: no "sn.txt"
    std::string comes_back_as;
    const char* fault;  // how the misuse log names the content; null: no fault
};

TEST_F(file_system, a_requested_restart_takes_only_a_serial_number_of_the_model) {
    const std::string serial = make_serial(model_l, 7);
    const serial_case cases[] = {
        {"empty", "", serial, "sn.txt is empty"},
        {"missing", std::nullopt, serial, "sn.txt is missing"},
        {"another model's serial", make_serial(model_m, 42), serial, R"(sn.txt holds "7391602000042")"},
        {"the product code alone", "7391603", serial, R"(sn.txt holds "7391603")"},
        {"a space among the digits", "7391603 12", serial, R"(sn.txt holds "7391603 12")"},
        {"a line end after it", "7391603000042\n", serial, R"(sn.txt holds "7391603000042\x0A")"},
        {"a serial of the model", "7391603000042", "7391603000042", nullptr},
        {"a serial of the model, one digit", "73916035", "73916035", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fresh(serial));
        if (c.content)
            fs().put(serial_file, text(*c.content));
        else
            fs().erase(serial_file);
        ASSERT_TRUE(restart(2));
        EXPECT_EQ(inst->serial(), c.comes_back_as);
        EXPECT_NE(h, nullptr) << "found under " << c.comes_back_as;
        EXPECT_EQ(bench->misuse().invalid_serial_files, c.fault ? 1u : 0u);
        EXPECT_EQ(bench->misuse().total(), c.fault ? 1u : 0u);
        if (!c.fault) continue;
        EXPECT_EQ(misuse_lines_with(serial + " restarted with an invalid serial file: " + c.fault), 1u);
        EXPECT_NONFATAL_FAILURE(test_support::expect_no_virtual_faults(), "no serial number of its model");
        bench->clear_misuse();
    }
}

// A bench instrument attached under a serial that is no model's keeps it
// through restarts: it is the serial it carries, not a host's mistake.
TEST_F(file_system, the_serial_an_instrument_carries_stays_valid_for_it) {
    ASSERT_NO_FATAL_FAILURE(fresh("bench-unit-1"));
    ASSERT_TRUE(restart(3));
    EXPECT_EQ(inst->serial(), "bench-unit-1");
    EXPECT_EQ(bench->misuse().total(), 0u);
}

}  // namespace
