#pragma once
// One background thread that runs jobs in the order they are submitted: the
// capture-file writers have channel blocks read from the library on it while
// they format the blocks they already have.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "kor_cpp/utils/thread_annotations.h"

namespace orvel_cli {

class background_reader {
public:
    background_reader();
    // Runs the jobs still queued, then joins the thread.
    ~background_reader();
    background_reader(const background_reader&) = delete;
    background_reader& operator=(const background_reader&) = delete;

    // The future holds the job's exception, if it throws.
    std::future<void> submit(std::function<void()> job) EXCLUDES(mutex_);

private:
    void run() EXCLUDES(mutex_);

    kor::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> jobs_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;  // last: started once the members above exist
};

}  // namespace orvel_cli
