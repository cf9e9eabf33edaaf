#pragma once
// Cuts or extends every channel's history to a common length, each ending as
// a capture of that length ends (see resize_channel). A small pool of
// workers, the calling thread among them, takes the channels one at a time; a
// worker holds only the lock of the channel it rebuilds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "features/trs/store.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace trs {

class resizer {
public:
    // One channel: its write lock and its store.
    struct channel {
        kor::mutex* lock = nullptr;
        trs::store* store = nullptr;
    };
    // Starts a thread that runs `work`. The default runs std::thread's
    // constructor; tests pass one that fails to show what a failed start does.
    using thread_starter = std::function<std::thread(std::function<void()> work)>;

    static constexpr std::size_t max_pool_size = 4;
    // The hardware threads, from 1 to max_pool_size.
    static std::size_t default_pool_size();

    // `pool_size` >= 1: the most workers one resize runs, the calling thread
    // included (1: the calling thread alone).
    explicit resizer(std::vector<channel> channels, std::size_t pool_size = default_pool_size(),
                     thread_starter start = {});

    // Returns when every channel ends at `new_n_samples` (>= 0), rebuilt by
    // min(channels, pool size) workers. The first failure, of a channel or of
    // starting a worker, stops the hand-out of channels: the workers finish
    // the channel in hand and are joined, then the failure is rethrown (a
    // failed start as std::system_error with its code and a message naming
    // the resize). Every channel is left either rebuilt or as it was.
    void resize(int64_t new_n_samples, bool uncaptured);
    // Rebuilds one channel under its lock as a capture that ended at n would
    // have left it: its transitions before n, its length n, its last level
    // the level at n - 1 (no record at or after n, no made-up change). An
    // empty store, or any at n = 0, is left empty. On failure the channel is
    // left as it was.
    void resize_channel(std::size_t channel, int64_t n, bool uncaptured);

    std::size_t pool_size() const noexcept { return pool_size_; }

private:
    std::vector<channel> channels_;
    std::size_t pool_size_;
    thread_starter start_;
};

}  // namespace trs
