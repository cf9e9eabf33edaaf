// The merge of channel records into instants of real changes.
#include <gtest/gtest.h>

#include "edge_source.h"
#include "synthetic.h"

namespace {

using capture_file::change;
using capture_file::timeline;
using cli_test::edges;

struct instant {
    uint64_t sample;
    std::vector<std::pair<uint32_t, bool>> changes;
    bool operator==(const instant&) const = default;
};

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
    timeline t(cli_test::factory_of({c.records}), 1, c.begin, c.end);
    EXPECT_EQ(t.initial_levels()[0], c.initial);
    EXPECT_EQ(all(t), c.expected);
}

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
        std::string n = p.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(timeline, merges_channels_in_time_then_slot_order) {
    timeline t(cli_test::factory_of({{{0, false}, {5, true}, {9, false}}, {{0, true}, {5, false}}, {{3, true}}}), 3, 0,
               100);
    EXPECT_EQ(t.initial_levels(), (std::vector<uint8_t>{0, 1, 0}));
    EXPECT_EQ(all(t), (std::vector<instant>{{3, {{2, true}}}, {5, {{0, true}, {1, false}}}, {9, {{0, false}}}}));
}

TEST(timeline, records_going_back_in_time_are_an_error) {
    EXPECT_THROW(
        {
            timeline t(cli_test::factory_of({{{0, false}, {20, true}, {10, false}}}), 1, 0, 100);
            all(t);
        },
        std::runtime_error);
}

}  // namespace
