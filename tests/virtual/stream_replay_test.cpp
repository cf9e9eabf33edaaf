// A group's stream kept once encoded and served again by copying (replay):
// the bytes, the samples they cover and the memory levels are those of the
// live encoder, in the sample memory call for call and through the bridges
// of a capture.
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture_host.h"
#include "engine/memory.h"
#include "engine/tape.h"

namespace capture_test {
namespace {

namespace e = orvel_virtual::engine;
using test_support::guard;

// Three groups that make every kind of packet: group 0 (channels 36-53)
// changes rarely (idle packets, counts of more than 16 bits), group 1 in
// almost every packet, group 2 in between; the marker changes on its own
// around the trigger (marker packets), which falls inside every stream
// (trigger-mask packet).
e::scene mixed_scene() {
    e::scene s;
    s.groups = 3;
    s.channels.resize(54);
    for (unsigned c = 0; c < 18; ++c) s.channels[c] = e::random_edges(100 + c, 20, 900);
    for (unsigned c = 18; c < 36; ++c) s.channels[c] = e::random_edges(200 + c, 1, 40);
    s.channels[36] = e::toggles(false, {40, 41, 997, 5000});
    s.channels[53] = e::clock(2'000'000, 1'000'000);
    s.marker = e::toggles(false, {300, 302, 999, 1004, 1010, 60'000});
    s.skew = {0, 3, 8};
    return s;
}
constexpr e::sample_t trigger_sample = 1001;

// One step of a host and an acquisition: a read of `bytes` (odd sizes split
// packets), or an acquisition of `bytes` more, or of `samples` more.
struct walk_step {
    bool serve = false;
    uint64_t bytes = 0;
    e::sample_t samples = e::never;
};

// Steps that read `total` bytes or more: reads of 1 to 5000 bytes, now and
// then one across an encoding chunk, and acquisitions ahead of the reads.
std::vector<walk_step> random_walk(uint32_t seed, uint64_t total) {
    std::mt19937 rng(seed);
    std::vector<walk_step> out;
    uint64_t reads = 0;
    while (reads < total) {
        const unsigned kind = rng() % 8;
        if (kind == 0) {
            out.push_back({false, 1 + rng() % 400'000, e::never});
        } else if (kind == 1) {
            out.push_back({false, uint64_t{1} << 20, 1 + rng() % 300'000});
        } else {
            const uint64_t n = kind == 2 ? 300'000 + rng() % 100'000 : 1 + rng() % 5000;
            out.push_back({true, n, e::never});
            reads += n;
        }
    }
    return out;
}

// Drives both memories through `steps`, checking after each that they agree.
void walk_both(e::group_memory& live, e::group_memory& kept, const std::vector<walk_step>& steps) {
    std::vector<uint8_t> a, b;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const walk_step& s = steps[i];
        if (s.serve) {
            a.resize(s.bytes);
            b.resize(s.bytes);
            // A read asks the acquisition for what it lacks, as a bridge read does.
            live.acquire(e::never, live.read() + s.bytes, s.bytes);
            kept.acquire(e::never, kept.read() + s.bytes, s.bytes);
            a.resize(live.serve(a));
            b.resize(kept.serve(b));
            ASSERT_EQ(a, b) << "step " << i;
        } else {
            const e::sample_t until_sample = s.samples == e::never ? e::never : live.acquired_sample() + s.samples;
            const uint64_t until_bytes = live.written() + s.bytes;
            ASSERT_EQ(live.acquire(until_sample, until_bytes, 1 << 20),
                      kept.acquire(until_sample, until_bytes, 1 << 20))
                << "step " << i;
        }
        ASSERT_EQ(live.written(), kept.written()) << "step " << i;
        ASSERT_EQ(live.read(), kept.read()) << "step " << i;
        ASSERT_EQ(live.level(), kept.level()) << "step " << i;
        ASSERT_EQ(live.acquired_sample(), kept.acquired_sample()) << "step " << i;
        ASSERT_EQ(live.read_sample(), kept.read_sample()) << "step " << i;
    }
}

// The first walk over a tape encodes it; a second walk, with other steps,
// copies what the first left and encodes past it.
TEST(stream_replay, memory_over_a_tape_matches_the_live_memory_call_for_call) {
    const e::scene s = mixed_scene();
    for (unsigned g = 0; g < 3; ++g) {
        SCOPED_TRACE("group " + std::to_string(g));
        const auto tape = std::make_shared<e::stream_tape>(s, g, trigger_sample);
        const uint64_t first = g == 1 ? 5'000'000 : 1'500'000;  // group 1's bytes pass a tape block
        {
            e::group_memory live(s, g, trigger_sample), kept(tape);
            walk_both(live, kept, random_walk(g + 1, first));
        }
        const uint64_t kept_bytes = tape->length();
        ASSERT_GE(kept_bytes, first);
        e::group_memory live(s, g, trigger_sample), kept(tape);
        walk_both(live, kept, random_walk(g + 11, kept_bytes + 1'000'000));
        EXPECT_GT(tape->length(), kept_bytes);
    }
}

// Through the bridges, read 1000 bytes at a time: a capture with replay off,
// the run that keeps the streams, a run that replays them (reading further
// than the keeping run did) and one with another window, which must not
// replay them, all deliver what the encoder makes for their run.
TEST(stream_replay, bridges_deliver_the_encoders_bytes_when_replaying) {
    host h(hw::model_t::ORVEL_L);
    ov::set_signals(*h.inst, "0=random:1,200,3000;1-17=random:10,1,60;18-35=random:30,1,90;36-53=random:60,5,400");
    h.open_bridges();
    constexpr std::size_t read_size = 1000;
    const auto replays = [&] {
        const auto log = h.inst->log();
        return std::count_if(log.begin(), log.end(),
                             [](const std::string& l) { return l.find("replays its kept stream") != l.npos; });
    };
    struct run_case {
        const char* name;
        bool replay;
        uint64_t pre;
        uint64_t reads;  // per group; a capture window is about 20 reads long
        long replays_after;
    };
    const std::vector<run_case> runs = {
        {"replay off", false, 2000, 90, 0},
        {"keeping", true, 2000, 40, 0},
        {"replaying, further than kept", true, 2000, 90, 3},
        {"another window", true, 3000, 60, 3},
    };
    for (const auto& c : runs) {
        SCOPED_TRACE(c.name);
        auto options = ov::get_capture_options(*h.inst);
        options.replay = c.replay;
        ov::set_capture_options(*h.inst, options);
        auto cfg = capture_config(h.groups(), c.pre, 6000);
        set_trigger(cfg, 0, rising, 0);
        h.arm(cfg);
        ASSERT_TRUE(ov::wait_triggered(*h.inst, guard));
        const auto truth = ov::last_run(*h.inst);
        ASSERT_TRUE(truth && truth->trigger);
        e::scene scene;
        scene.groups = 3;
        scene.channels = truth->signals.channels;
        scene.skew = truth->group_start;
        const sample_t t = *truth->trigger, ring = c.pre + ov::pre_trigger_margin;
        const std::vector<sample_t> skew{0, 3, 8};
        for (unsigned g = 0; g < 3; ++g) {
            SCOPED_TRACE("group " + std::to_string(g));
            // A stream kept for another window would start elsewhere.
            EXPECT_EQ(truth->group_start.at(g), std::max(skew[g], t > ring ? t - ring : 0));
            std::vector<uint8_t> got;
            for (uint64_t r = 0; r < c.reads; ++r) {
                const auto bytes = h.read(g, read_size);
                ASSERT_EQ(bytes.size(), read_size) << "read " << r;
                got.insert(got.end(), bytes.begin(), bytes.end());
            }
            e::group_stream encoder(scene, g);
            encoder.set_trigger(*truth->trigger);
            EXPECT_EQ(got, encoder.read(got.size()));
            parsed_group p(truth->group_start.at(g));
            p.feed(got);
            EXPECT_EQ(p.trigger, truth->trigger);
        }
        h.disarm();
        EXPECT_EQ(replays(), c.replays_after);
    }
}

}  // namespace
}  // namespace capture_test
