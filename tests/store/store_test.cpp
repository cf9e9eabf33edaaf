/*
 * Checks how trs::store encodes level changes as records of slices, each offset measured from the
 * previous record, and spread over chunks that each carry the absolute sample they open at. The
 * helpers bytes, records and walk read back the raw slices and the decoded records. Every
 * non-empty store begins with a record of the opposite level at sample 0. The tests also cover
 * empty and cleared stores, idle extension, checked slice reads, refusal of samples that go back,
 * deep copies, moves and batched runs matched against single appends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "features/trs/iterator.h"
#include "features/trs/store.h"
#include "helpers.h"
#include "kor_cpp/utils/contract.h"

using trs_test::bytes;
using trs_test::rec;
using trs_test::records;
using trs_test::walk;

TEST(Store, EncodingExample) {
    trs::store s;
    s.append(0, 0);
    s.append(100, 1);
    // samples_count is the sample of the last record, 100. The decoded records begin with the
    // opposite-level record {0, 1} ahead of {0, 0}.
    EXPECT_EQ(bytes(s), (std::vector<uint8_t>{0x02, 0x00, 0x93, 0x06}));
    EXPECT_EQ(s.samples_count(), 100);
    EXPECT_EQ(records(walk(s)), (std::vector<rec>{{0, 1}, {0, 0}, {100, 1}}));
}

TEST(Store, OffsetsTakeOneSliceBelow64) {
    struct row {
        int64_t sample;
        uint8_t level;
        std::vector<uint8_t> expected;  // after the opposite-level record
    };
    // Offsets 63 and below take one slice, 64 to 4095 take two, and 4096 takes three, as the byte
    // counts of the rows show.
    const row rows[] = {
        {63, 0, {0xFC}},       {63, 1, {0xFE}},         {64, 0, {0x01, 0x04}},
        {64, 1, {0x03, 0x06}}, {4095, 0, {0xFD, 0xFC}}, {4096, 1, {0x03, 0x03, 0x06}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.sample);
        trs::store s;
        s.append(r.sample, r.level);
        // The opposite-level record is always one byte, and which byte it is depends only on the
        // level of the first record.
        std::vector<uint8_t> expected{uint8_t(r.level ? 0x00 : 0x02)};
        expected.insert(expected.end(), r.expected.begin(), r.expected.end());
        EXPECT_EQ(bytes(s), expected);
        EXPECT_EQ(records(walk(s)), (std::vector<rec>{{0, uint8_t(!r.level)}, {r.sample, r.level}}));
    }
}

TEST(Store, OffsetsAreMeasuredFromThePreviousRecord) {
    trs::store s;
    s.append(1000, 1);
    s.append(1010, 0);  // 10 after the previous record: one slice
    const auto b = bytes(s);
    // The offset of 10 from sample 1000 fits in one slice, and the last byte equals 10 shifted
    // left by two.
    ASSERT_EQ(b.size(), 4u);  // opposite level, 1000 in two slices, 10 in one
    EXPECT_EQ(b.back(), 10 << 2);
}

TEST(Store, NewAndClearedStoresAreEmpty) {
    trs::store s;
    auto check_empty = [](const trs::store& x) {
        EXPECT_TRUE(x.is_empty());
        EXPECT_EQ(x.get_slices_count(), 0);
        EXPECT_EQ(x.samples_count(), 0);
        // Even an empty store holds one chunk.
        EXPECT_EQ(x.chunks_count(), 1);
        EXPECT_TRUE(walk(x).empty());
    };
    check_empty(s);
    // 2000 appends are more than one chunk holds, so clear() is shown to drop the extra chunks.
    for (int i = 1; i <= 2000; ++i) s.append(i * 3, uint8_t(i & 1));
    s.set_uncaptured(true);
    EXPECT_GT(s.chunks_count(), 1);
    s.clear();
    check_empty(s);
    EXPECT_FALSE(s.is_uncaptured());
    // The last append was i = 2000 with level 2000 & 1 = 0, and that level stays through clear().
    // append(5, 1) then writes the opposite-level record {0, 0}.
    EXPECT_EQ(s.last_idle().level, 0) << "the last level survives a clear";
    s.append(5, 1);
    EXPECT_EQ(records(walk(s)), (std::vector<rec>{{0, 0}, {5, 1}}));
}

TEST(Store, AppendIdle) {
    trs::store s;
    // Only the opposite-level record is written, at level 1; the count grows to 50 without any
    // transition.
    s.append_idle(50, 1);  // an empty store gets its initial level
    EXPECT_EQ(bytes(s), (std::vector<uint8_t>{0x02}));
    EXPECT_EQ(s.samples_count(), 50);
    s.append(60, 0);
    const auto before = bytes(s);
    s.append_idle(500, 0);  // nothing written, the history grows
    EXPECT_EQ(bytes(s), before);
    EXPECT_EQ(s.samples_count(), 500);
    // The flags of last_idle are both false here.
    EXPECT_EQ(s.last_idle(), (trs::transition{0, 500, false, false}));
    EXPECT_EQ(records(walk(s)), (std::vector<rec>{{0, 1}, {60, 0}}));
}

TEST(Store, CheckedReadsRefuseBadIndices) {
    trs::store s;
    s.append(10, 1);
    // The one chunk holds two slices, the opposite-level record and the record for sample 10, so
    // only indices 0 and 1 are valid, and chunk 1 does not exist.
    EXPECT_NO_THROW(s.get_slice(0, 1));
    EXPECT_THROW(s.get_slice(0, 2), std::out_of_range);
    EXPECT_THROW(s.get_slice(0, -1), std::out_of_range);
    EXPECT_THROW(s.get_slice(1, 0), std::out_of_range);
    EXPECT_THROW(s.get_slice(0, trs::chunk_size), std::out_of_range);
    EXPECT_EQ(s.get_abs_time(0), 0);
    EXPECT_THROW(s.get_abs_time(1), std::out_of_range);
    EXPECT_THROW(s.get_abs_time(-1), std::out_of_range);
}

TEST(Store, SamplesGoingBackAreRefused) {
    trs::store s;
    s.append(100, 1);
    const auto before = bytes(s);
    EXPECT_THROW(s.append(99, 0), kor::contract_violation);
    EXPECT_THROW(s.append_idle(50, 0), kor::contract_violation);
    // A refused append leaves the bytes unchanged, while a repeat of the last sample is accepted.
    EXPECT_EQ(bytes(s), before);
    EXPECT_NO_THROW(s.append(100, 0));  // same sample is fine
}

TEST(Store, RecordSpillsIntoNextChunk) {
    trs::store s;
    // 1 opposite-level slice + 498 one-slice records = 499 slices; the next
    // record needs three slices and straddles the chunk boundary.
    for (int i = 1; i <= 498; ++i) s.append(i, uint8_t(i & 1));
    ASSERT_EQ(s.get_slices_count(), 499);
    // An offset of 100000 needs three slices, like 4096 does, so the first slice lands at index
    // 499 of chunk 0 and is marked slice_continue, and the rest open chunk 1.
    s.append(498 + 100000, 1);
    s.append(498 + 100001, 0);
    ASSERT_EQ(s.chunks_count(), 2);
    EXPECT_EQ(s.get_slice(0, 499) & trs::slice_continue, trs::slice_continue);
    EXPECT_EQ(s.get_abs_time(1), 498 + 100000) << "the new chunk opens at the spilling record's sample";
    const auto forward = walk(s);
    auto backward = trs_test::walk_back(s);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(records(forward), records(backward));
    // 501 records: the opposite-level record, the 498 small ones and the two past the chunk
    // boundary.
    ASSERT_EQ(forward.size(), 501u);
    EXPECT_EQ(forward[499].sample, 100498);
    EXPECT_EQ(forward[500].sample, 100499);
}

TEST(Store, CopyIsDeepAndKeepsState) {
    trs::store s;
    // At 777 samples apart, 1500 records fill more than one chunk, so the copy is checked chunk by
    // chunk.
    for (int i = 1; i <= 1500; ++i) s.append(int64_t(i) * 777, uint8_t(i & 1));
    s.append_idle(2'000'000, 0);
    s.set_uncaptured(true);
    trs::store copy(s);
    EXPECT_EQ(bytes(copy), bytes(s));
    EXPECT_EQ(copy.samples_count(), 2'000'000);
    EXPECT_EQ(copy.last_idle(), s.last_idle());
    EXPECT_TRUE(copy.is_uncaptured());
    EXPECT_EQ(copy.chunks_count(), s.chunks_count());
    for (int64_t k = 0; k < s.chunks_count(); ++k) EXPECT_EQ(copy.get_abs_time(k), s.get_abs_time(k));

    // The copy goes on where the original stopped.
    copy.append(2'000'100, 1);
    s.append(2'000'100, 1);
    EXPECT_EQ(bytes(copy), bytes(s));

    trs::store other;
    other.append(5, 1);
    other = s;
    EXPECT_EQ(bytes(other), bytes(s));
    // Clearing the source after the copy assignment leaves `other` whole, and the self-assignment
    // that follows changes nothing.
    s.clear();
    EXPECT_EQ(records(walk(other)), records(walk(copy)));
    auto& self = other;
    other = self;
    EXPECT_EQ(records(walk(other)), records(walk(copy)));
}

// A store moved into another replaces its contents at once; an iterator of
// the target that cached a chunk of the old contents reads the new ones.
TEST(Store, MoveAssignmentTakesTheContentsWhole) {
    trs::store from;
    for (int i = 1; i <= 700; ++i) from.append(int64_t(i) * 100, uint8_t(i & 1));
    from.append_idle(90'000, 1);
    from.set_uncaptured(true);
    const auto expected = records(walk(from));
    const auto expected_bytes = bytes(from);

    trs::store to;
    to.append(5, 1);
    // Restarting at sample 5 leads the iterator to cache a chunk of the old contents, which the
    // restart at 0 after the move has to drop.
    trs::iterator it(to);
    it.restart(5, 10.0, 0);
    ASSERT_EQ(it.next(), (trs::transition{1, 5, false, true}));

    to = std::move(from);
    EXPECT_EQ(bytes(to), expected_bytes);
    EXPECT_EQ(records(walk(to)), expected);
    EXPECT_EQ(to.samples_count(), 90'000);
    EXPECT_TRUE(to.is_uncaptured());
    EXPECT_TRUE(from.is_empty());
    EXPECT_EQ(from.samples_count(), 0);

    it.restart(0, 10.0, 0);
    std::vector<rec> seen;
    // The loop ends on the transition flagged last, so it also stops for a store holding a single
    // record.
    for (trs::transition t = it.next();; t = it.next()) {
        seen.push_back({t.sample, t.level});
        if (t.last) break;
    }
    EXPECT_EQ(seen, expected);
}

// A run of changes leaves the same bytes, chunks and history as the same
// changes appended one by one, whatever the offsets and however the runs are cut.
TEST(Store, RunsEncodeLikeSingleAppends) {
    struct row {
        int64_t gap;
        size_t run;
    };
    const row rows[] = {{1, 1}, {7, 3}, {63, 500}, {64, 64}, {4099, 7}, {100003, 1000}, {100003, 2000}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "gap " << r.gap << ", runs of " << r.run);
        trs::store single, batched;
        std::vector<trs::change> changes;
        // Sample k·gap + k/4 and level (k/2) & 1 give repeated levels, since level 0 is written
        // twice, then level 1 twice. With gap 100003 each offset takes three slices and fills many
        // chunks.
        for (int64_t k = 0; k < 2000; ++k) changes.push_back({k * r.gap + k / 4, uint8_t((k / 2) & 1)});
        for (const trs::change& c : changes) single.append(c.sample, c.level);
        // The last span takes what is left: runs of 7 over 2000 changes end with a span of 5.
        for (size_t at = 0; at < changes.size(); at += r.run)
            batched.append(std::span(changes).subspan(at, std::min(r.run, changes.size() - at)));
        EXPECT_EQ(bytes(batched), bytes(single));
        ASSERT_EQ(batched.chunks_count(), single.chunks_count());
        for (int64_t k = 0; k < single.chunks_count(); ++k) EXPECT_EQ(batched.get_abs_time(k), single.get_abs_time(k));
        EXPECT_EQ(batched.samples_count(), single.samples_count());
        EXPECT_EQ(batched.last_idle(), single.last_idle());
        EXPECT_EQ(records(walk(batched)), records(walk(single)));
    }
}

TEST(Store, RunGoingBackIsRefusedWhole) {
    trs::store s;
    s.append(100, 1);
    const auto before = bytes(s);
    // The first run goes back inside itself (250 after 300), and the second starts before the
    // store's last sample (99 below 100).
    const std::vector<trs::change> back_in_run{{200, 0}, {300, 1}, {250, 0}};
    const std::vector<trs::change> before_history{{99, 0}, {300, 1}};
    EXPECT_THROW(s.append(back_in_run), kor::contract_violation);
    EXPECT_THROW(s.append(before_history), kor::contract_violation);
    // Neither refused run writes anything: the bytes, the count and the last level all stay as
    // they were.
    EXPECT_EQ(bytes(s), before);
    EXPECT_EQ(s.samples_count(), 100);
    EXPECT_EQ(s.last_idle().level, 1);
    s.append(std::span<const trs::change>{});  // nothing to do
    EXPECT_EQ(bytes(s), before);
    // The run starts at the store's last sample, 100, and repeats it, and all three records follow
    // the existing {100, 1}.
    s.append(std::vector<trs::change>{{100, 0}, {100, 1}, {150, 0}});  // equal samples are fine
    EXPECT_EQ(records(walk(s)), (std::vector<rec>{{0, 0}, {100, 1}, {100, 0}, {100, 1}, {150, 0}}));
}
