// The virtual instrument's streams through the parsers and the capture groups
// into the stores: every channel holds exactly what its generator produced
// inside the captured window, for 1, 2 and 3 groups with start skew.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "capture_groups_fixture.h"
#include "engine/engine.h"
#include "hw/orvel/internal/buffer_parser.h"

namespace {

namespace e = orvel_virtual::engine;
using namespace stream_test;

struct scenario {
    unsigned groups;
    std::vector<e::sample_t> skew;
    e::sample_t trigger;  // global sample
    int64_t pre, post;
    uint64_t seed;
};

e::scene make_scene(const scenario& sc) {
    e::scene s;
    s.groups = sc.groups;
    s.skew = sc.skew;
    for (unsigned c = 0; c < 18 * sc.groups; ++c)
        s.channels.push_back(e::random_edges(sc.seed * 1000 + c, 1, 20 + 13 * (c % 18)));
    // A few quiet and structured lines among the random ones.
    s.channels[3] = e::constant(true);
    s.channels[4] = e::clock(50, 20, 7);
    s.channels[5] = e::uart({.text = "capture", .samples_per_bit = 9.5, .start = 100, .pause_bits = 30});
    s.marker = e::random_edges(sc.seed * 1000 + 999, 100, 4000);
    return s;
}

history expected_history(const e::signal& sig, e::sample_t start, int64_t length) {
    history h;
    h.initial = sig.level_at(start);
    for (const auto& edge : sig.edges(start + 1, start + static_cast<e::sample_t>(length)))
        h.changes.push_back({static_cast<int64_t>(edge.sample - start), edge.level});
    h.length = length;
    return h;
}

class CaptureGroupsEndToEnd : public ::testing::TestWithParam<scenario> {};

TEST_P(CaptureGroupsEndToEnd, StoresHoldTheGeneratedTransitions) {
    const scenario sc = GetParam();
    const e::scene s = make_scene(sc);
    capture_bench b(18 * sc.groups, 200000);
    b.capture.reset(sc.pre, 1e-8, sc.post);

    auto streams = e::make_streams(s, sc.trigger);
    std::vector<std::thread> readers;
    for (unsigned g = 0; g < sc.groups; ++g) {
        auto& stream = streams[g];
        stream.set_end(sc.trigger - stream.start() + static_cast<e::sample_t>(sc.pre + sc.post) + 500);
        // Each group is read and parsed on its own thread, in buffers of
        // random sizes, as the bridges deliver them.
        readers.emplace_back([&stream, &b, g, seed = sc.seed] {
            orvel::buffer_parser parser(static_cast<uint8_t>(g),
                                        [&b](orvel::stream_record& r, uint8_t group) { b.capture.append(r, group); });
            std::mt19937 rng(static_cast<uint32_t>(seed + g));
            while (!stream.ended()) parser.parse(stream.read(1 + rng() % 20000));
        });
    }
    for (auto& t : readers) t.join();
    b.capture.flush();

    ASSERT_EQ(b.trigger_calls().size(), 1u);
    const int64_t global = b.trigger_calls().front();
    // The history reaches just under the pre-trigger depth, unless a group
    // started too late to have that much.
    const auto latest_start = static_cast<int64_t>(*std::max_element(sc.skew.begin(), sc.skew.end()));
    const int64_t reachable = std::min<int64_t>(sc.pre, static_cast<int64_t>(sc.trigger) - latest_start);
    EXPECT_LE(global, reachable);
    EXPECT_GT(global, reachable - 50);
    const e::sample_t start = sc.trigger - static_cast<e::sample_t>(global);  // global sample of capture sample 0
    const int64_t limit = sc.pre + sc.post;
    for (unsigned c = 0; c < 18 * sc.groups; ++c)
        ASSERT_EQ(read_history(b.manager, c), expected_history(s.channel(c), start, limit)) << "channel " << c;

    // The marker track follows group 0's marker bit over the same window.
    const history marker = expected_history(s.marker, start, limit);
    std::vector<trs::marker> expected_markers;
    if (marker.initial) expected_markers.push_back({0, 1});
    for (const auto& [at, level] : marker.changes) expected_markers.push_back({at, level});
    EXPECT_EQ(b.manager.markers(), expected_markers);
    EXPECT_GE(b.capture.captured_post_trig_depth(), sc.post);
}

INSTANTIATE_TEST_SUITE_P(Groups, CaptureGroupsEndToEnd,
                         ::testing::Values(scenario{1, {0}, 50000, 20000, 30000, 1},
                                           scenario{2, {0, 37}, 40001, 10000, 25000, 2},
                                           scenario{3, {11, 0, 250}, 30007, 5000, 20000, 3},
                                           // group 1 starts 3000 samples before the trigger: the
                                           // other two drop about 2000 samples of their history
                                           scenario{3, {0, 3004, 100}, 6004, 5000, 15000, 4}),
                         [](const ::testing::TestParamInfo<scenario>& p) {
                             return std::to_string(p.param.groups) + "_groups_" + std::to_string(p.index);
                         });

}  // namespace
