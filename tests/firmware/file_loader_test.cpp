// The file protocol against the virtual instrument's file system: pieces and
// progress of a write, busy and lost answers, answers matched to their
// operation, a link that goes down during a write, and the CRC request.
#include <gtest/gtest.h>

#include <future>

#include "fixture.h"
#include "kor_cpp/utils/contract.h"

namespace {

using namespace firmware_test;
using op = orvel::commands::file_loader;

struct loader_rig : link {
    explicit loader_rig(orvel::file_timing t = generous_files()) : loader(*comm, log.fn, t) {}
    orvel::file_loader loader;
    orvel::file_loader::progress_t progress;
};

// A single rig serves every case, so each case clears the request log and reuses the same file
// name; the wire check at the end scans frames from all cases together.
TEST(file_loader, writes_in_pieces_of_250_bytes) {
    const auto owner = std::make_unique<loader_rig>();
    loader_rig& rig = *owner;
    struct split {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    // Each size is split into full 250-byte pieces and a remainder: 251 gives 250 then 1, 1000
    // gives four 250s, and 0 sends no write request at all while open and close still succeed.
    const split cases[] = {{250, {250}}, {251, {250, 1}}, {1000, {250, 250, 250, 250}}, {0, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Without clearing, the pieces of earlier cases would be counted with this case's.
        rig.fs.clear_requests();
        // The second argument is the size cut to a byte, so 1000 passes 232 and 0 passes 0.
        const auto data = pattern(c.size, uint8_t(c.size));
        ASSERT_TRUE(rig.loader.file_open("piece.bin"));
        EXPECT_TRUE(rig.loader.file_write(data, rig.progress));
        ASSERT_TRUE(rig.loader.file_close("piece.bin"));

        std::vector<std::size_t> pieces;
        // Gathers the byte count of each write request in the order the file system saw them, so
        // both the split and the order are checked.
        for (const auto& r : of_op(rig.fs.requests(), ov::file_op::write)) pieces.push_back(r.bytes);
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_EQ(rig.fs.read("piece.bin"), data);
    }
    // On the wire a full piece is its operation code and 250 bytes.
    bool full_piece_seen = false;
    // The 251-byte frame is one operation-code byte plus 250 data bytes; `at(0)` throws on an
    // empty payload rather than reading past it.
    for (const auto& f : rig.inst->received(ov::file_endpoint))
        if (f.payload.at(0) == uint8_t(op::write) && f.payload.size() == 251) full_piece_seen = true;
    EXPECT_TRUE(full_piece_seen);
}

// The instrument answers each piece only once the test has seen the
// progress value that piece set, so every value is observed.
TEST(file_loader, write_progress_moves_by_piece_to_100) {
    const auto owner = std::make_unique<loader_rig>();
    loader_rig& rig = *owner;
    // A handler that ignores every file frame stands in for the file system's answers, so no piece
    // is answered until the loop below sends it.
    rig.inst->on(ov::file_endpoint, [](ov::instrument&, const ov::frame&) {});
    // Starting at 55 shows that the first expected value, 0, comes from file_write and not from a
    // leftover value.
    rig.progress.set(55);
    const auto data = pattern(1000);
    // file_write blocks until each piece is answered, so it runs on its own thread; `result.get()`
    // waits for it before `rig` and `data` go out of scope.
    auto result = std::async(std::launch::async, [&] { return rig.loader.file_write(data, rig.progress); });
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(rig.inst->wait_received(ov::file_endpoint, i + 1, guard));
        // 1000 bytes make four pieces of 25% each, so piece i is sent while progress reads 0, 25,
        // 50 and then 75; only the last answer brings it to 100.
        EXPECT_TRUE(eventually([&] { return rig.progress.get() == 25 * i; })) << "piece " << i;
        rig.inst->send_frame(ov::file_endpoint, {uint8_t(op::write), 1});
    }
    EXPECT_TRUE(result.get());
    EXPECT_EQ(rig.progress.get(), 100);
}

TEST(file_loader, busy_answers_are_asked_again_until_done) {
    const auto owner = std::make_unique<loader_rig>();
    loader_rig& rig = *owner;
    // Three busy answers and then a real one make four open requests in all.
    rig.fs.set_faults({.busy_answers = 3});
    EXPECT_TRUE(rig.loader.do_file_operation(op::open, "busy.bin", kor::timeout(2000)));
    EXPECT_EQ(of_op(rig.fs.requests(), ov::file_op::open).size(), 4u);
    EXPECT_TRUE(rig.fs.exists("busy.bin"));
}

TEST(file_loader, an_instrument_busy_100_times_fails_the_operation) {
    orvel::file_timing t = generous_files();
    // A 1 ms pause keeps the max_attempts retries of this case short.
    t.busy_pause = 1ms;
    const auto owner = std::make_unique<loader_rig>(t);
    loader_rig& rig = *owner;
    rig.fs.set_faults({.busy_answers = ov::always});
    EXPECT_FALSE(rig.loader.do_file_operation(op::open, "busy.bin", kor::timeout(2000)));
    // The loader stops after exactly max_attempts requests, with no extra try.
    EXPECT_EQ(of_op(rig.fs.requests(), ov::file_op::open).size(), orvel::file_loader::max_attempts);
    EXPECT_FALSE(rig.fs.exists("busy.bin"));
    // "exists" has no safe default answer: it fails loudly.
    EXPECT_EQ(error_code_of([&] { rig.loader.file_exists("fpga.bin"); }), hw::busy);
}

// One "busy", then silence: the request is not asked again for ever.
TEST(file_loader, silence_after_busy_fails_after_three_unanswered_requests) {
    const auto owner = std::make_unique<loader_rig>(quick_files());
    loader_rig& rig = *owner;
    ov::file_faults f;
    f.busy_answers = 1;
    // One busy answer, then every later request goes unanswered.
    f.unanswered = ov::always;
    rig.fs.set_faults(f);
    EXPECT_EQ(error_code_of([&] { rig.loader.file_exists("fpga.bin"); }), hw::not_responding);
    // Requests may still be in transit when the call fails; counting only after they are all
    // received gives a stable number.
    ASSERT_TRUE(wait_all_received(*rig.comm, *rig.inst));
    // The busy request plus max_unanswered_requests unanswered ones.
    EXPECT_EQ(of_op(rig.fs.requests(), ov::file_op::exists).size(), 1 + orvel::file_loader::max_unanswered_requests);
}

TEST(file_loader, a_write_piece_answered_busy_is_sent_again) {
    const auto owner = std::make_unique<loader_rig>();
    loader_rig& rig = *owner;
    const auto data = pattern(600);
    ASSERT_TRUE(rig.loader.file_open("busy.bin"));
    ov::file_faults f;
    f.busy_answers = 1;
    // Only a write request is answered busy. 600 bytes make three pieces (250, 250, 100), and the
    // one resend makes four write requests.
    f.busy_op = ov::file_op::write;
    rig.fs.set_faults(f);
    EXPECT_TRUE(rig.loader.file_write(data, rig.progress));
    EXPECT_EQ(rig.fs.read("busy.bin"), data);
    EXPECT_EQ(of_op(rig.fs.requests(), ov::file_op::write).size(), 4u);
}

// The instrument refuses the CRC of a file it does not have: an answer, not
// a silence to wait out twice.
TEST(file_loader, the_crc_of_a_missing_file_is_a_mismatch_at_the_first_answer) {
    const auto owner = std::make_unique<loader_rig>();
    loader_rig& rig = *owner;
    // The expected CRC does not matter here: the refusal alone makes the result false.
    EXPECT_FALSE(rig.loader.check_crc("missing.bin", 0));
    EXPECT_EQ(of_op(rig.fs.requests(), ov::file_op::crc).size(), 1u);
    EXPECT_TRUE(rig.log.contains("refused"));
}

// The instrument never answers "exists", then answers "open" with a late
// "exists" answer first: the open must take its own answer only.
TEST(file_loader, an_answer_completes_only_its_own_operation) {
    const auto owner = std::make_unique<loader_rig>(quick_files());
    loader_rig& rig = *owner;
    // Exists requests get no answer at all. An open request gets a stale exists answer carrying 1,
    // then its own answer carrying 0; file_open must report the 0 and so return false.
    rig.inst->on(ov::file_endpoint, [](ov::instrument& self, const ov::frame& f) {
        if (f.payload.at(0) != uint8_t(op::open)) return;
        self.send_frame(ov::file_endpoint, {uint8_t(op::exists), 1});
        self.send_frame(ov::file_endpoint, {uint8_t(op::open), 0});
    });
    EXPECT_EQ(error_code_of([&] { rig.loader.file_exists("late.bin"); }), hw::not_responding);
    EXPECT_TRUE(rig.log.contains("no response de file op"));
    EXPECT_FALSE(rig.loader.file_open("late.bin"));
}

TEST(file_loader, lost_piece_answers_count_as_written) {
    const auto owner = std::make_unique<loader_rig>(quick_files());
    loader_rig& rig = *owner;
    // The first two piece answers are lost, yet the write succeeds and the file holds every byte.
    rig.fs.set_faults({.lost_write_answers = 2});
    const auto data = pattern(1000);
    ASSERT_TRUE(rig.loader.file_open("lost.bin"));
    EXPECT_TRUE(rig.loader.file_write(data, rig.progress));
    EXPECT_EQ(rig.fs.read("lost.bin"), data);
}

TEST(file_loader, three_unanswered_pieces_in_a_row_fail_the_write) {
    const auto owner = std::make_unique<loader_rig>(quick_files());
    loader_rig& rig = *owner;
    // 2000 bytes would make eight pieces, but the write gives up after max_unanswered_pieces
    // pieces in a row go unanswered.
    rig.fs.set_faults({.lost_write_answers = ov::always});
    ASSERT_TRUE(rig.loader.file_open("lost.bin"));
    EXPECT_FALSE(rig.loader.file_write(pattern(2000), rig.progress));
    ASSERT_TRUE(wait_all_received(*rig.comm, *rig.inst));
    EXPECT_EQ(of_op(rig.fs.requests(), ov::file_op::write).size(), orvel::file_loader::max_unanswered_pieces);
}

// With a piece time-out far beyond the guard, only noticing the link going
// down can end the write in time.
TEST(file_loader, a_link_going_down_during_a_write_fails_it_at_once) {
    orvel::file_timing t = generous_files();
    // The piece time-out dwarfs `guard`, so a write that waited for it would fail the readiness
    // check.
    t.write_piece = 600s;
    const auto owner = std::make_unique<loader_rig>(t);
    loader_rig& rig = *owner;
    // The link drops at the second write request, so exactly two reach the file system.
    rig.fs.set_faults({.unplug_at_write = 2});
    ASSERT_TRUE(rig.loader.file_open("cut.bin"));
    auto result = std::async(std::launch::async, [&] { return rig.loader.file_write(pattern(2000), rig.progress); });
    ASSERT_EQ(result.wait_for(guard), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_EQ(of_op(rig.fs.requests(), ov::file_op::write).size(), 2u);
    EXPECT_TRUE(rig.log.contains("link went down"));
}

TEST(file_loader, removing_a_missing_file_only_asks_whether_it_exists) {
    const auto owner = std::make_unique<loader_rig>();
    loader_rig& rig = *owner;
    // An absent file counts as removed: one exists request and no remove request.
    EXPECT_TRUE(rig.loader.file_remove("missing.bin"));
    ASSERT_EQ(rig.fs.requests().size(), 1u);
    EXPECT_EQ(rig.fs.requests()[0].op, ov::file_op::exists);

    // Once the file exists, removing it sends one remove request and the file is gone.
    rig.fs.put("present.bin", {1, 2, 3});
    rig.fs.clear_requests();
    EXPECT_TRUE(rig.loader.file_remove("present.bin"));
    EXPECT_FALSE(rig.fs.exists("present.bin"));
    EXPECT_EQ(of_op(rig.fs.requests(), ov::file_op::remove).size(), 1u);
}

TEST(file_loader, names_must_be_shorter_than_255_bytes) {
    const auto owner = std::make_unique<loader_rig>();
    loader_rig& rig = *owner;
    // 254 bytes is the longest name accepted; the file is absent, so the answer is false.
    EXPECT_FALSE(rig.loader.file_exists(std::string(254, 'n')));
    EXPECT_THROW(rig.loader.file_exists(std::string(255, 'n')), kor::contract_violation);
    EXPECT_THROW(rig.loader.check_crc(std::string(255, 'n'), 0), kor::contract_violation);
}

TEST(file_loader, check_crc_compares_the_instruments_crc) {
    const auto owner = std::make_unique<loader_rig>();
    loader_rig& rig = *owner;
    // CRC-32 of "123456789" is 0xCBF43926.
    const std::string check = "123456789";
    rig.fs.put("crc.txt", std::vector<uint8_t>(check.begin(), check.end()));
    EXPECT_TRUE(rig.loader.check_crc("crc.txt", 0xCBF43926u));
    EXPECT_FALSE(rig.loader.check_crc("crc.txt", 0xCBF43927u));
    // The file system reports a wrong CRC once, so even the right value fails.
    rig.fs.set_faults({.crc_mismatch = 1});
    EXPECT_FALSE(rig.loader.check_crc("crc.txt", 0xCBF43926u));
}

TEST(file_loader, a_short_crc_answer_is_refused_and_the_request_resent) {
    const auto owner = std::make_unique<loader_rig>(quick_files());
    loader_rig& rig = *owner;
    rig.fs.put("crc.txt", {'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    // The first CRC answer is too short, is refused and the request is sent again; the second
    // answer matches.
    rig.fs.set_faults({.short_crc_answers = 1});
    EXPECT_TRUE(rig.loader.check_crc("crc.txt", 0xCBF43926u));
    EXPECT_EQ(of_op(rig.fs.requests(), ov::file_op::crc).size(), 2u);
    EXPECT_TRUE(rig.log.contains("CRC request resent"));
}

TEST(file_loader, an_unanswered_crc_request_fails_after_its_second_try) {
    const auto owner = std::make_unique<loader_rig>(quick_files());
    loader_rig& rig = *owner;
    // With the instrument silent, the CRC request is sent twice before not_responding is raised.
    rig.inst->set_faults({.silent = true});
    EXPECT_EQ(error_code_of([&] { rig.loader.check_crc("fpga.bin", 0); }), hw::not_responding);
    ASSERT_TRUE(wait_all_received(*rig.comm, *rig.inst));
    EXPECT_EQ(of_op(rig.fs.requests(), ov::file_op::crc).size(), 2u);
    EXPECT_TRUE(rig.log.contains("No response to CRC request"));
}

}  // namespace
