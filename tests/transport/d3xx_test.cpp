// The USB3 FIFO bridge layer against the virtual instrument's D3XX stand-in:
// finding bridges, pipe reads and writes, the group double buffer, GPIO.
#include <algorithm>
#include <future>
#include <numeric>

#include "d3xx_override.h"
#include "fixture.h"
#include "hw/drivers/ftdi-d3xx/d3xx_gpio.h"
#include "hw/drivers/ftdi-d3xx/ft245.h"
#include "hw/drivers/ftdi-d3xx/usb_group.h"
#include "kor_cpp/utils/contract.h"

namespace transport_test {
namespace {

namespace ov = orvel_virtual;

// The description these tests open with; the open cases show it must equal the bridge's
// description exactly, while the serial only needs to be a prefix.
constexpr const char* description = "ORVEL-CORE";

// Returns n bytes that count up from start and wrap at 256 because the element type is uint8_t,
// e.g. counting(3, 254) gives 254, 255, 0. A fresh counter source delivers counting(n) from 0, so
// tests compare dumps against it.
std::vector<uint8_t> counting(std::size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// One row of the parameterised open test: the serial and description passed to open, the status
// open must return, and which of the two bridges must end up open.
struct open_case {
    const char* name;
    std::string serial;
    std::string description;
    d3xx::err expected;
    int opened_bridge;  // index of the bridge that must be open, -1: none
};

// Lets googletest print a row by its name rather than as raw bytes.
void PrintTo(const open_case& c, std::ostream* os) { *os << c.name; }

class bridge_open : public ::testing::TestWithParam<open_case> {};

// The model_m instrument exposes two bridges. Each row checks the returned status, whether the
// ft245 holds a handle, and that exactly the expected virtual bridge (or none) is open; after
// close the bench must count no bridge handle left.
TEST_P(bridge_open, matches_by_serial_prefix_and_exact_description) {
    test_support::checked_bench bench;
    auto inst = bench->attach(ov::make_serial(ov::model_m, 1));  // bridges ...001 and ...002
    d3xx::ft245 bridge;
    EXPECT_EQ(bridge.open(GetParam().serial, GetParam().description), GetParam().expected);
    EXPECT_EQ(bridge.handle() != nullptr, GetParam().opened_bridge >= 0);
    // With opened_bridge at -1 no index matches, so every bridge must be closed.
    for (std::size_t g = 0; g < inst->bridge_count(); ++g)
        EXPECT_EQ(inst->bridge(g).is_open(), int(g) == GetParam().opened_bridge) << "bridge " << g;
    bridge.close();
    EXPECT_EQ(bench->resources().bridge_handles, 0u);
}

// "7391609000011" is one digit longer than any serial, so it cannot be their prefix and open
// reports 2. An empty serial is a prefix of every serial, so the first bridge is taken. The last
// two rows show the description is compared for equality, not by prefix. The lambda names each
// instance after its row.
INSTANTIATE_TEST_SUITE_P(bench, bridge_open,
                         ::testing::Values(open_case{"exact", "739160900002", description, 0, 1},
                                           open_case{"prefix_takes_the_first", "7391609", description, 0, 0},
                                           open_case{"empty_serial_takes_the_first", "", description, 0, 0},
                                           open_case{"longer_requested_serial", "7391609000011", description, 2, -1},
                                           open_case{"unknown_serial", "739160900003", description, 2, -1},
                                           open_case{"description_must_be_equal", "739160900001", "ORVEL-COR", 2, -1},
                                           open_case{"description_longer", "739160900001", "ORVEL-CORE2", 2, -1}),
                         [](const auto& p) { return std::string(p.param.name); });

// With nothing attached, open returns 2 and leaves the handle null, so is_open stays false.
TEST(d3xx_bridge, open_without_any_bridge_returns_device_not_found) {
    test_support::checked_bench bench;
    d3xx::ft245 bridge;
    EXPECT_EQ(bridge.open("739160900001", description), 2);
    EXPECT_EQ(bridge.handle(), nullptr);
    EXPECT_FALSE(bridge.is_open());
}

// The first open that succeeds must leave lib_version set to new_lib.
TEST(d3xx_bridge, first_successful_open_settles_the_new_library) {
    test_support::checked_bench bench;
    bench->attach(ov::make_serial(ov::model_s, 1));
    d3xx::ft245 bridge;
    ASSERT_EQ(bridge.open("739160900001", description), 0);
    EXPECT_EQ(d3xx::core::lib_version.load(), d3xx::core::new_lib);
    EXPECT_TRUE(bridge.is_open());
}

// model_l exposes three bridges, so the prefix "7391609" finds all three in order. A full serial
// finds one, and a serial one digit longer finds none.
TEST(d3xx_bridge, list_devices_filters_by_serial_prefix) {
    test_support::checked_bench bench;
    bench->attach(ov::make_serial(ov::model_l, 1));
    const auto all = d3xx::ft245::list_devices("7391609", true);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2], (hw::descriptor{"739160900003", description}));
    EXPECT_EQ(d3xx::ft245::list_devices("739160900002", false).size(), 1u);
    EXPECT_TRUE(d3xx::ft245::list_devices("7391609000021", false).empty());
}

// buf and written are preset to non-empty values to show that a closed bridge clears them rather
// than leaving stale data. Every operation returns status 3, and the final close on a never-opened
// bridge must not fail.
TEST(d3xx_bridge, operations_on_a_closed_bridge_fail_cleanly) {
    test_support::checked_bench bench;
    d3xx::ft245 bridge;
    d3xx::read_buffer buf{1, 2, 3};
    uint64_t written = 99;
    EXPECT_EQ(bridge.read(buf, 10, 100), 3);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(bridge.write(std::vector<uint8_t>{1}, written, 100), 3);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(bridge.flush_rx(), 3);
    EXPECT_EQ(bridge.read_config(), 3);
    bridge.close();
}

// One attached single-group instrument with its bridge open in a group->
struct open_group {
    // Opens the only bridge of a model_s instrument in a group whose two buffers reserve 1 << 16
    // bytes each, as the swap test checks.
    open_group() : inst(bench->attach(ov::make_serial(ov::model_s, 1))), group(1 << 16) {
        EXPECT_EQ(group->bridge().open("739160900001", description), 0);
    }
    // The bench-side view of the bridge the group opened, used to set sources and faults and to
    // read counters.
    ov::bridge& vbridge() { return inst->bridge(0); }

    // bench is declared first so it is constructed before inst, whose initializer calls
    // bench->attach. Members are constructed in declaration order, not in initializer order, and
    // destroyed in reverse, so group closes its bridge before inst and the bench go away.
    test_support::checked_bench bench;
    ov::instrument_ptr inst;
    heap<d3xx::usb_group_t> group;
};

// Only changes reach the library. The first 1500 sets the time-out, the next two 1500s are
// skipped, 200 sets it, the second 200 is skipped, and the last 1500 sets it again: three sets
// over six reads.
TEST(d3xx_bridge, pipe_timeout_is_set_only_when_it_changes) {
    open_group g;
    g.vbridge().set_source(ov::counter_source());
    d3xx::read_buffer buf;
    const uint32_t timeouts[] = {1500, 1500, 1500, 200, 200, 1500};
    for (uint32_t t : timeouts) ASSERT_EQ(g.group->bridge().read(buf, 64, uint16_t(t)), 0);
    EXPECT_EQ(g.vbridge().counters().set_pipe_timeouts, 3u);
    EXPECT_EQ(g.vbridge().pipe_timeout(0x82), 1500u);
    EXPECT_EQ(g.vbridge().counters().reads, 6u);
}

// With at most 100 bytes per read, a 1000-byte dump ends short but still returns 0, and the write
// buffer holds just the 100 bytes that came.
TEST(d3xx_bridge, short_read_leaves_the_write_buffer_holding_what_arrived) {
    open_group g;
    g.vbridge().set_source(ov::counter_source());
    g.vbridge().set_faults([] {
        ov::bridge_faults f;
        f.max_read_chunk = 100;
        return f;
    }());
    EXPECT_EQ(g.group->dump_to_buffer(1000, 1500), 0);
    EXPECT_EQ(g.group->get_write_buffer(), counting(100));
    EXPECT_EQ(g.vbridge().counters().short_reads, 1u);
}

TEST(d3xx_bridge, a_read_keeps_the_bytes_that_did_arrive_whether_it_ends_short_or_times_out) {
    open_group g;
    // Ten bytes, then exactly one USB packet and nothing after it.
    g.vbridge().set_source(ov::bytes_source(counting(10 + ov::bridge_packet_size, 7)));
    // Leaves bytes 7..16 in the write buffer, so the next dump must replace them rather than
    // append to them.
    ASSERT_EQ(g.group->dump_to_buffer(10, 100), 0);  // an older content, to be replaced
    // On a packet boundary the transfer waits for more until its time-out.
    EXPECT_EQ(g.group->dump_to_buffer(4 * ov::bridge_packet_size, 100), FT_TIMEOUT);
    // The packet starts at 17 because the first ten bytes (7..16) were taken by the earlier dump.
    // On a time-out the buffer keeps only this transfer's packet, and the library transfer is
    // aborted at least once.
    EXPECT_EQ(g.group->get_write_buffer(), counting(ov::bridge_packet_size, 17));
    EXPECT_GE(g.vbridge().counters().aborts, 1u);
    // Inside a packet a pause ends the transfer with what came: short, with success.
    g.vbridge().set_source(ov::bytes_source(counting(40, 3)));
    EXPECT_EQ(g.group->dump_to_buffer(1000, 100), 0);
    EXPECT_EQ(g.group->get_write_buffer(), counting(40, 3));

    // One read is made to time out. The dump reports FT_TIMEOUT with an empty write buffer, and
    // the following dump gets the full 1000 counter bytes, so the failed read leaves nothing
    // behind.
    g.vbridge().set_faults([] {
        ov::bridge_faults f;
        f.timeout_reads = 1;
        return f;
    }());
    g.vbridge().set_source(ov::counter_source());
    EXPECT_EQ(g.group->dump_to_buffer(1000, 100), FT_TIMEOUT);
    EXPECT_TRUE(g.group->get_write_buffer().empty());
    EXPECT_EQ(g.group->dump_to_buffer(1000, 100), 0);  // the next read starts clean
    EXPECT_EQ(g.group->get_write_buffer().size(), 1000u);
}

// The group keeps a write buffer that dumps fill and a read buffer that swap_buffers hands out.
// Swapping exchanges the two rather than copying, so the previous read content reappears on the
// write side until it is cleared.
TEST(d3xx_bridge, swap_hands_the_last_dump_to_the_reader) {
    open_group g;
    g.vbridge().set_source(ov::counter_source());
    const uint64_t capacity = g.group->capacity();
    EXPECT_EQ(capacity, uint64_t(1) << 16);

    ASSERT_EQ(g.group->dump_to_buffer(300, 1000), 0);
    EXPECT_TRUE(g.group->get_read_buffer().empty());
    g.group->swap_buffers();
    EXPECT_EQ(g.group->get_read_buffer(), counting(300));
    EXPECT_TRUE(g.group->get_write_buffer().empty());
    const auto seen = g.group->with_read_buffer(
        [](std::span<const uint8_t> view) { return std::vector<uint8_t>(view.begin(), view.end()); });
    EXPECT_EQ(seen, counting(300));

    ASSERT_EQ(g.group->dump_to_buffer(20, 1000), 0);
    g.group->swap_buffers();
    // The counter source carries on across dumps, so these 20 bytes start at stream byte 300, i.e.
    // 300 % 256 = 44.
    EXPECT_EQ(g.group->get_read_buffer(), counting(20, uint8_t(300 % 256)));
    EXPECT_EQ(g.group->get_write_buffer(), counting(300));
    g.group->clear_write_buffer();
    EXPECT_TRUE(g.group->get_write_buffer().empty());
    // Reads and swaps keep the reserved capacity of both buffers.
    EXPECT_EQ(g.group->capacity(), capacity);
    g.group->swap_buffers();
    EXPECT_EQ(g.group->capacity(), capacity);
}

// A whole write reaches the virtual bridge as one transfer followed by one flush. When the library
// reports an I/O error, written is reset to 0 and the transfer is aborted once.
TEST(d3xx_bridge, write_records_the_bytes_and_flushes) {
    open_group g;
    const auto data = counting(4096, 3);
    uint64_t written = 0;
    EXPECT_EQ(g.group->write(data, written, 1000), 0);
    EXPECT_EQ(written, data.size());
    const auto writes = g.vbridge().writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], data);
    EXPECT_EQ(g.vbridge().counters().flushes, 1u);

    g.vbridge().set_faults([] {
        ov::bridge_faults f;
        f.fail_status = FT_IO_ERROR;
        return f;
    }());
    EXPECT_EQ(g.group->bridge().write(data, written, 1000), FT_IO_ERROR);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(g.vbridge().counters().aborts, 1u);
}

// The FIFO takes only 1024 of the 4096 bytes before the 200 ms time-out. The write reports
// FT_TIMEOUT with written at 1024, aborts the transfer and skips the flush.
TEST(d3xx_bridge, write_that_the_fifo_cuts_short_fails_with_the_bytes_taken) {
    open_group g;
    g.vbridge().set_faults([] {
        ov::bridge_faults f;
        f.max_write_chunk = 1024;
        return f;
    }());
    const auto data = counting(4096);
    uint64_t written = 0;
    EXPECT_EQ(g.group->write(data, written, 200), FT_TIMEOUT);
    EXPECT_EQ(written, 1024u);
    EXPECT_EQ(g.vbridge().counters().short_writes, 1u);
    EXPECT_GE(g.vbridge().counters().aborts, 1u);
    EXPECT_EQ(g.vbridge().counters().flushes, 0u);  // nothing reported as done
}

// A library write that returns success with part of the bytes.
FT_WritePipe_t real_write_pipe = nullptr;
// Forwards to the entry point the override displaced, but caps each call at 1000 bytes, so the
// library reports success with a partial count.
FT_STATUS write_at_most_1000(FT_HANDLE h, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                             uint32_t timeout_ms) {
    return real_write_pipe(h, pipe, buffer, std::min<uint32_t>(length, 1000), transferred, timeout_ms);
}

// The group must loop on a short success: 2500 bytes go out as 1000, 1000 and 500, three transfers
// that together equal the data.
TEST(d3xx_bridge, write_that_ends_short_with_success_goes_on_with_the_rest) {
    open_group g;
    // Declared after g, so the override is destroyed first and restores the real entry point in
    // both library instances before the group closes its bridge.
    const d3xx_override<FT_WritePipe_t> short_writes(&d3xx::core::FT_WritePipe, write_at_most_1000, real_write_pipe);
    const auto data = counting(2500, 9);
    uint64_t written = 0;
    EXPECT_EQ(g.group->write(data, written, 1000), 0);
    EXPECT_EQ(written, data.size());
    std::vector<uint8_t> arrived;
    for (const auto& w : g.vbridge().writes()) arrived.insert(arrived.end(), w.begin(), w.end());
    EXPECT_EQ(arrived, data);
    EXPECT_EQ(g.vbridge().writes().size(), 3u);
}

// With no source the read runs until its 300 ms time-out. eventually waits until the bench has
// seen the read start. close must then wait for it, so the read ends with FT_TIMEOUT and the bench
// records no handle closed while a call was in flight.
TEST(d3xx_bridge, close_waits_for_a_call_in_flight) {
    open_group g;  // no source: a read waits out its time-out
    d3xx::read_buffer buf;
    auto read = std::async(std::launch::async, [&] { return g.group->bridge().read(buf, 64, 300); });
    ASSERT_TRUE(eventually([&] { return g.vbridge().counters().reads == 1; }));
    g.group->bridge().close();
    EXPECT_EQ(read.get(), FT_TIMEOUT);  // ended on its own, not by a handle closed under it
    EXPECT_EQ(g.bench->misuse().closed_in_flight, 0u);
    EXPECT_FALSE(g.vbridge().is_open());
}

// After an unplug, a dump fails with FT_IO_ERROR, keeps no bytes and leaves the bridge reporting
// closed. A later explicit close must still succeed and leave no handle counted.
TEST(d3xx_bridge, unplugged_bridge_fails_reads_and_the_group_still_closes) {
    open_group g;
    g.vbridge().set_source(ov::counter_source());
    g.inst->unplug();
    EXPECT_EQ(g.group->dump_to_buffer(100, 100), FT_IO_ERROR);
    EXPECT_TRUE(g.group->get_write_buffer().empty());
    EXPECT_FALSE(g.group->bridge().is_open());
    g.group->bridge().close();
    EXPECT_EQ(g.bench->resources().bridge_handles, 0u);
}

// The inner scope ends the group's life, and its destructor alone must close the virtual bridge
// and release the handle.
TEST(d3xx_bridge, group_destruction_closes_its_bridge) {
    test_support::checked_bench bench;
    auto inst = bench->attach(ov::make_serial(ov::model_s, 1));
    {
        heap<d3xx::usb_group_t> group(1024);
        ASSERT_EQ(group->bridge().open("739160900001", description), 0);
        EXPECT_TRUE(inst->bridge(0).is_open());
    }
    EXPECT_FALSE(inst->bridge(0).is_open());
    EXPECT_EQ(bench->resources().bridge_handles, 0u);
}

// Opening an already open bridge again returns 0 and keeps the bench's handle count at one.
TEST(d3xx_bridge, reopening_a_bridge_does_not_leak_its_handle) {
    open_group g;
    EXPECT_EQ(g.group->bridge().open("739160900001", description), 0);
    EXPECT_EQ(g.bench->resources().bridge_handles, 1u);
}

// pin1 as output sets bit 1 in enable, direction and the output level. pin0 as input sets bit 0 in
// enable only, so enable is 3 and direction is 2, both in handle_manager's copy and on the bridge.
// After set_dir_input(2), the low two pull bits read 2.
TEST(d3xx_gpio, pins_follow_the_direction_and_level_written) {
    open_group g;
    d3xx::handle_manager pins(g.group->bridge());
    d3xx::gpio pin0(pins, 0);
    d3xx::gpio pin1(pins, 1);
    EXPECT_EQ(pin1.set_dir_output(true), 0);
    EXPECT_EQ(pin0.set_dir_input(2), 0);
    EXPECT_EQ(pins.enable, 3u);
    EXPECT_EQ(pins.direction, 2u);
    const auto state = g.vbridge().gpio();
    EXPECT_EQ(state.enable, 3u);
    EXPECT_EQ(state.direction, 2u);
    EXPECT_EQ(state.output & 2u, 2u);
    EXPECT_EQ(state.pull & 3u, 2u);

    // Bit 0 of the bench's input mask is what pin0.read reports.
    g.vbridge().set_gpio_inputs(1);
    EXPECT_TRUE(pin0.read());
    g.vbridge().set_gpio_inputs(0);
    EXPECT_FALSE(pin0.read());
    EXPECT_EQ(pin1.write(false), 0);
    EXPECT_EQ(g.vbridge().gpio().output & 2u, 0u);

    // Only pins 0 and 1 exist here; constructing pin 2 breaks a contract and throws.
    EXPECT_THROW(d3xx::gpio(pins, 2), kor::contract_violation);
}

}  // namespace
}  // namespace transport_test
