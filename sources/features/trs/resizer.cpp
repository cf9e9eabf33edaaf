#include "features/trs/resizer.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "features/trs/iterator.h"
#include "kor_cpp/utils/contract.h"

namespace trs {

resizer::resizer(std::vector<builder> builders) : builders_(std::move(builders)) {}

void resizer::resize(int64_t new_n_samples, bool uncaptured) {
    KOR_CONTRACT(new_n_samples >= 0);
    std::vector<std::exception_ptr> failures(builders_.size());
    std::vector<std::thread> workers;
    workers.reserve(builders_.size());
    for (std::size_t ch = 0; ch < builders_.size(); ++ch) {
        workers.emplace_back([this, ch, new_n_samples, uncaptured, &failures] {
            try {
                resize_channel(ch, new_n_samples, uncaptured);
            } catch (...) {
                failures[ch] = std::current_exception();
            }
        });
    }
    for (std::thread& t : workers) t.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

void resizer::resize_channel(std::size_t channel, int64_t n, bool uncaptured) {
    const builder& b = builders_.at(channel);
    std::lock_guard guard(*b.lock);
    store& real = *b.store;
    const store copy(real);
    real.clear();
    real.set_uncaptured(uncaptured);
    if (copy.is_empty()) {
        real.append_idle(n, copy.last_idle().level);
        return;
    }

    iterator it(copy);
    it.restart(0, 10.0, 0);
    transition t = it.next();
    // Replay every record but the last, each clamped to n, until one reaches n.
    bool stopped = false;
    bool written = false;  // the record (c, v) has just been written
    int64_t c = 0;
    uint8_t v = 0;
    while (!t.last) {
        c = std::min(t.sample, n);
        v = t.level;
        written = c != real.samples_count();
        if (written) real.append(c, v);
        if (c >= n) {
            stopped = true;
            break;
        }
        t = it.next();
    }
    if (!stopped) {
        // The copy's last record, clamped like the others so that nothing
        // lies past the new length.
        c = std::min(t.sample, n);
        v = t.level;
        written = false;
    }
    // Close the history at n. The closing record carries the level that
    // follows the history, as a transition at n would.
    if (c == 0) {
        real.append(n, uint8_t(!v));
    } else if (c == real.samples_count()) {
        // Writing the record the replay has just written would report a
        // transition that never happened.
        if (!written) real.append(n, v);
    } else {
        real.append(c, v);
        real.append_idle(n, uint8_t(!v));
    }
}

}  // namespace trs
