// The USB3 bridges through the D3XX stand-in, loaded by file name as the
// library's loader does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "d3xx_host.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/paths.h"
#include "support/virtual_checks.h"

namespace {

using namespace orvel_virtual;
using namespace std::chrono_literals;

vtest::d3xx_api& api() { return vtest::d3xx(); }

TEST(d3xx_library, has_the_linux_entry_points_and_the_lacking_build_lacks_one) {
    ASSERT_NE(api().lib, nullptr);
    EXPECT_EQ(dlsym(api().lib, "FT_SetSuspendTimeout"), nullptr);  // not in the Linux build
    const std::string lacking = std::string(paths::d3xx_lacking_dir) + "/" + d3xx::library_file_name;
    // RTLD_LOCAL keeps the lacking build's symbols out of the global namespace, and a handle
    // different from api().lib shows that a second library was loaded. The lacking build still
    // exports FT_ReadPipe.
    void* lib = dlopen(lacking.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_NE(lib, api().lib);
    EXPECT_EQ(dlsym(lib, paths::lacking_entry_point), nullptr);
    EXPECT_NE(dlsym(lib, "FT_ReadPipe"), nullptr);
    dlclose(lib);
}

TEST(d3xx_list, shows_one_bridge_per_group_of_every_plugged_instrument) {
    test_support::checked_bench bench;
    EXPECT_TRUE(api().list().empty());
    auto l = bench->attach(make_serial(model_l, 1));
    auto s = bench->attach(make_serial(model_s, 2));
    auto nodes = api().list();
    ASSERT_EQ(nodes.size(), 4u);
    // Nodes follow attach order, the L instrument's three groups first. Each node is described as
    // "ORVEL-CORE" and has a null ftHandle because nothing is open.
    const char* want[] = {"739160900001", "739160900002", "739160900003", "739160900001"};
    for (size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_STREQ(nodes[i].SerialNumber, want[i]);
        EXPECT_STREQ(nodes[i].Description, "ORVEL-CORE");
        EXPECT_EQ(nodes[i].ftHandle, nullptr);
    }
    l->unplug();
    // After unplugging the L instrument, only the S instrument's single bridge remains.
    EXPECT_EQ(api().list().size(), 1u);

    bridge_faults f;
    // missing_for_lists = 1 hides the bridge from exactly one list call; the next call shows it
    // again.
    f.missing_for_lists = 1;
    s->bridge(0).set_faults(f);
    EXPECT_TRUE(api().list().empty());
    EXPECT_EQ(api().list().size(), 1u);

    FT_HANDLE h = nullptr;
    // Index 5 does not exist in a one-node list, which gives FT_DEVICE_NOT_FOUND; the null
    // argument with flag 0x01 is rejected as a parameter error.
    EXPECT_EQ(api().create(reinterpret_cast<void*>(5), FT_OPEN_BY_INDEX, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(api().create(nullptr, 0x01, &h), FT_INVALID_PARAMETER);
}

class bridge_io : public ::testing::Test {
protected:
    // Opens list index 1, which is group 1 of the only attached instrument, so br and h refer to
    // the same bridge.
    void SetUp() override {
        inst = bench->attach(make_serial(model_m, 3));
        h = api().open(1);
        ASSERT_NE(h, nullptr);
        br = &inst->bridge(1);
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(api().close(h), FT_OK);
        }
        // Every test must leave no bridge handle open; TearDown closes h unless a test has cleared
        // it.
        EXPECT_EQ(bench->resources().bridge_handles, 0u);
    }
    uint32_t read(std::vector<uint8_t>& buf, uint32_t timeout_ms) {
        uint32_t n = 0xFFFF;
        const uint32_t st = api().read(h, 0x82, buf.data(), uint32_t(buf.size()), &n, timeout_ms);
        // buf is trimmed to the byte count the call reports, so a failed read leaves it empty.
        buf.resize(n);
        return st;
    }

    test_support::checked_bench bench;
    instrument_ptr inst;
    FT_HANDLE h = nullptr;
    bridge* br = nullptr;
};

TEST_F(bridge_io, open_is_exclusive_and_reported_in_the_list) {
    EXPECT_TRUE(br->is_open());
    EXPECT_FALSE(inst->bridge(0).is_open());
    FT_HANDLE again = nullptr;
    EXPECT_EQ(api().create(reinterpret_cast<void*>(1), FT_OPEN_BY_INDEX, &again), FT_DEVICE_NOT_OPENED);
    const auto nodes = api().list();
    // The list reports the open node's handle and sets bit 0 of its Flags.
    EXPECT_EQ(nodes[1].ftHandle, h);
    EXPECT_EQ(nodes[1].Flags & 1u, 1u);
    uint32_t v = 0;
    EXPECT_EQ(api().driver_version(h, &v), FT_OK);
    EXPECT_EQ(api().driver_version(nullptr, &v), FT_INVALID_HANDLE);
}

TEST_F(bridge_io, reads_serve_the_source_with_short_reads_and_time_outs) {
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ(read(buf, 10), FT_TIMEOUT);  // no source
    EXPECT_TRUE(buf.empty());

    // counter_source(5) yields 5, 6, 7 and so on, wrapping at 256, so byte 999 is uint8_t(1004),
    // which is 236.
    br->set_source(counter_source(5));
    buf.assign(1000, 0);
    EXPECT_EQ(read(buf, 100), FT_OK);
    ASSERT_EQ(buf.size(), 1000u);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(buf[999], uint8_t(5 + 999));
    // The first read, which timed out with no source, is counted as an implicit abort.
    EXPECT_EQ(br->counters().implicit_aborts, 1u);  // the first read timed out

    bridge_faults f;
    f.timeout_reads = 1;
    br->set_faults(f);
    buf.assign(10, 0);
    EXPECT_EQ(read(buf, 5), FT_TIMEOUT);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(api().abort(h, 0x82), FT_OK);  // the explicit abort replaces the implicit one
    buf.assign(10, 0);
    EXPECT_EQ(read(buf, 5), FT_OK);
    // The explicit abort takes the place of an implicit one, so implicit_aborts stays at 1.
    EXPECT_EQ(br->counters().implicit_aborts, 1u);
    EXPECT_EQ(br->counters().aborts, 1u);

    // Two timeouts: the read with no source and the read that timeout_reads forced.
    EXPECT_EQ(br->counters().read_timeouts, 2u);

    buf.assign(4, 0);
    uint32_t n = 0;
    // Pipe 0x02 is the OUT pipe, so a read on it is refused.
    EXPECT_EQ(api().read(h, 0x02, buf.data(), 4, &n, 10), FT_INVALID_PARAMETER);
}

TEST_F(bridge_io, the_pipe_time_out_applies_when_the_read_gives_none) {
    EXPECT_EQ(br->pipe_timeout(0x82), 5000u);
    EXPECT_EQ(api().set_timeout(h, 0x82, 10), FT_OK);
    EXPECT_EQ(br->pipe_timeout(0x82), 10u);
    EXPECT_EQ(br->counters().set_pipe_timeouts, 1u);
    std::vector<uint8_t> buf(8);
    // A call time-out of 0 falls back to the pipe's 10 ms.
    EXPECT_EQ(read(buf, 0), FT_TIMEOUT);  // would wait 5 s without the pipe's 10 ms
}

TEST_F(bridge_io, a_source_that_catches_up_is_read_through_and_wake_is_prompt) {
    std::atomic<int> ready{0};
    br->set_source([&](std::span<uint8_t> out) -> size_t {
        // Returning 0 means nothing has arrived yet. Resetting ready lets the source give exactly
        // one byte.
        if (ready.load() == 0 || out.empty()) return 0;
        out[0] = 0x42;
        ready = 0;
        return 1;
    });
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buf(1);
        return std::make_pair(read(buf, 5000), buf);
    });
    std::this_thread::sleep_for(5ms);
    ready = 1;
    // wake makes the waiting read poll the source again instead of sleeping out its 5 s time-out;
    // the 5 s wait_for below only bounds a hang.
    br->wake();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    const auto [status, buf] = reader.get();
    EXPECT_EQ(status, FT_OK);
    EXPECT_EQ(buf, std::vector<uint8_t>{0x42});
}

TEST_F(bridge_io, writes_are_recorded_and_handed_to_the_firmware) {
    std::vector<uint8_t> seen;
    br->set_write_sink([&](std::span<const uint8_t> bytes) { seen.assign(bytes.begin(), bytes.end()); });
    std::vector<uint8_t> program{1, 2, 3, 4};
    uint32_t n = 0;
    EXPECT_EQ(api().write(h, 0x02, program.data(), 4, &n, 100), FT_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(seen, program);
    ASSERT_EQ(br->writes().size(), 1u);
    // writes() records each accepted write as a separate buffer.
    EXPECT_EQ(br->writes()[0], program);
    // Pipe 0x82 is the IN pipe, so a write on it is refused.
    EXPECT_EQ(api().write(h, 0x82, program.data(), 4, &n, 100), FT_INVALID_PARAMETER);

    bridge_faults f;
    f.fail_status = FT_IO_ERROR;
    br->set_faults(f);
    EXPECT_EQ(api().write(h, 0x02, program.data(), 4, &n, 100), FT_IO_ERROR);
    // With fail_status set, the write returns that status and reports no bytes taken.
    EXPECT_EQ(n, 0u);
}

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> out(n);
    // Bytes 1, 8, 15 and so on (wrapping modulo 256) make any shifted or misplaced byte show up in
    // comparisons.
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * 7 + 1);
    return out;
}

// A read returns what has arrived: the whole request, or less with success
// when the stream pauses inside a USB packet (a short packet ends the
// transfer); a pause on a packet boundary waits for more until the time-out.
struct read_case {
    const char* name;
    size_t stream;  // bytes the instrument has, then nothing
    // 0 leaves reads uncapped in these cases; 64 caps one read at 64 bytes.
    uint32_t max_read_chunk;
    uint32_t asked;
    uint32_t status;
    uint32_t got;
};

class bridge_reads : public bridge_io, public ::testing::WithParamInterface<read_case> {};

TEST_P(bridge_reads, return_what_has_arrived) {
    const read_case& c = GetParam();
    const std::vector<uint8_t> stream = counting(c.stream);
    br->set_source(bytes_source(stream));
    bridge_faults f;
    f.max_read_chunk = c.max_read_chunk;
    br->set_faults(f);
    std::vector<uint8_t> buf(c.asked);
    EXPECT_EQ(read(buf, 20), c.status);
    ASSERT_EQ(buf.size(), c.got);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), stream.begin()));
    // A short read succeeds with fewer bytes than asked; a timed-out read is not counted as short.
    const bool is_short = c.status == FT_OK && c.got < c.asked;
    EXPECT_EQ(br->counters().short_reads, is_short ? 1u : 0u);
    EXPECT_EQ(br->counters().read_timeouts, c.status == FT_TIMEOUT ? 1u : 0u);
}

// The cases fit 1024-byte packets. A stream of 50 bytes ends inside the first packet, and 1536
// bytes ends half-way through the second, so both reads return early with FT_OK. A stream of 2048
// bytes ends exactly on a packet boundary, so the read keeps waiting and times out after 20 ms,
// still holding 2048 bytes.
INSTANTIATE_TEST_SUITE_P(bridge_io, bridge_reads,
                         ::testing::Values(read_case{"whole_request", 3000, 0, 2000, FT_OK, 2000},
                                           read_case{"pause_inside_the_first_packet", 50, 0, 1000, FT_OK, 50},
                                           read_case{"pause_inside_a_later_packet", 1536, 0, 4096, FT_OK, 1536},
                                           read_case{"pause_on_a_packet_boundary", 2048, 0, 4096, FT_TIMEOUT, 2048},
                                           read_case{"nothing_at_all", 0, 0, 100, FT_TIMEOUT, 0},
                                           read_case{"chunk_fault", 3000, 64, 1000, FT_OK, 64}),
                         [](const auto& p) { return std::string(p.param.name); });

// A write honours its time-out (its own, else the OUT pipe's) and may come
// back short: the instrument's FIFO takes what fits, the rest times out.
struct write_case {
    const char* name;
    bridge_faults faults;
    uint32_t call_timeout;  // 0: the pipe's
    uint32_t pipe_timeout;  // set on the OUT pipe when not 0 (else 5000)
    uint32_t status;
    uint32_t taken;
};

class bridge_writes : public bridge_io, public ::testing::WithParamInterface<write_case> {};

TEST_P(bridge_writes, take_what_fits_before_the_time_out) {
    const write_case& c = GetParam();
    std::vector<uint8_t> seen;
    br->set_write_sink([&](std::span<const uint8_t> bytes) { seen.assign(bytes.begin(), bytes.end()); });
    br->set_faults(c.faults);
    if (c.pipe_timeout) {
        ASSERT_EQ(api().set_timeout(h, 0x02, c.pipe_timeout), FT_OK);
    }
    std::vector<uint8_t> program = counting(8);
    uint32_t n = 0xFFFF;
    EXPECT_EQ(api().write(h, 0x02, program.data(), uint32_t(program.size()), &n, c.call_timeout), c.status);
    EXPECT_EQ(n, c.taken);
    const std::vector<uint8_t> taken(program.begin(), program.begin() + c.taken);
    EXPECT_EQ(seen, taken);  // the firmware got exactly the bytes taken
    // Only a write that took bytes is recorded.
    EXPECT_EQ(br->writes().size(), c.taken ? 1u : 0u);
    const auto counters = br->counters();
    EXPECT_EQ(counters.bytes_written, c.taken);
    EXPECT_EQ(counters.write_timeouts, c.status == FT_TIMEOUT ? 1u : 0u);
    // A write counts as short only when it timed out after taking some bytes.
    EXPECT_EQ(counters.short_writes, c.status == FT_TIMEOUT && c.taken ? 1u : 0u);
}

// Builds faults that cap the bytes a write may take and set how many writes time out.
bridge_faults write_faults(uint32_t max_write_chunk, unsigned timeout_writes) {
    bridge_faults f;
    f.max_write_chunk = max_write_chunk;
    f.timeout_writes = timeout_writes;
    return f;
}

// With fifo_nearly_full, 3 of the 8 bytes are taken, and the 20 ms call time-out then gives
// FT_TIMEOUT with n = 3. With a call time-out of 0, the pipe's 10 ms applies instead. A 10 ms call
// time-out ends the wait even when the pipe's own time-out is 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(bridge_io, bridge_writes,
                         ::testing::Values(write_case{"all_taken", {}, 100, 0, FT_OK, 8},
                                           write_case{"fits_the_fifo_exactly", write_faults(8, 0), 100, 0, FT_OK, 8},
                                           write_case{"fifo_nearly_full", write_faults(3, 0), 20, 0, FT_TIMEOUT, 3},
                                           write_case{"fifo_full", write_faults(0, 1), 20, 0, FT_TIMEOUT, 0},
                                           write_case{"pipe_time_out_when_the_call_gives_none", write_faults(3, 0), 0,
                                                      10, FT_TIMEOUT, 3},
                                           write_case{"call_time_out_before_an_endless_pipe_one", write_faults(0, 1),
                                                      10, 0xFFFFFFFF, FT_TIMEOUT, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(bridge_io, an_abort_ends_a_write_waiting_for_ever) {
    ASSERT_EQ(api().set_timeout(h, 0x02, 0), FT_OK);  // no time-out at all
    bridge_faults f;
    f.timeout_writes = 1;
    br->set_faults(f);
    auto writer = std::async(std::launch::async, [&] {
        std::vector<uint8_t> program{1, 2, 3};
        uint32_t n = 0;
        return api().write(h, 0x02, program.data(), 3, &n, 0);
    });
    // The abort may come before the write waits: repeat it until it ends.
    for (int i = 0; i < 1000 && writer.wait_for(5ms) != std::future_status::ready; ++i)
        EXPECT_EQ(api().abort(h, 0x02), FT_OK);
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    // An aborted write returns FT_OPERATION_ABORTED rather than a time-out.
    EXPECT_EQ(writer.get(), FT_OPERATION_ABORTED);
}

TEST_F(bridge_io, gpio_pins_read_back_outputs_and_driven_inputs) {
    EXPECT_EQ(api().enable_gpio(h, 0x3, 0x1), FT_OK);  // pin 0 output, pin 1 input
    EXPECT_EQ(api().write_gpio(h, 0x1, 0x1), FT_OK);
    br->set_gpio_inputs(0x2);
    uint32_t v = 0;
    EXPECT_EQ(api().read_gpio(h, &v), FT_OK);
    // Pin 0 reads back its output value 1 and pin 1 reads the driven input, giving 0x3.
    EXPECT_EQ(v, 0x3u);
    // Pin 2 is outside the enabled mask, so writing it is refused.
    EXPECT_EQ(api().write_gpio(h, 0x4, 0x4), FT_INVALID_PARAMETER);
}

TEST_F(bridge_io, unplug_fails_the_bridge_and_wakes_a_waiting_read) {
    EXPECT_EQ(api().set_timeout(h, 0x82, 0), FT_OK);  // wait for ever
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buf(16);
        return read(buf, 0);
    });
    std::this_thread::sleep_for(10ms);
    inst->unplug();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    // The unplug wakes the read that was waiting with no time-out, and it returns FT_IO_ERROR.
    EXPECT_EQ(reader.get(), FT_IO_ERROR);
    uint32_t v = 0;
    EXPECT_EQ(api().read_gpio(h, &v), FT_IO_ERROR);
    EXPECT_FALSE(br->is_open());

    inst->replug();
    std::vector<uint8_t> buf(4);
    EXPECT_EQ(read(buf, 10), FT_IO_ERROR);  // the old handle stays dead
    // Closing the dead handle still succeeds, and it is needed for the handle count in TearDown to
    // reach 0.
    EXPECT_EQ(api().close(h), FT_OK);
    h = api().open(1);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(br->is_open());
}

// Three threads each list, open their group's index, read up to 20 times and close, while the main
// thread unplugs and replugs the instrument 20 times; no handle may be left open at the end.
TEST(bridge_threads, reads_on_every_bridge_survive_unplugs_and_lists) {
    test_support::checked_bench bench;
    auto inst = bench->attach(make_serial(model_l, 9));
    for (size_t g = 0; g < 3; ++g) inst->bridge(g).set_source(counter_source());
    std::atomic<bool> stop{false};
    std::mutex list_then_open;  // the device list is process-wide
    std::vector<std::thread> readers;
    for (uintptr_t g = 0; g < 3; ++g) {
        readers.emplace_back([&, g] {
            std::vector<uint8_t> buf(4096);
            while (!stop) {
                FT_HANDLE h = nullptr;
                uint32_t n = 0;
                {
                    std::lock_guard lock(list_then_open);
                    api().list();
                    // create fails while the instrument is unplugged; continue leaves the block,
                    // which releases the lock, and the thread retries.
                    if (api().create(reinterpret_cast<void*>(g), FT_OPEN_BY_INDEX, &h) != FT_OK) continue;
                }
                for (int i = 0; i < 20 && !stop; ++i)
                    if (api().read(h, 0x82, buf.data(), uint32_t(buf.size()), &n, 50) != FT_OK) break;
                // The handle is closed even after a failed read; otherwise bridge_handles would
                // not return to 0.
                api().close(h);
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(2ms);
        inst->unplug();
        std::this_thread::sleep_for(1ms);
        inst->replug();
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bench->resources().bridge_handles, 0u);
}

}  // namespace
