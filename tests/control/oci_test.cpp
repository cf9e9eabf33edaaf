// The output engine: the loading vector, the settings callables, program
// loads through the bridges of the virtual instrument and the render into
// the transition stores.
#include <gtest/gtest.h>

#include <future>

#include "features/trs/manager.h"
#include "fixture.h"
#include "hw/exception.h"
#include "hw/orvel/internal/oci_configurator.h"
#include "hw/orvel/internal/oci_loader.h"

namespace {

using namespace control_test;

// Builds a pattern step. Channel ch sets bit ch % 32 of levels[ch / 32], so channel 19 sets bit 19
// of word 0 and channel 40 would set bit 8 of word 1.
oci::word pattern(uint64_t ticks, std::initializer_list<unsigned> high, uint8_t loop_level = oci::word::no_loop) {
    oci::word w;
    w.kind = oci::word::pattern;
    w.ticks = ticks;
    w.loop_level = loop_level;
    for (unsigned ch : high) w.levels[ch / 32] |= uint32_t(1) << (ch % 32);
    return w;
}

// Closes the innermost open loop. The render tests show that the count is the number of extra
// passes, and that 0 repeats without end.
oci::word loop_end(uint64_t count) {
    oci::word w;
    w.kind = oci::word::loop_end;
    w.loop_count = count;
    return w;
}

oci::word program_end() {
    oci::word w;
    w.kind = oci::word::program_end;
    return w;
}

// ---- loading vector ----------------------------------------------------------

TEST(oci_loading_vector, one_pattern_step_gives_four_tagged_entries) {
    // Each 32-bit instruction is spread over four entries, one byte each, tagged with the word
    // index in the top half and the byte number in bits 14 and 15. Here the bytes are 05, 08, 00
    // and 30, giving 0x30000805: 5 ticks in the low bits plus bit 11 for channel 19. Channel 19 is
    // channel 1 of natural group 1, with 18 channels per group.
    std::vector<oci::word> words{pattern(5, {19})};
    EXPECT_EQ(orvel::oci_loader_t::loading_vector(words, 1),
              (std::vector<uint32_t>{0x00000005, 0x00004008, 0x00008000, 0x0000C030}));
    // The same step seen from natural group 0 drives none of its channels.
    words = {pattern(5, {19})};
    EXPECT_EQ(orvel::oci_loader_t::loading_vector(words, 0)[1], 0x00004000u);
}

// Rebuilds instruction number word from its four entries, taking byte k from each entry's low 8
// bits and checking each entry's word index and byte-number tag.
uint32_t instruction(const std::vector<uint32_t>& v, std::size_t word) {
    uint32_t x = 0;
    for (unsigned k = 0; k < 4; ++k) {
        const uint32_t e = v[4 * word + k];
        EXPECT_EQ(e >> 16, word & 0xFFFF);
        EXPECT_EQ((e >> 14) & 3, k);
        x |= (e & 0xFF) << (8 * k);
    }
    return x;
}

TEST(oci_loading_vector, loops_are_numbered_by_nesting_depth) {
    oci::word long_step = pattern(0x3FF, {0, 17});  // ticks keep their low 9 bits
    long_step.long_ticks = true;
    // Level 2 opens the outer loop and level 0 a nested one; the loader renumbers them by depth to
    // 0 and 1. Word 4 closes the inner loop, word 6 the outer one, and the last word has kind 3.
    std::vector<oci::word> words{pattern(1, {}, 2), long_step,   pattern(2, {}, 0), loop_end(0x1ABCDEF0), loop_end(3),
                                 pattern(3, {}, 1), loop_end(1), program_end(),     oci::word{.kind = 3}};
    const auto v = orvel::oci_loader_t::loading_vector(words, 0);
    ASSERT_EQ(v.size(), 4 * words.size());
    EXPECT_EQ(instruction(v, 0), 0x00000001u);  // level 0 opens
    // Channel 0 lands on bit 10 and channel 17 on bit 27, so channel c of the group uses bit 10 +
    // c. Bit 9 is set for long_ticks.
    EXPECT_EQ(instruction(v, 1), 0x30000000u | 0x1FF | 1u << 9 | 1u << 10 | 1u << 27);
    EXPECT_EQ(instruction(v, 2), 0x10000002u);               // nested: level 1
    EXPECT_EQ(instruction(v, 3), 0x70000000u | 0x0ABCDEF0);  // loop end: 28-bit count
    EXPECT_EQ(instruction(v, 5), 0x00000003u);               // both closed: level 0 again
    EXPECT_EQ(instruction(v, 7), 0xB0000000u);               // end of program
    EXPECT_EQ(instruction(v, 8), 0xF0000000u);               // no operation
    EXPECT_EQ(words[0].loop_level, 0);                       // renumbered in place
}

TEST(oci_loading_vector, refuses_what_the_engine_cannot_express) {
    // Four loop openings with no loop end between them are refused, and so are group index 4 and
    // word kind 4.
    std::vector<oci::word> fourth{pattern(1, {}, 0), pattern(1, {}, 0), pattern(1, {}, 0), pattern(1, {}, 0)};
    EXPECT_EQ(code_of([&] { orvel::oci_loader_t::loading_vector(fourth, 0); }), hw::invalid_argument);
    std::vector<oci::word> ok{pattern(1, {})};
    EXPECT_EQ(code_of([&] { orvel::oci_loader_t::loading_vector(ok, 4); }), hw::invalid_argument);
    std::vector<oci::word> bad_kind{oci::word{.kind = 4}};
    EXPECT_EQ(code_of([&] { orvel::oci_loader_t::loading_vector(bad_kind, 0); }), hw::invalid_argument);
}

// ---- configurator ------------------------------------------------------------

struct output_device : device {
    // Members are built in declaration order, so the configuration, the semaphore, the manager and
    // the output loader exist before the configurator takes them. cb refers to callables held by
    // cfg.
    explicit output_device(hw::model_t model = hw::model_t::ORVEL_M)
        : device(model),
          device_config(orvel::make_default_config(caps.groups_count)),
          manager(caps.channels, data_changed),
          oci_loader(*comm, caps),
          cfg(caps, device_config, *loader, oci_loader, *getter, manager, 1000),
          cb(cfg.get_callbacks()) {}

    // The callbacks write into this record, so the tests read settings back from it.
    orvel::config device_config;
    kor::semaphore data_changed{0, 1};
    trs::manager manager;
    orvel::oci_loader_t oci_loader;
    orvel::oci_configurator cfg;
    const oci::callbacks& cb;
};

// Accepted voltages run from 1800 to 3300 mV, and a refused value changes no half. With 9 channels
// per half, channel 20 is half 0 of natural group 1 and channel 9 is half 1 of natural group 0.
TEST(oci_configurator, supply_voltage_of_a_channels_half) {
    output_device dev;
    EXPECT_FALSE(dev.cb.set_vcc_gen(20, 1799));
    EXPECT_FALSE(dev.cb.set_vcc_gen(20, 3301));
    for (const auto& g : dev.device_config.groups)
        for (const auto& h : g.halves) EXPECT_EQ(h.vcc_gen_mv, 3300);
    EXPECT_TRUE(dev.cb.set_vcc_gen(20, 1800));
    EXPECT_EQ(dev.device_config.natural_group(1).halves[0].vcc_gen_mv, 1800);
    EXPECT_TRUE(dev.cb.set_vcc_gen(20, 3300));
    EXPECT_EQ(dev.device_config.natural_group(1).halves[0].vcc_gen_mv, 3300);
    EXPECT_TRUE(dev.cb.set_vcc_gen(9, 2500));
    EXPECT_EQ(dev.device_config.natural_group(0).halves[1].vcc_gen_mv, 2500);
}

TEST(oci_configurator, pin_modes_follow_the_output_mode_table) {
    output_device dev;
    struct row {
        oci::io_t mode;
        bool accepted;
        uint8_t io_type, io_pull;
    };
    // The last two rows expect a refused mode to leave the pin with type 0 and pull 0. Starting
    // each row from open drain (type 2, pull 1) makes that change visible.
    const row rows[] = {{oci::io_t::push_pull, true, 1, 0},
                        {oci::io_t::open_drain, true, 2, 1},
                        {oci::io_t::input, true, 0, 0},
                        {oci::io_t::unsupported, false, 0, 0},
                        {oci::io_t(7), false, 0, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.mode));
        ASSERT_TRUE(dev.cb.set_io_type(22, oci::io_t::open_drain));  // start from a driving pin
        EXPECT_EQ(dev.cb.set_io_type(22, r.mode), r.accepted);
        // Channel 22 is pin 4 of half 0 of natural group 1.
        const auto& half = dev.device_config.natural_group(1).halves[0];
        EXPECT_EQ(half.io_type[4], r.io_type);
        EXPECT_EQ(half.io_pull[4], r.io_pull);
    }
}

TEST(oci_configurator, clocks_and_pin_outputs) {
    output_device dev;
    // Clock 3 is the second clock of configured group 1, so clocks go two per group. Pin masks are
    // per natural group and by pin within a half, so channels 20 and 29 share bit 2, and clearing
    // 29 clears it for 20 as well.
    dev.cb.set_clk_out_enable(3, true);
    dev.cb.set_clk_out_freq(3, 10000000);
    EXPECT_EQ(dev.device_config.groups[1].oci.oci_clk_out_enable[1], 1);
    EXPECT_EQ(dev.device_config.groups[1].oci.oci_clk_out_freq[1], 10000000u);
    dev.cb.set_pin_output(20, true);
    dev.cb.set_pin_output(29, true);  // pin 2 of the other half: the same bit
    dev.cb.set_pin_output(3, true);
    EXPECT_EQ(dev.device_config.natural_group(1).oci.oci_pin_mask, 0b100u);
    EXPECT_EQ(dev.device_config.natural_group(0).oci.oci_pin_mask, 0b1000u);
    dev.cb.set_pin_output(29, false);
    EXPECT_EQ(dev.device_config.natural_group(1).oci.oci_pin_mask, 0u);
    EXPECT_EQ(dev.cb.base_clock(), 125000000u);
    EXPECT_FALSE(dev.cb.reserved_6);
    EXPECT_FALSE(dev.cb.reserved_7);
}

TEST(oci_configurator, out_of_range_clocks_and_channels_are_refused) {
    output_device dev;  // 2 groups, 36 channels
    // This model has clocks 0 to 3 and channels 0 to 35. Larger values throw invalid_argument
    // instead of returning false.
    EXPECT_EQ(code_of([&] { dev.cb.set_clk_out_enable(4, true); }), hw::invalid_argument);
    EXPECT_EQ(code_of([&] { dev.cb.set_clk_out_freq(100, 1); }), hw::invalid_argument);
    EXPECT_EQ(code_of([&] { dev.cb.set_pin_output(36, true); }), hw::invalid_argument);
    EXPECT_EQ(code_of([&] { dev.cb.set_io_type(72, oci::io_t::input); }), hw::invalid_argument);
    EXPECT_EQ(code_of([&] { dev.cb.set_vcc_gen(1000, 2000); }), hw::invalid_argument);
}

// ---- program load ------------------------------------------------------------

TEST(oci_configurator, a_program_load_runs_the_whole_sequence) {
    output_device dev;
    // create_usb3 opens the bridges and returns 0 on success; a load without it fails, as a later
    // test shows.
    ASSERT_EQ(dev.comm->create_usb3(dev.caps.groups_count), 0);
    const std::vector<oci::word> program{pattern(5, {19}), pattern(7, {0}), program_end()};
    EXPECT_TRUE(dev.cb.load_program(program));

    // The load sends a start of 0 and ready bits of 0, then a start of 1 with a ready bit for each
    // of the two groups. oci_loading ends cleared both on the instrument and in the host copy.
    EXPECT_EQ(dev.fw.output_starts(), (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(dev.fw.ready_bits_sent(), (std::vector<uint8_t>{0b00, 0b11}));
    const auto out = dev.fw.output_settings();
    ASSERT_TRUE(out);
    for (const auto& g : *out) EXPECT_EQ(g.output.oci_loading, 0);
    for (const auto& g : dev.device_config.groups) EXPECT_EQ(g.oci.oci_loading, 0);
    // Bridge 0 carries natural group 1 (channel 19), bridge 1 natural group 0 (channel 0).
    EXPECT_EQ(dev.fw.output_program(0), (std::vector<uint32_t>{0x30000805, 0x30000007, 0x80000000 | 0x30000000}));
    // Natural group 0 has no channel in the first step (0x30000005) and channel 0 at bit 10 in the
    // second (0x30000407). Bridge 0 shows channel 19 at bit 11 in its first word.
    EXPECT_EQ(dev.fw.output_program(1), (std::vector<uint32_t>{0x30000005, 0x30000407, 0xB0000000}));
    EXPECT_TRUE(dev.cb.wait_ready(5000));
}

TEST(oci_loader, a_bridge_is_not_closed_under_a_running_program_write) {
    output_device dev(hw::model_t::ORVEL_S);
    ASSERT_EQ(dev.comm->create_usb3(1), 0);
    // The instrument takes its time over the write.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The sink holds the write until release is set; entered tells the test the write has begun.
    dev.inst->bridge(0).set_write_sink([&entered, released](std::span<const uint8_t>) {
        entered.set_value();
        released.wait();
    });
    auto load = std::async(std::launch::async, [&] { return dev.oci_loader.send_to_device({pattern(1, {})}); });
    ASSERT_EQ(entered.get_future().wait_for(guard), std::future_status::ready);

    // A close (the device closing after its 1 s wait) while the write is in
    // the library waits for it.
    auto clear = std::async(std::launch::async, [&] { dev.comm->clear_usb3(); });
    // The close must still be waiting after 200 ms with bridge 0 open. Only once the write is
    // released do the load and the close finish, and the bench records no close during a transfer.
    EXPECT_EQ(clear.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(dev.inst->bridge(0).is_open());
    release.set_value();
    EXPECT_TRUE(load.get());
    clear.get();
    EXPECT_FALSE(dev.inst->bridge(0).is_open());
    EXPECT_EQ(dev.bench->misuse().closed_in_flight, 0u);
}

// Bridge faults that make a program write fail, and the error each gives.
struct write_fault_case {
    const char* name;
    orvel_virtual::bridge_faults faults;
    const char* message;  // what the exception says
};

TEST(oci_loader, a_failed_or_short_bridge_write_fails_the_load_naming_the_bridge) {
    // The two-word program is two sets of four 4-byte entries, 32 bytes per bridge; with chunks
    // capped at 16, the write stops at 16 of 32.
    const std::vector<write_fault_case> cases{
        {"failed",
         {.fail_status = FT_IO_ERROR},
         "bridge 739160900002: output program write failed, 0 of 32 bytes written: D3XX status 4"},
        {"short", {.max_write_chunk = 16}, "bridge 739160900002: short write 16 of 32 bytes: D3XX status 19"},
        {"fifo_full",
         {.timeout_writes = 1},
         "bridge 739160900002: output program write failed, 0 of 32 bytes written: D3XX status 19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device per case keeps faults from carrying over. Only bridge 1 is faulted, and
        // bridge 0 has already received its program.
        output_device dev(hw::model_t::ORVEL_M);
        ASSERT_EQ(dev.comm->create_usb3(2), 0);
        dev.inst->bridge(1).set_faults(c.faults);
        const std::vector<oci::word> program{pattern(1, {}), program_end()};
        EXPECT_EQ(message_of<d3xx::exception>([&] { dev.oci_loader.send_to_device(program); }), c.message);
        // Bridge 0 got its program, bridge 1 not all of it.
        EXPECT_EQ(dev.fw.output_program(0).size(), 2u);
        EXPECT_TRUE(dev.inst->bridge(0).is_open());
    }
}

TEST(oci_configurator, a_program_above_the_engine_capacity_is_refused_after_entering_load_mode) {
    output_device dev(hw::model_t::ORVEL_S);
    ASSERT_EQ(dev.comm->create_usb3(1), 0);
    // 230001 steps is too many: the call returns false instead of throwing, and no bridge write is
    // made.
    EXPECT_FALSE(dev.cb.load_program(std::vector<oci::word>(230001, pattern(1, {}))));
    // Load mode was entered (a start of 0; on a loaded machine its
    // acknowledgement may come late and the command go twice), and nothing
    // else was started.
    const auto starts = dev.fw.output_starts();
    ASSERT_FALSE(starts.empty());
    for (uint8_t s : starts) EXPECT_EQ(s, 0);
    const auto ready_bits = dev.fw.ready_bits_sent();
    ASSERT_FALSE(ready_bits.empty());
    for (uint8_t b : ready_bits) EXPECT_EQ(b, 0);
    EXPECT_TRUE(dev.inst->bridge(0).writes().empty());
}

TEST(oci_configurator, a_program_the_engine_cannot_express_is_refused_before_anything_is_sent) {
    output_device dev(hw::model_t::ORVEL_S);
    ASSERT_EQ(dev.comm->create_usb3(1), 0);
    const std::vector<oci::word> four_levels{pattern(1, {}, 0), pattern(1, {}, 0), pattern(1, {}, 0),
                                             pattern(1, {}, 0)};
    // Unlike the capacity check, this check runs before load mode, so no output start is recorded.
    EXPECT_EQ(code_of([&] { dev.cb.load_program(four_levels); }), hw::invalid_argument);
    EXPECT_TRUE(dev.fw.output_starts().empty());
}

TEST(oci_configurator, a_load_without_bridges_fails_with_an_error) {
    output_device dev(hw::model_t::ORVEL_S);
    // With no create_usb3 call there is no bridge to write to.
    EXPECT_EQ(code_of([&] { dev.cb.load_program({pattern(1, {})}); }), hw::device_not_open);
}

TEST(oci_configurator, a_load_fails_with_12_when_the_engines_never_enter_load_mode) {
    output_device dev(hw::model_t::ORVEL_S);
    ASSERT_EQ(dev.comm->create_usb3(1), 0);
    // The engine reports ready while it should be loading.
    dev.inst->on(13, [](orvel_virtual::instrument& self, const orvel_virtual::frame&) {
        self.send_frame(13, std::span<const uint8_t>());
        self.send_frame(71, {1});
    });
    dev.inst->send_frame(71, {1});
    ASSERT_TRUE(dev.getter->wait_oci_ready(true, 5000));
    EXPECT_EQ(code_of([&] { dev.cb.load_program({pattern(1, {})}); }), hw::not_responding);
    EXPECT_TRUE(dev.inst->bridge(0).writes().empty());
}

// ---- render ------------------------------------------------------------------

// The level of the channel at each sample where it changes (the last record
// at a sample wins).
std::vector<std::pair<int64_t, uint8_t>> transitions(trs::manager& m, std::size_t ch) {
    // Walks the iterator and stops at a level above 1 or at the record marked last. A record at
    // the sample of the previous one replaces it, and a record that keeps the level is dropped:
    // (0,0),(0,1),(3,1) yields (0,1).
    std::vector<std::pair<int64_t, uint8_t>> out;
    auto it = m.create_iterator(ch);
    it.restart(0, 10.0, 0);
    for (;;) {
        const trs::transition t = it.next();
        if (t.level > 1) break;
        if (!out.empty() && out.back().first == t.sample) out.pop_back();
        if (out.empty() || out.back().second != t.level) out.emplace_back(t.sample, t.level);
        if (t.last) break;
    }
    return out;
}

TEST(oci_render, an_output_clock_is_drawn_as_a_square_wave) {
    output_device dev(hw::model_t::ORVEL_S);
    // At 4 ns per sample, a 25 MHz clock has a 40 ns period, or 10 samples, so the level flips
    // every 5 samples, starting low. A rendered channel is marked uncaptured.
    ASSERT_TRUE(dev.cb.set_io_type(8, oci::io_t::push_pull));
    dev.cb.set_clk_out_enable(0, true);
    dev.cb.set_clk_out_freq(0, 25000000);
    EXPECT_TRUE(dev.cb.render_program({}, 30, 4e-9));
    EXPECT_EQ(transitions(dev.manager, 8),
              (std::vector<std::pair<int64_t, uint8_t>>{{0, 0}, {5, 1}, {10, 0}, {15, 1}, {20, 0}, {25, 1}}));
    EXPECT_TRUE(dev.manager.is_channel_uncaptured(8));
    EXPECT_EQ(dev.manager.available_samples_count(), 30);
}

TEST(oci_render, a_clock_is_drawn_on_the_pin_of_its_own_group) {
    output_device dev(hw::model_t::ORVEL_M);
    // Clock 0 belongs to the first configured group: natural group 1, pin 8 = channel 26.
    ASSERT_TRUE(dev.cb.set_io_type(26, oci::io_t::push_pull));
    // At 50 MHz the period is 5 samples, so edges fall at 2.5, 5 and 7.5; the expected 2, 5 and 7
    // show fractional positions taken down. Channel 8 stays low because clock 0 is not in its
    // group.
    ASSERT_TRUE(dev.cb.set_io_type(8, oci::io_t::push_pull));
    dev.cb.set_clk_out_enable(0, true);
    dev.cb.set_clk_out_freq(0, 50000000);
    EXPECT_TRUE(dev.cb.render_program({}, 10, 4e-9));
    EXPECT_EQ(transitions(dev.manager, 26), (std::vector<std::pair<int64_t, uint8_t>>{{0, 0}, {2, 1}, {5, 0}, {7, 1}}));
    EXPECT_EQ(transitions(dev.manager, 8), (std::vector<std::pair<int64_t, uint8_t>>{{0, 0}}));
}

TEST(oci_render, a_looped_program_plays_its_body_count_plus_one_times) {
    output_device dev(hw::model_t::ORVEL_S);
    ASSERT_TRUE(dev.cb.set_io_type(0, oci::io_t::push_pull));
    // One engine tick per sample; channel 1 stays an input.
    const std::vector<oci::word> program{pattern(2, {0, 1}, 0), pattern(3, {}), loop_end(2), program_end()};
    EXPECT_TRUE(dev.cb.render_program(program, 100, 8e-9));
    // Each step's level shows from the sample where its ticks end: the rise is at 2 and the fall
    // at 5. The 5-sample body plays three times for a count of 2, ends low at 15, and the last
    // idle record sits at the window end, 100.
    EXPECT_EQ(transitions(dev.manager, 0),
              (std::vector<std::pair<int64_t, uint8_t>>{{0, 0}, {2, 1}, {5, 0}, {7, 1}, {10, 0}, {12, 1}, {15, 0}}));
    EXPECT_EQ(dev.manager.create_iterator(0).last_idle().sample, 100);
    EXPECT_EQ(transitions(dev.manager, 1), (std::vector<std::pair<int64_t, uint8_t>>{{0, 0}}));
}

TEST(oci_render, an_endless_loop_runs_to_the_end_of_the_window) {
    output_device dev(hw::model_t::ORVEL_S);
    ASSERT_TRUE(dev.cb.set_io_type(3, oci::io_t::push_pull));
    // A count of 0 repeats the 8-sample body until the 20-sample window is full, and the edge at
    // the window end is still recorded.
    const std::vector<oci::word> program{pattern(4, {3}, 1), pattern(4, {}), loop_end(0)};
    EXPECT_TRUE(dev.cb.render_program(program, 20, 8e-9));
    EXPECT_EQ(transitions(dev.manager, 3),
              (std::vector<std::pair<int64_t, uint8_t>>{{0, 0}, {4, 1}, {8, 0}, {12, 1}, {16, 0}, {20, 1}}));
}

TEST(oci_render, loops_that_take_no_time_end) {
    output_device dev(hw::model_t::ORVEL_S);
    ASSERT_TRUE(dev.cb.set_io_type(0, oci::io_t::push_pull));
    // At one sample per second the steps last no sample: neither loop may spin.
    const std::vector<oci::word> program{pattern(5, {0}, 0), loop_end(0), pattern(5, {}, 1), loop_end(0x0FFFFFFF)};
    // The render must return with neither loop spinning, the endless one or the one with the
    // largest 28-bit count, and must still fill all 10 samples.
    EXPECT_TRUE(dev.cb.render_program(program, 10, 1.0));
    EXPECT_EQ(dev.manager.available_samples_count(), 10);
}

TEST(oci_render, bad_input_is_refused) {
    output_device dev(hw::model_t::ORVEL_S);
    // A loop end with no open loop, a zero sample period and a negative window length each throw
    // invalid_argument.
    EXPECT_EQ(code_of([&] { dev.cb.render_program({loop_end(1)}, 10, 8e-9); }), hw::invalid_argument);
    EXPECT_EQ(code_of([&] { dev.cb.render_program({}, 10, 0.0); }), hw::invalid_argument);
    EXPECT_EQ(code_of([&] { dev.cb.render_program({}, -1, 8e-9); }), hw::invalid_argument);
}

}  // namespace
