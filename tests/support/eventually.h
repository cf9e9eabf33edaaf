#pragma once
// Polling with a failure guard, for tests that wait on other threads.
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Generous bound for waits that normally end within milliseconds: the
// machine is small and shared, so it only catches hangs, never measures.
inline constexpr std::chrono::milliseconds guard{10000};

// True as soon as `cond` holds; false when it still does not after `timeout`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = guard) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test_support
