/*
 * Runs the bench utility's three jobs on the first listed instrument: writing a serial number,
 * installing firmware, and one standard capture whose transitions are printed. Each job opens the
 * instrument through a handle_guard, drives the library by polling its flags with short sleeps,
 * and passes every call's result through assert_err, so the first failure throws and the guard
 * stops, closes and frees the handle on the way out. Firmware images are always read fully into
 * memory before any update call.
 */
#include "routines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "handle_guard.h"

namespace orvel_bench {

namespace {

// Standard capture: 1,000,000 samples, 900,000 of them after the trigger; the sample loop in
// do_std_test ends once post reaches std_post_depth.
constexpr uint64_t std_depth = 1000000;
constexpr uint64_t std_post_depth = 900000;

// The three images read into memory, in the order MCU, recovery MCU, FPGA.
struct images_in_memory {
    std::vector<char> mcu, recovery, fpga;
};

// The directory check comes first so that a directory is reported as one rather than as a read
// error; `ec` keeps a failing status query from throwing, and the open below then reports it.
std::vector<char> read_image(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw std::runtime_error("cannot read firmware image " + path + ": is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read firmware image " + path + ": " + std::strerror(errno));
    std::vector<char> data;
    // An exception while filling the buffer becomes a runtime_error that names the path.
    try {
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        throw std::runtime_error("cannot read firmware image " + path + ": read error");
    }
    // Reading to the end sets eof and fail as a matter of course, so only bad() counts as a read
    // error.
    if (in.bad()) throw std::runtime_error("cannot read firmware image " + path + ": read error");
    return data;
}

images_in_memory load(const image_paths& p) { return {read_image(p.mcu), read_image(p.recovery), read_image(p.fpga)}; }

// The update calls take 32-bit image lengths.
uint32_t len(const std::vector<char>& v) { return static_cast<uint32_t>(v.size()); }

// Polls the update until its done flag is set, printing its progress.
void follow_update(void* h) {
    // The last-error check comes before the done test, so an update that fails throws instead of
    // polling forever; progress is printed only while not done, every 100 ms.
    for (;;) {
        bool done = false;
        uint8_t progress = 0;
        assert_err(orvelapi_get_firmware_update_done_flag(h, &done));
        assert_err(orvelapi_get_firmware_update_progress(h, &progress));
        assert_err(orvelapi_get_last_error(h));
        if (done) break;
        std::printf("Update progress: %u%%\n", progress);
        msleep(100);
    }
}

void print_versions(void* h) {
    uint8_t major = 0, minor = 0;
    assert_err(orvelapi_get_mcu_version_major(h, &major));
    assert_err(orvelapi_get_mcu_version_minor(h, &minor));
    std::printf("MCU version: %u.%u\n", major, minor);
    assert_err(orvelapi_get_fpga_version_major(h, &major));
    assert_err(orvelapi_get_fpga_version_minor(h, &minor));
    std::printf("FPGA version: %u.%u\n", major, minor);
}

}  // namespace

// nanosleep writes the time still left into `left`, so after a signal (EINTR) the loop sleeps only
// the rest; any other error ends the sleep. Example: 1500 ms gives {1 s, 500,000,000 ns}.
void msleep(int ms) {
    if (ms <= 0) return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The flush puts the code on stdout before main prints the exception on stderr.
void assert_err(ihwapi_err_code_t code) {
    if (code == OK) return;
    std::printf("Error thrown by API %d\n", static_cast<int>(code));
    std::fflush(stdout);
    throw std::runtime_error("unhandled error");
}

// The serial number is written on the first listed instrument, and its progress is followed
// through the firmware update done flag.
void change_sn(const std::string& serial_number) {
    handle_guard h;
    h.open_first();
    std::printf("Device open and ready, changing SN\n");
    // A copy, because the call takes a mutable char pointer.
    std::string sn = serial_number;
    assert_err(orvelapi_change_sn(h.get(), sn.data(), static_cast<uint32_t>(sn.size())));
    for (;;) {
        bool done = false;
        assert_err(orvelapi_get_firmware_update_done_flag(h.get(), &done));
        assert_err(orvelapi_get_last_error(h.get()));
        if (done) break;
        msleep(100);
        std::printf("SN Update in progress...\n");
    }
    std::printf("Done\n");
    h.close();
}

// Images are loaded before the instrument is opened, so a bad path fails without touching it.
void do_update(const image_paths& paths) {
    images_in_memory img = load(paths);
    handle_guard h;
    h.open_first();
    std::printf("Device open and ready, loading firmware\n");
    assert_err(orvelapi_launch_fw_update(h.get(), false, img.mcu.data(), len(img.mcu), img.recovery.data(),
                                         len(img.recovery), img.fpga.data(), len(img.fpga)));
    follow_update(h.get());
    print_versions(h.get());
    std::printf("Done\n");
    h.close();
}

// Installs the images only when the library reports that they differ from the instrument's
// firmware; on "no" nothing else happens.
void check_for_update(handle_guard& h, const image_paths& paths) {
    images_in_memory img = load(paths);
    std::printf("version: \n");
    bool needed = false;
    assert_err(orvelapi_check_fw_update_needed(h.get(), &needed, img.mcu.data(), len(img.mcu), img.recovery.data(),
                                               len(img.recovery), img.fpga.data(), len(img.fpga)));
    std::printf("Firmware update needed? %s\n", needed ? "yes" : "no");
    if (!needed) return;
    std::printf("Start update\n");
    assert_err(orvelapi_launch_fw_update(h.get(), false, img.mcu.data(), len(img.mcu), img.recovery.data(),
                                         len(img.recovery), img.fpga.data(), len(img.fpga)));
    follow_update(h.get());
    print_versions(h.get());
    std::printf("Done\n");
}

// Steps, in order: configuration done, triggered, enough post-trigger samples or capture done,
// abort and wait for ready, then print channel 0's transitions. It returns 0 every time it
// returns; every failure throws.
int do_std_test(const std::optional<image_paths>& images) {
    handle_guard h;
    h.open_first();
    std::printf("Device open and ready\n");
    if (images) check_for_update(h, *images);
    std::printf("Device open and ready\n");

    orvelapi_settings_t s;
    // Zeroed so every field not set below is 0.
    std::memset(&s, 0, sizeof s);
    s.sampling_depth = std_depth;
    s.post_trig_depth = std_post_depth;
    s.s_clk = 250000000;
    for (int i = 0; i < 6; ++i) {
        s.thresh_capture_mv[i] = 1000;
        s.vcc_gen_mv[i] = 3300;
    }
    // 54 entries: the channel count of the largest model in the model table.
    for (int i = 0; i < 54; ++i) {
        s.io_type[i] = IO_IN;
        s.io_pull[i] = PULL_DOWN;
    }
    s.timebase_src = TIMEBASE_INTERNAL;

    msleep(1500);
    std::printf("\n\n\n **************Capture count: %d\n", 0);

    assert_err(orvelapi_get_last_error(h.get()));
    const orvelapi_trigger_description_t none{TRG_NOTRIG, static_cast<int8_t>(-1)};  // channel 255
    assert_err(orvelapi_launch_new_capture_simple_trigger(h.get(), none, none, s));
    assert_err(orvelapi_get_last_error(h.get()));

    // Polled every 10 ms.
    for (bool done = false;;) {
        assert_err(orvelapi_get_config_done_flag(h.get(), &done));
        assert_err(orvelapi_get_last_error(h.get()));
        if (done) break;
        msleep(10);
    }
    std::printf("STD cfg done!\n");

    for (bool triggered = false;;) {
        assert_err(orvelapi_get_triggered_flag(h.get(), &triggered));
        assert_err(orvelapi_get_last_error(h.get()));
        if (triggered) break;
        std::printf("Waiting for trigger\n");
        msleep(100);
    }
    std::printf("Trigged, ready for data!\n");

    for (;;) {
        uint64_t total = 0, post = 0;
        bool done = false;
        assert_err(orvelapi_get_available_samples(h.get(), &total, &post));
        assert_err(orvelapi_get_last_error(h.get()));
        // Pre-trigger samples in thousands; post is clamped to total so the difference cannot
        // wrap. Example: total 1,000,000, post 900,000 prints "pre-trig: 1000K"... no: (1,000,000
        // − 900,000) / 1000 prints "pre-trig: 100K".
        std::printf("retrieved transitions, pre-trig: %lluK, post-trig:%llus\n",
                    static_cast<unsigned long long>((total - (post < total ? post : total)) / 1000),
                    static_cast<unsigned long long>(post));
        // A capture that completed with fewer post-trigger samples ends the wait too.
        assert_err(orvelapi_get_capture_done_flag(h.get(), &done));
        if (post >= std_post_depth || done) break;
        msleep(100);
    }

    assert_err(orvelapi_get_last_error(h.get()));
    // The ready flag is awaited after the abort so the transitions are read only once the
    // instrument has stopped.
    assert_err(orvelapi_request_abort(h.get()));
    for (bool ready = false;;) {
        assert_err(orvelapi_get_ready_flag(h.get(), &ready));
        if (ready) break;
        std::printf("Waiting for abort\n");
        msleep(100);
    }

    // Rewinds channel 0's transition reader; each line prints value/sample index/distance from the
    // previous transition, the first one measured from sample 0.
    assert_err(orvelapi_trs_reset(h.get(), 0));
    uint64_t previous = 0;
    for (bool more = false;;) {
        assert_err(orvelapi_trs_is_not_last(h.get(), 0, &more));
        if (!more) break;
        orvelapi_trs_t t{};
        assert_err(orvelapi_trs_get_next(h.get(), 0, &t));
        std::printf("%u/%llu/%llu\n", t.value, static_cast<unsigned long long>(t.sample_index),
                    static_cast<unsigned long long>(t.sample_index - previous));
        previous = t.sample_index;
    }

    // Released here so "device freed" prints after the handle is gone; the guard's destructor then
    // does nothing.
    h.release();
    std::printf("device freed\n");
    return 0;
}

}  // namespace orvel_bench
