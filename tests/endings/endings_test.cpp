// The table of endings through the C interface: every cell brings a capture
// to its phase on the virtual instrument, strikes its ending there and checks
// that the capture ends within its rule, with the cell's error code and
// capture-done flag, with stores that are empty, trimmed to one common length
// or whole (each channel equal to the ground truth up to the cut, its last
// level the truth at the cut), and that a clean capture follows.
#include <gtest/gtest.h>

#include "ending_cells.h"
#include "ending_rig.h"

namespace endings {
namespace {

// The sanitizers slow every thread down several times over.
#if defined(__SANITIZE_THREAD__)
constexpr int slowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int slowdown = 3;
#else
constexpr int slowdown = 1;
#endif

// Three times the rule and a second more: the bound catches an ending that
// waits for the wrong thing, never a slow moment of a loaded machine.
std::chrono::milliseconds bound_of(const cell& c) { return slowdown * (3 * c.rule + std::chrono::milliseconds(1000)); }

class Endings : public ::testing::TestWithParam<cell> {};

TEST_P(Endings, EndWithinTheirRuleTrimmedAndTruthful) {
    const cell& c = GetParam();
    rig r(c);
    const observed o = r.run();
    ASSERT_TRUE(o.ended) << "the capture did not end";
    EXPECT_LE(o.took.count(), bound_of(c).count()) << "ms to end; the rule says " << c.rule.count() << " ms";
    if (c.what != ending::free) {
        EXPECT_EQ(name_of(o.code), name_of(c.code)) << "last error: " << o.text;
        EXPECT_EQ(o.done, c.done) << "capture-done flag";
        r.expect_stores();
    }
    r.expect_clean_capture();
}

INSTANTIATE_TEST_SUITE_P(Cells, Endings, ::testing::ValuesIn(cells()),
                         [](const auto& param_info) { return name_of(param_info.param); });

}  // namespace
}  // namespace endings
