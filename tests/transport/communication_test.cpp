// The endpoint communication over the virtual instrument's command link:
// echo handshake, routing, transmit queue, bad input, unplug and idling.
#include <libusb.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <stdexcept>

#include "fixture.h"
#include "hw/exception.h"
#include "kor_cpp/utils/contract.h"
#include "support/error_code.h"

namespace transport_test {
namespace {

namespace ov = orvel_virtual;
using orvel::commands::endpoints;

// The instrument's API takes endpoint numbers as bytes, while the communication takes the enum.
constexpr uint8_t echo_ep = uint8_t(endpoints::echo);

// Payloads and acknowledge bytes an endpoint handler saw, in order.
struct recorder {
    // This runs on the communication's listener thread while the test reads from its own thread,
    // so every access goes through the mutex.
    void operator()(kor_com::acknowledge ack, std::vector<uint8_t> payload) {
        std::lock_guard lock(mutex);
        calls.emplace_back(uint8_t(ack), std::move(payload));
    }
    // This returns a copy taken under the lock, so the test can inspect the calls while more of
    // them arrive.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> get() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::size_t size() { return get().size(); }

    std::mutex mutex;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> calls;
};

// rec is captured by reference and called from the communication's thread, so it must stay alive
// as long as it is registered.
void register_recorder(orvel::communication& comm, endpoints ep, recorder& rec) {
    comm.register_ep(ep, [&rec](kor_com::acknowledge a, std::vector<uint8_t> p) { rec(a, std::move(p)); });
}

// The host's probe is the 0xAA 0xBB 0xCC 0xDD payload with acknowledge 0. Its correct echo signals
// the link semaphore and sets link_alive.
TEST(communication, link_comes_alive_on_the_echo_answer) {
    open_link link;
    ASSERT_TRUE(link.comm->link_semaphore().wait(kor::timeout(5000)));
    EXPECT_TRUE(link.comm->link_alive());
    const auto echoes = link.inst->received(echo_ep);
    ASSERT_GE(echoes.size(), 1u);
    EXPECT_EQ(echoes[0].payload, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(echoes[0].ack, 0);
    // Once alive, no further echoes are sent.
    const auto sent = link.inst->received_count(echo_ep);
    // 300 ms is longer than one 250 ms probe pass, so a host that kept probing would have sent
    // another echo by then.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(link.inst->received_count(echo_ep), sent);
}

// The answers are one byte short, wrong in the last byte, one byte too long, and empty. None of
// them may bring the link up.
TEST(communication, wrong_echo_answers_leave_the_link_down) {
    const std::vector<std::vector<uint8_t>> answers{
        {0xAA, 0xBB, 0xCC}, {0xAA, 0xBB, 0xCC, 0xDE}, {0xAA, 0xBB, 0xCC, 0xDD, 0x00}, {}};
    for (const auto& answer : answers) {
        SCOPED_TRACE(::testing::PrintToString(answer));
        test_support::checked_bench bench;
        const std::string serial = ov::make_serial(ov::model_s, 1);
        auto inst = bench->attach(serial);
        // The handler replaces the instrument's normal echo reply with this case's wrong answer.
        inst->on(echo_ep, [answer](ov::instrument& self, const ov::frame&) { self.send_frame(echo_ep, answer); });
        log_sink log;
        heap<libusb::driver> drv;
        libusb::interface_bulk bulk(drv);
        ASSERT_TRUE(drv->open(device_of(serial)));
        // The communication is created after the driver is open, so it starts probing at once.
        heap<orvel::communication> comm(bulk, log.fn);
        // A second echo request means the host went on probing after the wrong answer to the first
        // one.
        ASSERT_TRUE(inst->wait_received(echo_ep, 2, guard));  // the answer came and was ignored
        EXPECT_FALSE(comm->link_alive());
        // A count of 0 shows the semaphore was never signalled, not merely taken again.
        EXPECT_EQ(comm->link_semaphore().count(), 0);
    }
}

TEST(communication, silent_instrument_gets_one_echo_per_listener_pass) {
    // With later, the communication starts only after the faults are set, so even its first echo
    // goes unanswered.
    open_link link(open_link::later);
    link.inst->set_faults([] {
        ov::link_faults f;
        f.silent = true;
        return f;
    }());
    link.start();
    ASSERT_TRUE(link.inst->wait_received(echo_ep, 1, guard));
    const auto before = link.inst->received_count(echo_ep);
    // 1200 ms at one 250 ms pass per echo is about 5 echoes. The bounds of 2 and 7 leave room for
    // scheduling delay without letting a flood pass.
    std::this_thread::sleep_for(1200ms);
    const auto sent = link.inst->received_count(echo_ep) - before;
    // One pass lasts the 250 ms probe time-out: about 5 echoes, never a flood.
    EXPECT_GE(sent, 2u);
    EXPECT_LE(sent, 7u);
    EXPECT_FALSE(link.comm->link_alive());
}

TEST(communication, tx_delivers_framed_payloads_in_order) {
    open_link link;
    ASSERT_TRUE(link.wait_alive());
    // The empty trigger payload must still arrive as a frame of its own, and the 1000-byte frame
    // follows the first config frame.
    link.comm->tx(endpoints::config, {1, 2, 3});
    link.comm->tx(endpoints::trigger, {});
    link.comm->tx(endpoints::config, std::vector<uint8_t>(1000, 0x5A));
    // The instrument records frames per endpoint in arrival order, so index 0 and index 1 show the
    // sending order.
    ASSERT_TRUE(link.inst->wait_received(uint8_t(endpoints::config), 2, guard));
    ASSERT_TRUE(link.inst->wait_received(uint8_t(endpoints::trigger), 1, guard));
    const auto config = link.inst->received(uint8_t(endpoints::config));
    ASSERT_EQ(config.size(), 2u);
    EXPECT_EQ(config[0].payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(config[0].ack, 0);
    EXPECT_EQ(config[1].payload, std::vector<uint8_t>(1000, 0x5A));
    EXPECT_TRUE(link.inst->received(uint8_t(endpoints::trigger))[0].payload.empty());
    // The instrument counts frames whose framing or CRC it rejects, so 0 means all three were
    // framed correctly.
    EXPECT_EQ(link.inst->counters().bad_frames, 0u);
}

TEST(communication, tx_refuses_a_payload_longer_than_a_frame) {
    open_link link;
    // 65532 bytes must be refused by tx itself with length_error, before anything is queued, and
    // 65531 must pass.
    EXPECT_THROW(link.comm->tx(endpoints::file, std::vector<uint8_t>(65532, 0)), std::length_error);
    link.comm->tx(endpoints::file, std::vector<uint8_t>(65531, 0));  // the longest that fits
    ASSERT_TRUE(link.inst->wait_received(uint8_t(endpoints::file), 1, guard));
    // The short wait lets any duplicate arrive, so that the count of exactly one means something.
    std::this_thread::sleep_for(50ms);
    const auto got = link.inst->received(uint8_t(endpoints::file));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.size(), 65531u);
}

TEST(communication, full_queue_makes_tx_fail_with_not_responding_after_500ms) {
    // No instrument is attached and the driver is never opened. Only the queue and the send lock
    // are under test.
    test_support::checked_bench bench;
    log_sink log;
    heap<libusb::driver> drv;
    libusb::interface_bulk bulk(drv);
    heap<orvel::communication> comm(bulk, log.fn);
    // Block the transmit worker: it takes the first frame, then waits for the
    // send lock that this test holds.
    std::unique_lock hold(drv->handles().send_mutex);
    comm->tx(endpoints::config, {0});
    // The worker has taken the first frame out of the queue and is stuck on the lock, so the queue
    // is empty and nothing drains it.
    ASSERT_TRUE(eventually([&] { return comm->tx_pending() == 0; }));

    // Per this test, 100 frames fill the queue, and queuing them neither waits nor logs.
    for (int i = 0; i < 100; ++i) comm->tx(endpoints::config, {uint8_t(i)});
    EXPECT_EQ(comm->tx_pending(), 100u);
    EXPECT_EQ(log.count("No response after TX"), 0u);

    // The 101st tx waits about 500 ms for room, then throws not_responding with a message naming
    // the endpoint, and logs once. The 450 ms lower bound allows for timer slack.
    const auto start = std::chrono::steady_clock::now();
    try {
        comm->tx(endpoints::config, {101});
        FAIL() << "the 101st frame was queued";
    } catch (const hw::exception& e) {
        EXPECT_EQ(e.code(), hw::error_code::not_responding);
        EXPECT_NE(e.message().find("transmit queue full"), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("endpoint 1 (configuration)"), std::string::npos) << e.message();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_EQ(log.count("No response after TX"), 1u);
    // The refused frame was not added, so the queue still holds exactly the 100 earlier frames.
    EXPECT_EQ(comm->tx_pending(), 100u);
    // Releasing the lock lets the worker drain all 100 frames.
    hold.unlock();
    EXPECT_TRUE(eventually([&] { return comm->tx_pending() == 0; }));
}

TEST(communication, frames_are_dispatched_once_however_the_reads_cut_them) {
    open_link link;
    ASSERT_TRUE(link.wait_alive());
    recorder rec;
    register_recorder(*link.comm, endpoints::config, rec);

    // Two frames in one read.
    auto both = frame_bytes(1, {1, 2}, 5);
    const auto second = frame_bytes(1, {3}, 0);
    both.insert(both.end(), second.begin(), second.end());
    link.inst->send_raw(both);
    ASSERT_TRUE(eventually([&] { return rec.size() >= 2; }));

    // One frame split across two reads, cut inside the payload.
    const auto split = frame_bytes(1, {9, 8, 7, 6}, 1);
    // The first 7 bytes end inside the payload, so the listener has to hold the partial frame
    // until the second read completes it.
    link.inst->send_raw(std::span(split).first(7));
    link.inst->send_raw(std::span(split).subspan(7));
    ASSERT_TRUE(eventually([&] { return rec.size() >= 3; }));

    // Waiting before taking the exact count would expose a frame dispatched twice.
    std::this_thread::sleep_for(100ms);
    const auto calls = rec.get();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (std::pair<uint8_t, std::vector<uint8_t>>{5, {1, 2}}));
    EXPECT_EQ(calls[1], (std::pair<uint8_t, std::vector<uint8_t>>{0, {3}}));
    EXPECT_EQ(calls[2], (std::pair<uint8_t, std::vector<uint8_t>>{1, {9, 8, 7, 6}}));
}

TEST(communication, answers_from_instrument_handlers_reach_the_registered_endpoint) {
    open_link link;
    recorder rec;
    register_recorder(*link.comm, endpoints::status, rec);
    // The instrument answers each status frame with the payload reversed and acknowledge 7, so the
    // received pair proves the answer came through the host's handler.
    link.inst->on(uint8_t(endpoints::status), [](ov::instrument& self, const ov::frame& f) {
        std::vector<uint8_t> answer(f.payload.rbegin(), f.payload.rend());
        self.send_frame(uint8_t(endpoints::status), answer, 7);
    });
    link.comm->tx(endpoints::status, {1, 2, 3});
    ASSERT_TRUE(eventually([&] { return rec.size() == 1; }));
    EXPECT_EQ(rec.get()[0], (std::pair<uint8_t, std::vector<uint8_t>>{7, {3, 2, 1}}));

    // After unregistering, the answer to {4} arrives for an endpoint with no handler and is logged
    // as KORCOM error 1 instead of dispatched.
    link.comm->unregister_ep(endpoints::status);
    link.comm->tx(endpoints::status, {4});
    ASSERT_TRUE(link.log.wait_for("KORCOM error: 1"));
    EXPECT_EQ(rec.size(), 1u);
}

TEST(communication, registering_an_endpoint_twice_is_a_contract_failure) {
    open_link link;
    recorder rec;
    register_recorder(*link.comm, endpoints::file, rec);
    // A second registration on a taken endpoint breaks the contract.
    EXPECT_THROW(register_recorder(*link.comm, endpoints::file, rec), kor::contract_violation);
    // The echo endpoint counts as taken from the start.
    EXPECT_THROW(register_recorder(*link.comm, endpoints::echo, rec), kor::contract_violation);
}

// Whatever the instrument sends, the listener logs or drops it and the next
// good frame is still dispatched.
struct bad_input_case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Null means the case checks no log line, only that the listener recovers.
    const char* logged;  // expected log text, or null
};

// Flipping the low bit of the frame's last byte, which is part of its CRC, leaves a well-formed
// frame that fails its check.
std::vector<uint8_t> flipped_crc() {
    auto f = frame_bytes(1, {0xEE});
    f.back() ^= 0x01;
    return f;
}

std::vector<uint8_t> garbage() {
    std::vector<uint8_t> g;
    // (i * 7) % 0x55 is always below 0x55, so the 0x55 marker byte never appears.
    for (int i = 0; i < 3000; ++i) g.push_back(uint8_t((i * 7) % 0x55));  // never a marker
    return g;
}

std::vector<uint8_t> huge_declared_length() {
    // The header declares the largest length, so the listener must collect all 65535 following
    // bytes before it can reject the block on its CRC.
    std::vector<uint8_t> f{0x55, 0xAA, 0xFF, 0xFF, 1};
    f.resize(f.size() + 65535, 0x00);  // the whole declared block, with a wrong CRC
    return f;
}

std::vector<uint8_t> truncated_then_filler() {
    const auto full = frame_bytes(1, {0xEE, 0xEE, 0xEE});
    // The last three bytes of a frame are its acknowledge and CRC. Cutting them leaves the
    // listener waiting for more bytes.
    std::vector<uint8_t> f(full.begin(), full.end() - 3);  // acknowledge and CRC missing
    f.insert(f.end(), 16, uint8_t(0x00));                  // fills the pending block, which then fails its CRC
    return f;
}

// gtest prints the case by name instead of dumping its byte vector.
void PrintTo(const bad_input_case& c, std::ostream* os) { *os << c.name; }

class bad_input : public ::testing::TestWithParam<bad_input_case> {};

TEST_P(bad_input, is_dropped_and_the_listener_keeps_working) {
    open_link link;
    ASSERT_TRUE(link.wait_alive());
    recorder rec;
    register_recorder(*link.comm, endpoints::config, rec);
    // A handler that throws lets the throwing_handler case, which targets endpoint 5, show that
    // the exception is logged and the listener goes on.
    link.comm->register_ep(endpoints::trigger, [](kor_com::acknowledge, std::vector<uint8_t>) {
        throw std::runtime_error("handler broke");
    });

    link.inst->send_raw(GetParam().bytes);
    if (GetParam().logged != nullptr) {
        EXPECT_TRUE(link.log.wait_for(GetParam().logged));
    }
    // A good config frame is sent after the bad bytes. It must be the only config dispatch, so bad
    // input that reached the handler would show up as an extra call.
    link.inst->send_raw(frame_bytes(1, {0x42}));
    ASSERT_TRUE(eventually([&] { return rec.size() >= 1; }));
    std::this_thread::sleep_for(50ms);
    const auto calls = rec.get();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second, std::vector<uint8_t>{0x42});
    // Bad input must not take the link down.
    EXPECT_TRUE(link.comm->link_alive());
}

// Each instantiated test is named after its case.
INSTANTIATE_TEST_SUITE_P(
    link, bad_input,
    ::testing::Values(bad_input_case{"garbage", garbage(), nullptr},
                      bad_input_case{"flipped_crc", flipped_crc(), nullptr},
                      bad_input_case{"huge_declared_length", huge_declared_length(), nullptr},
                      bad_input_case{"truncated_frame", truncated_then_filler(), nullptr},
                      bad_input_case{"zero_length", {0x55, 0xAA, 0x00, 0x00}, nullptr},
                      bad_input_case{"unregistered_endpoint", frame_bytes(99, {1}), "KORCOM error: 1"},
                      bad_input_case{"throwing_handler", frame_bytes(5, {1}), "HW exceptionr: handler broke"}),
    [](const auto& p) { return std::string(p.param.name); });

// Each fault is set to hit one frame, the first one sent after set_faults. Dropping it or
// corrupting its CRC loses {0} only, while garbage placed before it costs nothing.
TEST(communication, injected_link_faults_lose_only_the_frames_they_hit) {
    struct fault_case {
        const char* name;
        void (*set)(ov::link_faults&);
        std::vector<uint8_t> expected;  // first payload bytes that reach the handler
    };
    const std::vector<fault_case> cases{
        {"dropped", [](ov::link_faults& f) { f.drop_frames = 1; }, {1}},
        {"corrupted_crc", [](ov::link_faults& f) { f.corrupt_crc = 1; }, {1}},
        {"garbage_before", [](ov::link_faults& f) { f.garbage_frames = 1; }, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_link link;
        ASSERT_TRUE(link.wait_alive());
        recorder rec;
        register_recorder(*link.comm, endpoints::config, rec);
        ov::link_faults f;
        c.set(f);
        link.inst->set_faults(f);
        link.inst->send_frame(1, {0});
        link.inst->send_frame(1, {1});
        // After the expected count is reached, the pause lets any extra dispatch arrive before the
        // payloads are compared.
        ASSERT_TRUE(eventually([&] { return rec.size() >= c.expected.size(); }));
        std::this_thread::sleep_for(100ms);
        std::vector<uint8_t> got;
        for (const auto& call : rec.get()) got.push_back(call.second.at(0));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(communication, timed_out_out_transfer_is_reported_and_the_worker_goes_on) {
    open_link link;
    ASSERT_TRUE(link.wait_alive());
    ov::link_faults f;
    // nak_out makes the host's OUT transfer time out. -7 is LIBUSB_ERROR_TIMEOUT.
    f.nak_out = true;
    link.inst->set_faults(f);
    link.comm->tx(endpoints::config, {1});
    ASSERT_TRUE(eventually([&] { return link.inst->counters().out_timeouts >= 1; }));
    // Reported through the communication's log, like every other line of it.
    EXPECT_TRUE(link.log.wait_for("LibUSB ERR - -7"));

    // Once the faults are cleared, only the second frame arrives: the timed-out frame is dropped,
    // not retried.
    link.inst->set_faults({});
    link.comm->tx(endpoints::config, {2});
    ASSERT_TRUE(link.inst->wait_received(1, 1, guard));
    EXPECT_EQ(link.inst->received(1)[0].payload, std::vector<uint8_t>{2});  // never sent twice
}

// An I/O error forgets the handle: the listener idles (no transfers, no log
// flood) and a reopen brings the link back.
class io_error : public ::testing::TestWithParam<bool> {};

// The parameter chooses between an unplug and one transfer failing with LIBUSB_ERROR_IO (-1). Both
// paths must log the same RX exception and close the driver.
TEST_P(io_error, drops_the_handle_and_a_reopen_brings_the_link_back) {
    const bool by_unplug = GetParam();
    open_link link;
    ASSERT_TRUE(link.wait_alive());
    if (by_unplug) {
        link.inst->unplug(ov::usb_failure::io_error);
    } else {
        ov::link_faults f;
        f.fail_transfers = 1;
        f.transfer_error = LIBUSB_ERROR_IO;
        link.inst->set_faults(f);
    }
    ASSERT_TRUE(link.log.wait_for("Libusb RX exception: -1"));
    ASSERT_TRUE(eventually([&] { return !link.drv->is_open() && !link.comm->link_alive(); }));

    // For 300 ms there are no new transfer errors and no new log lines, so the listener idles on
    // the closed handle.
    const auto errors = link.inst->counters().transfer_errors;
    const auto logged = link.log.lines().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(link.inst->counters().transfer_errors, errors);
    EXPECT_EQ(link.log.lines().size(), logged);

    // The same communication object survives this. The semaphore is cleared so that the wait sees
    // only the new probe's signal, and the counters are reset so that only new frames are counted.
    if (by_unplug) link.inst->replug();
    link.inst->reset_counters();
    link.comm->link_semaphore().clear();
    ASSERT_TRUE(link.drv->open(device_of(link.inst->serial())));
    ASSERT_TRUE(link.comm->link_semaphore().wait(kor::timeout(5000)));
    EXPECT_TRUE(link.comm->link_alive());
    link.comm->tx(endpoints::config, {7});
    ASSERT_TRUE(link.inst->wait_received(1, 1, guard));
    // The reopen must leave a single open-device entry, not one for each connection.
    EXPECT_EQ(libusb::driver::openned_devices.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(link, io_error, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "unplug" : "one_failed_transfer"; });

TEST(communication, a_frame_cut_by_an_unplug_does_not_swallow_the_next_connection) {
    open_link link;
    ASSERT_TRUE(link.wait_alive());
    recorder rec;
    register_recorder(*link.comm, endpoints::config, rec);
    // The start of a frame declaring the longest block: the rest, 65 000
    // bytes and more, never comes, since the instrument is unplugged.
    std::vector<uint8_t> cut{0x55, 0xAA, 0xFF, 0xFF, 1};
    cut.resize(200, 0x11);
    link.inst->send_raw(cut);
    ASSERT_TRUE(eventually([&] { return link.inst->pending_in_bytes() == 0; }));
    link.inst->unplug(ov::usb_failure::io_error);
    ASSERT_TRUE(eventually([&] { return !link.drv->is_open(); }));

    link.inst->replug();
    link.comm->link_semaphore().clear();
    // If the partial frame were kept, the new connection's echo answer would be read as its
    // continuation and the link would never come alive.
    ASSERT_TRUE(link.drv->open(device_of(link.inst->serial())));
    // The new connection's echo answer is a frame of its own, not the
    // continuation of the old one.
    ASSERT_TRUE(link.comm->link_semaphore().wait(kor::timeout(uint32_t(guard.count()))));
    EXPECT_TRUE(link.comm->link_alive());
    link.inst->send_frame(1, {0x42});
    ASSERT_TRUE(eventually([&] { return rec.size() == 1; }));
    EXPECT_EQ(rec.get()[0].second, std::vector<uint8_t>{0x42});
}

TEST(communication, a_replaced_handle_is_probed_with_a_new_echo) {
    open_link link;
    ASSERT_TRUE(link.wait_alive());
    // The listener is held inside a handler while the handle is closed and
    // opened again, so it never sees the driver without a handle.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // This handler keeps the listener inside a dispatch until the test releases it. Endpoint 2 is
    // the file endpoint.
    link.comm->register_ep(endpoints::file, [&entered, released](kor_com::acknowledge, std::vector<uint8_t>) {
        entered.set_value();
        released.wait();
    });
    link.inst->send_frame(2, {});
    ASSERT_EQ(entered.get_future().wait_for(guard), std::future_status::ready);

    // The new connection does not answer echoes (yet).
    link.inst->on(echo_ep, [](ov::instrument&, const ov::frame&) {});
    link.drv->close();
    ASSERT_TRUE(link.drv->open(device_of(link.inst->serial())));
    // Clearing the record makes the next wait count only echoes sent to the new handle.
    link.inst->clear_received();
    release.set_value();

    EXPECT_TRUE(eventually([&] { return !link.comm->link_alive(); }))
        << "the old connection's echo answer counts for the new one";
    EXPECT_TRUE(link.inst->wait_received(echo_ep, 1, guard));
    link.inst->restore_echo();
    EXPECT_TRUE(link.wait_alive());
    // The handler captures the local promises, so it is removed before they go out of scope.
    link.comm->unregister_ep(endpoints::file);
}

TEST(communication, a_handler_may_change_the_registry_while_it_runs) {
    open_link link;
    ASSERT_TRUE(link.wait_alive());
    orvel::communication& comm = *link.comm;
    recorder rec;
    // Two references: the handler is small enough to be stored inside the
    // registry, whose entries move when it changes.
    comm.register_ep(endpoints::file, [&comm, &rec](kor_com::acknowledge a, std::vector<uint8_t> p) {
        // The handler removes itself and then registers 40 more endpoints, 100 to 139, while it is
        // still running from the registry.
        comm.unregister_ep(endpoints::file);
        for (unsigned id = 100; id < 140; ++id)
            comm.register_ep(endpoints(id), [](kor_com::acknowledge, std::vector<uint8_t>) {});
        rec(a, std::move(p));  // what it captured is still there
    });
    // This is a second registered entry besides the self-removing one.
    comm.register_ep(endpoints::trigger, [](kor_com::acknowledge, std::vector<uint8_t>) {});

    link.inst->send_frame(2, {7}, 3);
    ASSERT_TRUE(eventually([&] { return rec.size() == 1; }));
    EXPECT_EQ(rec.get()[0], (std::pair<uint8_t, std::vector<uint8_t>>{3, {7}}));
    // It removed itself and added the others.
    link.inst->send_frame(2, {8});
    link.inst->send_frame(139, {9});
    ASSERT_TRUE(link.log.wait_for("KORCOM error: 1"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(link.log.count("KORCOM error"), 1u);
    EXPECT_EQ(rec.size(), 1u);
}

TEST(communication, an_out_transfer_cut_short_goes_on_with_the_rest_of_the_frame) {
    open_link link;
    ASSERT_TRUE(link.wait_alive());
    ov::link_faults f;
    // Each OUT transfer now moves at most 128 bytes and then times out. A frame of 300 bytes plus
    // framing needs at least three transfers, of which at least two are cut short.
    f.max_out_chunk = 128;
    link.inst->set_faults(f);
    const std::vector<uint8_t> payload(300, 0x3C);
    link.comm->tx(endpoints::config, payload);
    ASSERT_TRUE(link.inst->wait_received(1, 1, guard));
    // Each cut transfer times out and is reported; the bytes it moved are not sent again.
    EXPECT_TRUE(link.log.wait_for("LibUSB ERR - -7"));
    const auto got = link.inst->received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, payload);
    EXPECT_GE(link.inst->counters().short_out, 2u);
    // The frame arrives whole and once, because transmission resumes from where each cut transfer
    // stopped.
    EXPECT_EQ(link.inst->counters().bad_frames, 0u);
}

TEST(communication, unplug_with_no_device_errors_also_idles_the_link) {
    open_link link;
    ASSERT_TRUE(link.wait_alive());
    // -4 is LIBUSB_ERROR_NO_DEVICE. It must idle the link the same way the I/O error does.
    link.inst->unplug(ov::usb_failure::no_device);
    ASSERT_TRUE(link.log.wait_for("Libusb RX exception: -4"));
    ASSERT_TRUE(eventually([&] { return !link.drv->is_open() && !link.comm->link_alive(); }));
    std::this_thread::sleep_for(300ms);
    // Exactly one RX exception line over the 300 ms shows the listener stopped retrying.
    EXPECT_EQ(link.log.count("Libusb RX exception"), 1u);
}

// No thread of the communication may spin when the instrument is silent,
// gone, busy, or when transfers fail at once.
struct idle_case {
    const char* name;
    // make_idle puts an alive link into one of the idle states named below.
    std::function<void(open_link&)> make_idle;
};

void PrintTo(const idle_case& c, std::ostream* os) { *os << c.name; }

class idle : public ::testing::TestWithParam<idle_case> {};

TEST_P(idle, threads_do_not_spin) {
    open_link link;
    ASSERT_TRUE(link.wait_alive());
    GetParam().make_idle(link);
    // The first 100 ms let the state settle, so transitional transfers fall outside the measured
    // window.
    std::this_thread::sleep_for(100ms);
    // This sums all transfer activity the instrument saw, including failed and timed-out
    // transfers.
    const auto transfers = [&] {
        const auto c = link.inst->counters();
        return c.in_transfers + c.in_timeouts + c.out_transfers + c.out_timeouts + c.transfer_errors;
    };
    const double cpu_start = process_cpu_ms();
    const auto transfers_before = transfers();
    const auto echoes_before = link.inst->received_count(echo_ep);
    std::this_thread::sleep_for(600ms);
    const double cpu = process_cpu_ms() - cpu_start;
    // Idle threads wake a few times per poll time-out and use next to no CPU;
    // a spinning one burns a large share of a core even on a loaded machine.
    EXPECT_LT(cpu, 60.0) << "process CPU time in a 600 ms window";
    // The limits allow a few polls per 600 ms window and about two 250 ms echo passes plus slack.
    // A spinning thread would exceed them many times over.
    EXPECT_LE(transfers() - transfers_before, 20u);
    EXPECT_LE(link.inst->received_count(echo_ep) - echoes_before, 4u);
}

// ov::always makes every transfer fail with the given libusb code, as opposed to the single
// failure used earlier.
ov::link_faults failing_transfers(int code) {
    ov::link_faults f;
    f.fail_transfers = ov::always;
    f.transfer_error = code;
    return f;
}

// The idle states are an unanswered echo, a closed handle, the driver's busy flag, an unplug by
// either error, and transfers that fail at once with a time-out, an other error or a pipe error.
INSTANTIATE_TEST_SUITE_P(
    link, idle,
    ::testing::Values(idle_case{"silent",
                                [](open_link& l) {
                                    l.inst->set_faults([] {
                                        ov::link_faults f;
                                        f.silent = true;
                                        return f;
                                    }());
                                }},
                      idle_case{"closed", [](open_link& l) { l.drv->close(); }},
                      idle_case{"busy_flag", [](open_link& l) { l.drv->handles().busy = true; }},
                      idle_case{"unplugged_no_device",
                                [](open_link& l) { l.inst->unplug(ov::usb_failure::no_device); }},
                      idle_case{"unplugged_io_error", [](open_link& l) { l.inst->unplug(ov::usb_failure::io_error); }},
                      idle_case{"transfers_time_out_at_once",
                                [](open_link& l) { l.inst->set_faults(failing_transfers(LIBUSB_ERROR_TIMEOUT)); }},
                      idle_case{"transfers_fail_other_at_once",
                                [](open_link& l) { l.inst->set_faults(failing_transfers(LIBUSB_ERROR_OTHER)); }},
                      idle_case{"transfers_fail_pipe",
                                [](open_link& l) { l.inst->set_faults(failing_transfers(LIBUSB_ERROR_PIPE)); }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(communication, destruction_while_unplugged_returns_promptly) {
    // The test runs once for each unplug error, with a fresh link each time.
    for (auto how : {ov::usb_failure::io_error, ov::usb_failure::no_device}) {
        open_link link;
        ASSERT_TRUE(link.wait_alive());
        link.inst->unplug(how);
        // Frames queued for a gone instrument must not hold the destructor.
        for (int i = 0; i < 20; ++i) link.comm->tx(endpoints::config, {uint8_t(i)});
        std::this_thread::sleep_for(150ms);
        const auto start = std::chrono::steady_clock::now();
        // Resetting comm destroys the communication, and its threads must stop within the bound
        // measured here.
        link.comm.reset();
        // Failure guard only: the threads wake at once; a hang would be seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    }
}

TEST(communication, log_sink_that_throws_does_not_stop_the_listener) {
    test_support::checked_bench bench;
    const std::string serial = ov::make_serial(ov::model_s, 1);
    auto inst = bench->attach(serial);
    std::atomic<int> calls{0};
    // Every call to the sink throws, so every log line the listener writes raises an exception
    // inside it.
    const std::function<void(std::string)> log = [&](std::string) {
        ++calls;
        throw std::runtime_error("sink full");
    };
    heap<libusb::driver> drv;
    libusb::interface_bulk bulk(drv);
    ASSERT_TRUE(drv->open(device_of(serial)));
    heap<orvel::communication> comm(bulk, log);
    ASSERT_TRUE(eventually([&] { return comm->link_alive(); }));
    recorder rec;
    register_recorder(comm, endpoints::config, rec);
    // Endpoint 99 has no handler, so the listener logs it, and the sink throws.
    inst->send_raw(frame_bytes(99, {}));  // logged through the throwing sink
    ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
    // The listener keeps dispatching after the sink threw, so this frame still reaches the config
    // recorder.
    inst->send_raw(frame_bytes(1, {1}));
    EXPECT_TRUE(eventually([&] { return rec.size() == 1; }));
}

}  // namespace
}  // namespace transport_test
