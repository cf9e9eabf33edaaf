// The log callbacks through the C interface: lines reach the handle's
// callback (or the process-wide one) instead of standard output, a null
// callback restores standard output, a replaced callback is never called
// again, and no line of a freed handle reaches anybody.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "orvel_virtual/capture.h"
#include "support/api_settings.h"

namespace {

namespace ov = orvel_virtual;

// The lines one callback received, with their level and thread.
class recorder {
public:
    struct line {
        int level;
        std::string text;
        std::thread::id thread;
    };

    static void callback(void* user, int level, const char* text) {
        auto& r = *static_cast<recorder*>(user);
        if (r.retired.load()) ++r.late_calls;
        {
            std::lock_guard lock(r.mutex_);
            r.lines_.push_back({level, text, std::this_thread::get_id()});
        }
        if (r.linger.count() > 0) {
            std::this_thread::sleep_for(r.linger);
            if (r.retired.load()) ++r.late_calls;  // still running once retired
        }
    }

    std::vector<line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.text.find(part) != std::string::npos;
        return n;
    }

    // Set once the callback may no longer be called or running; calls
    // after it are counted.
    std::atomic<bool> retired{false};
    // How long each call lasts (widens the window in which a call could
    // still run when its callback is replaced).
    std::chrono::microseconds linger{0};
    std::atomic<unsigned> late_calls{0};

private:
    mutable std::mutex mutex_;
    std::vector<line> lines_;
};

// Sets the process-wide callback for a scope, then restores standard output.
class process_callback {
public:
    explicit process_callback(recorder& r) {
        EXPECT_EQ(orvelapi_set_log_callback(nullptr, recorder::callback, &r), OK);
    }
    ~process_callback() { orvelapi_set_log_callback(nullptr, nullptr, nullptr); }
    process_callback(const process_callback&) = delete;
    process_callback& operator=(const process_callback&) = delete;
};

// A call that fails on a handle without an instrument list: it writes one
// ERROR line naming itself.
ihwapi_err_code_t failing_call(void* h) {
    orvelapi_descriptor_t d{nullptr, nullptr};
    return orvelapi_get_device_descriptor(h, 0, &d);
}
constexpr const char* failing_call_line = "orvelapi_get_device_descriptor: 1999 UNKNOWN_ERROR";

TEST(ApiLog, LinesReachTheHandlesCallbackAndANullCallbackRestoresStandardOutput) {
    api_test::handle h(ORVEL_S);
    recorder r;
    ASSERT_EQ(orvelapi_set_log_callback(h, recorder::callback, &r), OK);

    testing::internal::CaptureStdout();
    EXPECT_EQ(failing_call(h), UNKNOWN_ERROR);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << "the line goes to the callback, not to standard output";
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ORVELAPI_LOG_ERROR);
    EXPECT_EQ(lines[0].text.rfind(failing_call_line, 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[0].text.find('\n'), std::string::npos);

    ASSERT_EQ(orvelapi_set_log_callback(h, nullptr, nullptr), OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(failing_call(h), UNKNOWN_ERROR);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(failing_call_line, 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(r.lines().size(), 1u) << "a replaced callback gets nothing more";
}

TEST(ApiLog, TheProcessWideCallbackTakesHandleCreationAndHandlesWithoutTheirOwn) {
    recorder process, own;
    {
        process_callback scope(process);
        testing::internal::CaptureStdout();
        api_test::handle plain(ORVEL_M), with_own(ORVEL_M);
        const auto construction = process.lines();
        EXPECT_FALSE(construction.empty()) << "the lines written while the handles were built";
        for (const auto& l : construction) EXPECT_EQ(l.level, ORVELAPI_LOG_INFO) << l.text;
        ASSERT_EQ(orvelapi_set_log_callback(with_own, recorder::callback, &own), OK);
        EXPECT_EQ(failing_call(plain), UNKNOWN_ERROR);
        EXPECT_EQ(failing_call(with_own), UNKNOWN_ERROR);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // One failure each, where it belongs.
        EXPECT_EQ(process.count(failing_call_line), 1u);
        EXPECT_EQ(own.count(failing_call_line), 1u);
        EXPECT_EQ(own.lines().size(), 1u);
    }
    // Restored: standard output again.
    api_test::handle h(ORVEL_S);
    testing::internal::CaptureStdout();
    EXPECT_EQ(failing_call(h), UNKNOWN_ERROR);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(failing_call_line), std::string::npos);
    EXPECT_EQ(process.count(failing_call_line), 1u);
}

// A callback that calls back into the library neither deadlocks nor loops:
// the line it causes is dropped and it cannot replace itself.
TEST(ApiLog, ACallbackCallingBackIntoTheLibraryIsRefusedNotDeadlocked) {
    struct reentrant {
        void* h = nullptr;
        std::vector<ihwapi_err_code_t> codes;
        unsigned calls = 0;
        static void callback(void* user, int, const char*) {
            auto& self = *static_cast<reentrant*>(user);
            ++self.calls;
            self.codes.push_back(failing_call(self.h));
            self.codes.push_back(orvelapi_set_log_callback(self.h, nullptr, nullptr));
        }
    };
    api_test::handle h(ORVEL_S);
    reentrant r;
    r.h = h;
    ASSERT_EQ(orvelapi_set_log_callback(h, reentrant::callback, &r), OK);
    EXPECT_EQ(failing_call(h), UNKNOWN_ERROR);
    EXPECT_EQ(r.calls, 1u);
    EXPECT_EQ(r.codes, (std::vector<ihwapi_err_code_t>{UNKNOWN_ERROR, BUSY}));
    EXPECT_EQ(failing_call(h), UNKNOWN_ERROR);
    EXPECT_EQ(r.calls, 2u) << "the callback is still in place";
}

// While another thread writes lines without pause, every replacement holds:
// once orvelapi_set_log_callback has returned, the old callback is neither
// running nor called again.
TEST(ApiLog, AReplacedCallbackIsNeverCalledAfterTheReplacementReturns) {
    api_test::handle h(ORVEL_S);
    std::vector<std::unique_ptr<recorder>> recorders;
    const auto next = [&] {
        recorders.push_back(std::make_unique<recorder>());
        recorders.back()->linger = std::chrono::microseconds(200);
        return orvelapi_set_log_callback(h, recorder::callback, recorders.back().get());
    };
    ASSERT_EQ(next(), OK);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) failing_call(h);
    });
    for (int swap = 0; swap < 200; ++swap) {
        // Each callback in turn gets lines before it is replaced.
        ASSERT_TRUE(api_test::eventually([&] { return !recorders.back()->lines().empty(); }));
        ASSERT_EQ(next(), OK);
        recorders[recorders.size() - 2]->retired = true;
    }
    stop = true;
    writer.join();
    for (const auto& r : recorders) EXPECT_EQ(r->late_calls.load(), 0u);
}

class ApiLogOnBench : public api_test::bench_fixture {};

// The lines of the handle's own threads arrive too; once orvelapi_free has
// returned, none does, while the process goes on logging for other handles.
TEST_F(ApiLogOnBench, ThreadsLinesArriveAndNoneAfterFree) {
    auto inst = bench->attach(api_test::serial(ORVEL_L, 1));
    ov::set_signals(*inst, "0-53=random:4,500,4000");
    recorder first, second;
    void* h = nullptr;
    ASSERT_EQ(orvelapi_create_new_handle(&h, ORVEL_L), OK);
    ASSERT_EQ(orvelapi_set_log_callback(h, recorder::callback, &first), OK);
    api_test::handle other(ORVEL_L);
    ASSERT_EQ(orvelapi_set_log_callback(other, recorder::callback, &second), OK);
    testing::internal::CaptureStdout();
    ASSERT_EQ(orvelapi_device_open_first(h), OK);
    const auto settings = test_support::api_settings(200'000, 100'000, 100'000'000);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_CHANGE, -1}, {TRG_NOTRIG, -1}, settings), OK);
    bool ready = false;
    ASSERT_TRUE(api_test::eventually([&] { return orvelapi_get_ready_flag(h, &ready) == OK && ready; }));
    ASSERT_EQ(orvelapi_get_last_error(h), OK);
    // A second capture, freed while it runs.
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(h, {TRG_CHANGE, -1}, {TRG_NOTRIG, -1}, settings), OK);
    EXPECT_EQ(orvelapi_free(h), OK);
    first.retired = true;
    const std::size_t at_free = first.lines().size();

    const auto lines = first.lines();
    EXPECT_GT(first.count("Capture done"), 0u);
    const auto caller = std::this_thread::get_id();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.thread != caller; }))
        << "lines of the handle's threads must arrive too";
    for (const auto& l : lines) EXPECT_EQ(l.level, ORVELAPI_LOG_INFO) << l.text;

    // Another handle opens and captures on the same instrument.
    ASSERT_EQ(orvelapi_device_open_first(other), OK);
    ASSERT_EQ(orvelapi_launch_new_capture_simple_trigger(other, {TRG_CHANGE, -1}, {TRG_NOTRIG, -1}, settings), OK);
    ASSERT_TRUE(api_test::eventually([&] { return orvelapi_get_ready_flag(other, &ready) == OK && ready; }));
    EXPECT_GT(second.lines().size(), 0u);
    EXPECT_EQ(first.late_calls.load(), 0u);
    EXPECT_EQ(first.lines().size(), at_free);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no line of either handle on standard output";
}

}  // namespace
