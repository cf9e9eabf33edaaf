#include "features/trs/resizer.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "features/trs/iterator.h"
#include "kor_cpp/utils/contract.h"

namespace trs {

namespace {

// The first failure of one resize, from a worker or from starting one.
class first_failure {
public:
    void record(std::exception_ptr e) EXCLUDES(mutex_) {
        kor::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::move(e);
    }
    std::exception_ptr get() EXCLUDES(mutex_) {
        kor::lock_guard lock(mutex_);
        return failure_;
    }

private:
    kor::mutex mutex_;
    std::exception_ptr failure_ GUARDED_BY(mutex_);
};

// Records are written in runs of this many, as a capture writes them.
constexpr std::size_t replay_run = 256;

// Writes into the empty store `to` the history of `from` cut or extended to
// n, as a capture that ended at n would have written it: the records before
// n, then the history extended to n without a record, so the channel holds
// the level of its last record kept (the level at n - 1). A store that keeps
// no record (empty, or n = 0) stays empty: nothing tells its level.
void replay(const store& from, int64_t n, store& to) {
    if (from.is_empty() || n <= 0) return;
    iterator it(from);
    it.restart(0, 10.0, 0);
    transition t = it.next();  // the level at the history's first sample
    if (t.level > 1 || t.sample >= n) return;
    // The first record opens the history with the channel's level, as the
    // capture's first write does.
    if (t.sample == 0)
        to.append_idle(0, t.level);
    else
        to.append(t.sample, t.level);
    uint8_t level = t.level;
    std::vector<change> run;
    run.reserve(replay_run);
    while (!t.last) {
        t = it.next();
        if (t.sample >= n) break;
        run.push_back({t.sample, t.level});
        level = t.level;
        if (run.size() == replay_run) {
            to.append(run);
            run.clear();
        }
    }
    to.append(run);
    to.append_idle(n, level);
}

std::thread start_std_thread(std::function<void()> work) { return std::thread(std::move(work)); }

}  // namespace

std::size_t resizer::default_pool_size() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, max_pool_size);
}

resizer::resizer(std::vector<channel> channels, std::size_t pool_size, thread_starter start)
    : channels_(std::move(channels)), pool_size_(pool_size), start_(start ? std::move(start) : start_std_thread) {
    KOR_CONTRACT(pool_size_ >= 1);
}

void resizer::resize(int64_t new_n_samples, bool uncaptured) {
    KOR_CONTRACT(new_n_samples >= 0);
    const std::size_t count = channels_.size();
    // Channels are handed out by this counter; storing `count` stops the
    // hand-out. Every worker is joined before these locals go.
    std::atomic<std::size_t> next{0};
    first_failure failure;
    const std::function<void()> work = [this, count, new_n_samples, uncaptured, &next, &failure] {
        for (std::size_t ch = next.fetch_add(1); ch < count; ch = next.fetch_add(1)) {
            try {
                resize_channel(ch, new_n_samples, uncaptured);
            } catch (...) {
                failure.record(std::current_exception());
                next.store(count);
                return;
            }
        }
    };

    // The calling thread is one of the workers: it starts the others, then
    // takes channels too.
    const std::size_t workers = std::min(count, pool_size_);
    std::vector<std::thread> started;
    started.reserve(workers);  // no reallocation below, so no started thread is lost
    bool all_started = true;
    for (std::size_t w = 1; w < workers; ++w) {
        try {
            started.push_back(start_(work));
        } catch (const std::system_error& e) {
            failure.record(std::make_exception_ptr(std::system_error(
                e.code(), "trs::resizer::resize to " + std::to_string(new_n_samples) + " samples: starting worker " +
                              std::to_string(w + 1) + " of " + std::to_string(workers) + " failed")));
            all_started = false;
        } catch (...) {
            failure.record(std::current_exception());
            all_started = false;
        }
        if (!all_started) {
            next.store(count);
            break;
        }
    }
    if (all_started) work();
    for (std::thread& t : started)
        if (t.joinable()) t.join();
    if (const std::exception_ptr e = failure.get()) std::rethrow_exception(e);
}

void resizer::resize_channel(std::size_t ch, int64_t n, bool uncaptured) {
    if (ch >= channels_.size())
        throw std::out_of_range("trs::resizer::resize_channel: channel " + std::to_string(ch) + " of " +
                                std::to_string(channels_.size()));
    const channel& c = channels_[ch];
    kor::lock_guard guard(*c.lock);
    // Rebuilt aside and swapped in whole: readers see the old history or the
    // new one, and a failure leaves the channel as it was.
    store rebuilt;
    replay(*c.store, n, rebuilt);
    rebuilt.set_uncaptured(uncaptured);
    *c.store = std::move(rebuilt);
}

}  // namespace trs
