// The merge of channel records into instants of real changes.
#include <gtest/gtest.h>

#include <algorithm>

#include "edge_source.h"
#include "synthetic.h"

namespace {

using capture_file::change;
using capture_file::timeline;
using cli_test::edges;

// One instant of the merged timeline: the sample it happens at and, per changed channel, its slot
// and new level; defaulted equality lets EXPECT_EQ compare whole lists, order of changes included.
struct instant {
    uint64_t sample;
    std::vector<std::pair<uint32_t, uint8_t>> changes;
    bool operator==(const instant&) const = default;
};

// Drains the timeline by calling next until it returns false, copying each change's slot and level
// in the order next gives them, so expectations must list the slots of one instant in that order.
std::vector<instant> all(timeline& t) {
    std::vector<instant> out;
    uint64_t s;
    std::vector<change> ch;
    while (t.next(s, ch)) {
        instant i{s, {}};
        for (auto& c : ch) i.changes.push_back({c.slot, c.level});
        out.push_back(i);
    }
    return out;
}

// One single-channel case: the records fed to slot 0, the window [begin, end), the level expected
// at the window's start and the instants expected inside it.
struct single_case {
    const char* what;
    edges records;
    uint64_t begin, end;
    bool initial;
    std::vector<instant> expected;  // slot 0 only
};

class timeline_single : public ::testing::TestWithParam<single_case> {};

TEST_P(timeline_single, yields_real_changes_inside_the_window) {
    const auto& c = GetParam();
    // One channel whose source replays `records`; the window bounds go straight to the timeline.
    timeline t(cli_test::factory_of({c.records}), 1, c.begin, c.end);
    // The level slot 0 has at `begin`, before any instant is read.
    EXPECT_EQ(t.initial_levels()[0], c.initial);
    EXPECT_EQ(all(t), c.expected);
}

// Traced for "records sharing a sample": at 0 the records say false then true, so the level is
// true from the start; at 10 the last of false, true, false wins, a change to false; at 20 true
// again. In the window case, at 15 the channel holds true from sample 10, so 20 and 30 are changes
// and 40 is left out because `end` is exclusive.
INSTANTIATE_TEST_SUITE_P(
    cases, timeline_single,
    ::testing::Values(
        single_case{"empty channel reads low", {}, 0, 100, false, {}},
        // A store's first append writes the opposite level, then the real one, at one sample.
        single_case{"records sharing a sample: the last counts",
                    {{0, false}, {0, true}, {10, false}, {10, true}, {10, false}, {20, true}},
                    0,
                    100,
                    true,
                    {{10, {{0, false}}}, {20, {{0, true}}}}},
        single_case{"repeated levels are no change",
                    {{0, true}, {5, true}, {9, false}, {12, false}},
                    0,
                    100,
                    true,
                    {{9, {{0, false}}}}},
        single_case{
            "before its first record a channel reads the opposite", {{7, true}}, 0, 100, false, {{7, {{0, true}}}}},
        single_case{"window start takes the level then, end excludes later changes",
                    {{0, false}, {10, true}, {20, false}, {30, true}, {40, false}},
                    15,
                    40,
                    true,
                    {{20, {{0, false}}}, {30, {{0, true}}}}},
        single_case{
            "a change exactly at the window start sets the initial level", {{0, false}, {15, true}}, 15, 40, true, {}}),
    [](const ::testing::TestParamInfo<single_case>& p) {
        // Parameter names may hold only letters, digits and underscores, so every other character
        // of the description becomes '_'.
        std::string n = p.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// A channel read only over the span it holds: `unheld` outside it.
struct span_case {
    // A single-channel case read through a held span: `initial` is a uint8_t because the channel
    // may start out `unheld` rather than 0 or 1.
    const char* what;
    capture_file::sample_span held;
    uint64_t begin, end;
    uint8_t initial;
    std::vector<instant> expected;
};

class timeline_span : public ::testing::TestWithParam<span_case> {};

// Short name so the expected lists stay on one line.
constexpr uint8_t x = capture_file::unheld;

TEST_P(timeline_span, reads_unheld_outside_the_held_span) {
    const auto& c = GetParam();
    // Every span case reads the same channel: low at 0, then a change every 10 samples up to 30.
    const edges records{{0, false}, {10, true}, {20, false}, {30, true}};
    size_t opened = 0;
    uint64_t opened_at = 0;
    // Counts how often the channel's source is opened and keeps the sample it was asked to start
    // from, so the test can check where reading begins.
    const capture_file::source_factory open = [&](size_t, uint64_t from) {
        ++opened;
        opened_at = from;
        return std::make_unique<cli_test::vector_source>(records);
    };
    // The last argument gives each channel's held span, one per channel.
    timeline t(open, 1, c.begin, c.end, {c.held});
    EXPECT_EQ(t.initial_levels()[0], c.initial);
    EXPECT_EQ(all(t), c.expected);
    // The window and the span overlap only when the later of their starts comes before the earlier
    // of their ends; for span {12, 28} in window 5 to 40 that is 12 < 28, so one open at 12, while
    // span {0, 10} in window 15 to 40 gives 15 against 10, so none.
    const uint64_t start = std::max(c.begin, c.held.begin);
    if (start < std::min(c.end, c.held.end)) {
        EXPECT_EQ(opened, 1u);
        EXPECT_EQ(opened_at, start) << "opened at the first sample held in the window";
    } else {
        EXPECT_EQ(opened, 0u) << "a channel that holds nothing of the window is not read";
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, timeline_span,
    ::testing::Values(
        span_case{"a span over the whole window changes nothing",
                  {0, 100},
                  0,
                  100,
                  0,
                  {{10, {{0, 1}}}, {20, {{0, 0}}}, {30, {{0, 1}}}}},
        span_case{"an empty span holds nothing", {0, 0}, 0, 100, x, {}},
        span_case{"a span that begins inside: the level appears there",
                  {15, 100},
                  0,
                  100,
                  x,
                  {{15, {{0, 1}}}, {20, {{0, 0}}}, {30, {{0, 1}}}}},
        span_case{
            "a span that begins at a change", {10, 100}, 0, 100, x, {{10, {{0, 1}}}, {20, {{0, 0}}}, {30, {{0, 1}}}}},
        span_case{"a span that ends inside: no level from its end",
                  {0, 25},
                  0,
                  100,
                  0,
                  {{10, {{0, 1}}}, {20, {{0, 0}}}, {25, {{0, x}}}}},
        span_case{"a change at the span's end is not held", {0, 20}, 0, 100, 0, {{10, {{0, 1}}}, {20, {{0, x}}}}},
        span_case{"a span inside a window", {12, 28}, 5, 40, x, {{12, {{0, 1}}}, {20, {{0, 0}}}, {28, {{0, x}}}}},
        span_case{"a span that ends before the window", {0, 10}, 15, 40, x, {}},
        span_case{"a span that begins at the window's end", {40, 100}, 15, 40, x, {}}),
    [](const ::testing::TestParamInfo<span_case>& p) {
        std::string n = p.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Slot 0 starts low and changes at 5 and 9, slot 1 starts high and falls at 5, and slot 2's first
// record at 3 is high, so it reads low before it; instants come in sample order, and at 5 slot 0
// is listed before slot 1.
TEST(timeline, merges_channels_in_time_then_slot_order) {
    timeline t(cli_test::factory_of({{{0, false}, {5, true}, {9, false}}, {{0, true}, {5, false}}, {{3, true}}}), 3, 0,
               100);
    EXPECT_EQ(t.initial_levels(), (std::vector<uint8_t>{0, 1, 0}));
    EXPECT_EQ(all(t), (std::vector<instant>{{3, {{2, true}}}, {5, {{0, true}, {1, false}}}, {9, {{0, false}}}}));
}

// The record at 10 follows one at 20; the throw may come while the timeline is built or while it
// is read, so both sit inside the checked block.
TEST(timeline, records_going_back_in_time_are_an_error) {
    EXPECT_THROW(
        {
            timeline t(cli_test::factory_of({{{0, false}, {20, true}, {10, false}}}), 1, 0, 100);
            all(t);
        },
        std::runtime_error);
}

}  // namespace
