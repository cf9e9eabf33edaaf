#pragma once
// Checks for every test that runs against the virtual instrument: the host
// code under test must not misuse the USB libraries in ways a real library
// punishes (a handle closed while a call on it runs, a call with a closed
// handle, another thread's D3XX device list between a list and an open by
// index), nor leave a real instrument broken (restarted onto firmware images
// that do not verify against their signature files, or with an "sn.txt"
// holding no serial number of its model). The virtual bench records each case
// (orvel_virtual::host_misuse); these helpers turn the record into test
// failures naming every occurrence.
//
//   class my_fixture : public ::testing::Test {
//   protected:
//       test_support::checked_bench bench;   // instead of orvel_virtual::scoped_bench
//   };
// or, with a bench of its own, in TearDown: test_support::expect_no_virtual_faults();
#include <gtest/gtest.h>

#include <string>

#include "orvel_virtual/bench.h"

namespace test_support {

// Fails the current test (without ending it) when the bench recorded host
// misuse since its last reset.
inline void expect_no_virtual_faults(const orvel_virtual::bench& bench = orvel_virtual::bench::get()) {
    const orvel_virtual::host_misuse m = bench.misuse();
    if (m.total() == 0) return;
    std::string lines;
    for (const auto& line : bench.misuse_log()) lines += "\n  " + line;
    EXPECT_EQ(m.closed_in_flight, 0u) << "USB handles closed while a call on them was in flight" << lines;
    EXPECT_EQ(m.used_after_close, 0u) << "calls with USB handles that were closed already" << lines;
    EXPECT_EQ(m.list_races, 0u) << "D3XX device list replaced by another thread between list and open" << lines;
    EXPECT_EQ(m.unverified_restarts, 0u)
        << "instrument restarted with firmware images that do not verify: it runs its recovery image" << lines;
    EXPECT_EQ(m.invalid_serial_files, 0u)
        << "instrument restarted with an sn.txt holding no serial number of its model" << lines;
}

// A scoped bench (empty at the start, reset at the end) that, before its
// reset, expects the host to have misused nothing while it lived.
class checked_bench : public orvel_virtual::scoped_bench {
public:
    checked_bench() = default;
    ~checked_bench() { expect_no_virtual_faults(); }
};

}  // namespace test_support
