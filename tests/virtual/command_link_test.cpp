// The command link: frames both ways, the firmware's handlers, the IN
// transfer's blocking and time-out behaviour, link faults and unplugging.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "orvel_virtual/bench.h"
#include "support/eventually.h"
#include "support/virtual_checks.h"
#include "usb_host.h"

namespace {

using namespace orvel_virtual;
using namespace std::chrono_literals;
using test_support::eventually;

// Each test gets a fresh instrument on the checked bench, with a serial made from model m and 42,
// and a libusb handle opened by that serial; the handle's null check makes the test fail before
// any test body runs on a missing device.
class command_link : public ::testing::Test {
protected:
    void SetUp() override {
        inst = bench->attach(make_serial(model_m, 42));
        h = host.open(inst->serial());
        ASSERT_NE(h, nullptr);
    }
    // Tests that close the handle themselves set it to null, so it is not closed twice here.
    void TearDown() override {
        if (h) libusb_close(h);
    }

    // Reads until `count` frames were decoded or a read times out.
    void drain(vtest::frame_sink& sink, size_t count) {
        // At most 50 reads of 20 ms each, so about one second in the worst case; it stops early
        // only after a read timed out with nothing and at least three reads were made, which gives
        // answers still in flight a few chances to arrive.
        for (int i = 0; i < 50 && sink.frames.size() < count; ++i) {
            int rc = 0;
            auto bytes = vtest::read(h, 20, &rc);
            sink.feed(bytes);
            if (rc == LIBUSB_ERROR_TIMEOUT && bytes.empty() && i > 2) break;
        }
    }

    // Members are destroyed in reverse order: the handle pointer, the instrument, the host, and
    // the bench last.
    test_support::checked_bench bench;
    vtest::usb_host host;
    instrument_ptr inst;
    libusb_device_handle* h = nullptr;
};

// Endpoint 8 is answered by the firmware's own echo, endpoint 1 by the handler below, and endpoint
// 42 by nothing. All three still count as received, and the unknown one is also counted, logged
// and kept.
TEST_F(command_link, answers_the_echo_and_routes_frames_by_endpoint) {
    inst->on(1, [](instrument& self, const frame& f) {
        std::vector<uint8_t> answer = f.payload;
        answer.push_back(0xEE);
        self.send_frame(1, answer, 0x5A);
    });
    ASSERT_EQ(vtest::write(h, vtest::make_frame(8, {0xAA, 0xBB, 0xCC, 0xDD})), 0);
    ASSERT_EQ(vtest::write(h, vtest::make_frame(1, {1, 2, 3})), 0);
    ASSERT_EQ(vtest::write(h, vtest::make_frame(42, {9})), 0);  // no handler

    // The sink decodes only endpoints 1 and 8. The echo comes first because its frame was written
    // first.
    vtest::frame_sink sink({1, 8});
    drain(sink, 2);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[0].endpoint, 8);
    EXPECT_EQ(sink.frames[0].payload, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(sink.frames[1].payload, (std::vector<uint8_t>{1, 2, 3, 0xEE}));

    const auto c = inst->counters();
    EXPECT_EQ(c.echoes_answered, 1u);
    EXPECT_EQ(c.frames_received, 3u);
    EXPECT_EQ(c.unknown_endpoint, 1u);
    EXPECT_EQ(inst->received(42).size(), 1u);
    bool logged = false;
    for (const auto& line : inst->log()) logged |= line.find("unknown endpoint 42") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Flipping the last byte of the frame is what the count below takes as a bad CRC.
TEST_F(command_link, decodes_host_frames_across_transfer_boundaries) {
    const auto a = vtest::make_frame(3, {1, 2});
    const auto b = vtest::make_frame(5, std::vector<uint8_t>(600, 7));
    auto bad = vtest::make_frame(3, {4});
    bad.back() ^= 0xFF;

    // Two frames in one transfer; garbage and a bad frame; one frame in three pieces.
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    ASSERT_EQ(vtest::write(h, both), 0);
    std::vector<uint8_t> noise{0x00, 0x55, 0xAA, 0x00, 0x00, 0x13};
    noise.insert(noise.end(), bad.begin(), bad.end());
    ASSERT_EQ(vtest::write(h, noise), 0);
    ASSERT_EQ(vtest::write(h, {b.begin(), b.begin() + 1}), 0);
    ASSERT_EQ(vtest::write(h, {b.begin() + 1, b.begin() + 300}), 0);
    ASSERT_EQ(vtest::write(h, {b.begin() + 300, b.end()}), 0);

    // Three frames: a and b from the first write, then b again, rebuilt from its three pieces
    // split at bytes 1 and 300; the noise and the bad frame yield none.
    const auto got = inst->received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].endpoint, 3);
    EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(got[1].payload.size(), 600u);
    EXPECT_EQ(got[2].endpoint, 5);
    EXPECT_EQ(inst->counters().bad_frames, 2u);  // the marker with length 0 in the noise, and the bad CRC
}

// Each send_raw is one transfer, and a host read returns exactly one transfer, even when it holds
// two frames or only part of one.
TEST_F(command_link, one_instrument_transfer_is_one_host_read) {
    const auto a = vtest::make_frame(1, {1});
    const auto b = vtest::make_frame(2, {2});
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    inst->send_raw(both);
    inst->send_raw(std::span<const uint8_t>(a).first(3));
    inst->send_raw(std::span<const uint8_t>(a).subspan(3));

    int rc = -1;
    EXPECT_EQ(vtest::read(h, 100, &rc), both);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(vtest::read(h, 100, &rc).size(), 3u);
    EXPECT_EQ(vtest::read(h, 100, &rc).size(), a.size() - 3);
    EXPECT_EQ(inst->pending_in_bytes(), 0u);

    // A transfer whose end has not come: the read times out with what arrived.
    inst->send_raw(a, false);
    EXPECT_EQ(vtest::read(h, 20, &rc), a);
    EXPECT_EQ(rc, LIBUSB_ERROR_TIMEOUT);
    // Nothing at all: a time-out with nothing.
    EXPECT_TRUE(vtest::read(h, 10, &rc).empty());
    EXPECT_EQ(rc, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(inst->counters().in_timeouts, 2u);
}

TEST_F(command_link, a_delayed_frame_arrives_later) {
    // The frame is held for 150 ms, so a 1 ms read times out empty, and a read allowed 5000 ms
    // gets it once it is released.
    inst->send_frame(1, std::vector<uint8_t>{7}, 0, 150ms);
    int rc = 0;
    EXPECT_TRUE(vtest::read(h, 1, &rc).empty());
    EXPECT_EQ(rc, LIBUSB_ERROR_TIMEOUT);
    vtest::frame_sink sink({1});
    sink.feed(vtest::read(h, 5000, &rc));
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(sink.frames.size(), 1u);
}

struct outgoing_fault {
    const char* name;
    link_faults faults;
    // The two frames dropped or the one corrupted must be the earliest answers, since the check
    // below expects the last decoded payload to be {2}.
    size_t decoded;  // of three echo answers
};

class outgoing : public command_link, public ::testing::WithParamInterface<outgoing_fault> {};

TEST_P(outgoing, faults_reach_the_host_as_asked) {
    inst->set_faults(GetParam().faults);
    for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(vtest::write(h, vtest::make_frame(8, {i})), 0);
    vtest::frame_sink sink({8});
    drain(sink, 3);
    EXPECT_EQ(sink.frames.size(), GetParam().decoded);
    if (!sink.frames.empty()) {
        EXPECT_EQ(sink.frames.back().payload, std::vector<uint8_t>{2});
    }
    // The faults act only on what the instrument sends, so every host frame still reaches the
    // firmware.
    EXPECT_EQ(inst->received(8).size(), 3u);  // the firmware got every frame
}

// Builds a default link_faults and lets a captureless lambda, converted to a function pointer,
// change it.
link_faults with(void (*set)(link_faults&)) {
    link_faults f;
    set(f);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    command_link, outgoing,
    ::testing::Values(outgoing_fault{"none", {}, 3},
                      outgoing_fault{"silent", with([](link_faults& f) { f.silent = true; }), 0},
                      outgoing_fault{"drop_two", with([](link_faults& f) { f.drop_frames = 2; }), 1},
                      outgoing_fault{"corrupt_one", with([](link_faults& f) { f.corrupt_crc = 1; }), 2},
                      outgoing_fault{"garbage_always", with([](link_faults& f) { f.garbage_frames = always; }), 3},
                      outgoing_fault{"drop_other_endpoint", with([](link_faults& f) {
                                         // Drops every frame, but only on endpoint 1, so all three
                                         // echo answers on endpoint 8 still arrive.
                                         f.drop_frames = always;
                                         f.only_endpoint = 1;
                                     }),
                                     3}),
    [](const auto& p) { return std::string(p.param.name); });

// Each fault is set alone. The lost frame's write still reports success. The NAK makes the write
// time out after 10 ms. The two failed transfers hit one OUT and one IN transfer, and only the
// frame written after them, {4}, is received.
TEST_F(command_link, lost_nak_and_failed_transfers) {
    link_faults f;
    f.lose_received = 1;
    inst->set_faults(f);
    ASSERT_EQ(vtest::write(h, vtest::make_frame(8, {1})), 0);
    EXPECT_EQ(inst->received(8).size(), 0u);

    f = {};
    f.nak_out = true;
    inst->set_faults(f);
    EXPECT_EQ(vtest::write(h, vtest::make_frame(8, {2}), 10), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(inst->counters().out_timeouts, 1u);

    f = {};
    f.fail_transfers = 2;
    f.transfer_error = LIBUSB_ERROR_PIPE;
    inst->set_faults(f);
    EXPECT_EQ(vtest::write(h, vtest::make_frame(8, {3})), LIBUSB_ERROR_PIPE);
    int rc = 0;
    vtest::read(h, 10, &rc);
    EXPECT_EQ(rc, LIBUSB_ERROR_PIPE);
    ASSERT_EQ(vtest::write(h, vtest::make_frame(8, {4})), 0);
    EXPECT_EQ(inst->received(8).size(), 1u);
}

// Only the first 10 bytes of the transfer go through, so libusb reports a time-out with 10 bytes
// done, and the instrument holds the partial frame until its rest comes.
TEST_F(command_link, a_short_out_transfer_delivers_only_its_first_bytes) {
    link_faults f;
    f.max_out_chunk = 10;
    inst->set_faults(f);
    const auto frame = vtest::make_frame(8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    std::vector<uint8_t> copy = frame;
    int done = -1;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x04, copy.data(), int(copy.size()), &done, 20), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(done, 10);
    EXPECT_EQ(inst->received(8).size(), 0u);  // the frame is not complete yet
    EXPECT_EQ(inst->counters().short_out, 1u);
    EXPECT_EQ(inst->counters().out_timeouts, 1u);

    // The host sends the rest: the instrument completes the frame from both parts.
    inst->set_faults({});
    ASSERT_EQ(vtest::write(h, {frame.begin() + 10, frame.end()}), 0);
    const auto got = inst->received(8);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// The write cannot complete while the handler waits. The 20 ms check shows it still pending, and
// releasing the handler lets it return 0.
TEST_F(command_link, a_blocking_handler_holds_the_out_transfer) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    inst->on(1, [&](instrument&, const frame&) {
        entered = true;
        released.wait();
    });
    auto writer = std::async(std::launch::async, [&] { return vtest::write(h, vtest::make_frame(1, {1})); });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    EXPECT_EQ(writer.wait_for(20ms), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(writer.get(), 0);
}

class unplug_case : public command_link, public ::testing::WithParamInterface<usb_failure> {};

TEST_P(unplug_case, wakes_a_blocked_read_and_kills_the_connection) {
    // io_error must surface as LIBUSB_ERROR_IO, and any other failure as LIBUSB_ERROR_NO_DEVICE.
    const int code = GetParam() == usb_failure::io_error ? LIBUSB_ERROR_IO : LIBUSB_ERROR_NO_DEVICE;
    auto reader = std::async(std::launch::async, [&] {
        int rc = 0;
        vtest::read(h, 0, &rc);  // no time-out: only the unplug ends it
        return rc;
    });
    // Gives the reader time to block in its read before the unplug.
    std::this_thread::sleep_for(10ms);
    inst->unplug(GetParam());
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), code);
    EXPECT_EQ(vtest::write(h, vtest::make_frame(8, {1})), code);
    EXPECT_TRUE(host.list().empty());
    EXPECT_FALSE(inst->is_open());

    // Replugged: a new connection; the old handle stays dead.
    inst->replug();
    EXPECT_EQ(vtest::write(h, vtest::make_frame(8, {1})), code);
    libusb_close(h);
    h = host.open(inst->serial());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vtest::write(h, vtest::make_frame(8, {1})), 0);
    vtest::frame_sink sink({8});
    drain(sink, 1);
    EXPECT_EQ(sink.frames.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(command_link, unplug_case, ::testing::Values(usb_failure::io_error, usb_failure::no_device));

// After detach, a read with no time-out fails at once with NO_DEVICE. The handle count reaches
// zero only once the host closes its handle, and the null keeps TearDown from closing it again.
TEST_F(command_link, detach_ends_everything_and_frees_the_bench) {
    bench->detach(inst);
    int rc = 0;
    vtest::read(h, 0, &rc);
    EXPECT_EQ(rc, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(bench->instruments().empty());
    EXPECT_FALSE(inst->attached());
    libusb_close(h);
    h = nullptr;
    EXPECT_EQ(bench->resources().usb_handles, 0u);
}

// The handler on endpoint 30 changes the serial and power-cycles the instrument for 20 ms. A write
// made meanwhile finds no device, and after replugging the host lists one device with the new
// serial, which the bench maps to the same instrument object.
TEST_F(command_link, a_reboot_request_restarts_the_instrument_with_its_new_serial) {
    inst->on(30, [](instrument& self, const frame&) {
        self.set_serial("7391602999998");
        self.power_cycle(20ms);
    });
    ASSERT_EQ(vtest::write(h, vtest::make_frame(30, {})), 0);
    EXPECT_EQ(vtest::write(h, vtest::make_frame(8, {1})), LIBUSB_ERROR_NO_DEVICE);
    ASSERT_TRUE(eventually([&] { return inst->plugged(); }));
    const auto devices = host.list();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].serial, "7391602999998");
    EXPECT_EQ(bench->find("7391602999998"), inst);
}

TEST_F(command_link, an_unread_in_buffer_stays_bounded) {
    const std::vector<uint8_t> payload(60000, 1);
    // 40 frames of 60 000 bytes, 2 400 000 bytes in all, cannot fit under the 1 MiB bound of 1 048
    // 576 bytes, so frames must be dropped.
    for (int i = 0; i < 40; ++i) inst->send_frame(1, payload);
    EXPECT_LE(inst->pending_in_bytes(), size_t(1) << 20);
    EXPECT_GT(inst->counters().frames_dropped, 0u);
    // A 65 532-byte payload is over the frame size limit and throws rather than being queued.
    EXPECT_THROW(inst->send_frame(1, std::vector<uint8_t>(65532)), std::length_error);
}

}  // namespace
