/*
 * Runs submitted jobs one at a time, in submission order, on a single worker thread; each job
 * becomes a packaged_task whose future carries its completion or exception back to the submitter.
 */
#include "background_reader.h"

#include <utility>

namespace orvel_cli {

background_reader::background_reader() : thread_([this] { run(); }) {}

background_reader::~background_reader() {
    {
        kor::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

std::future<void> background_reader::submit(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
        kor::lock_guard lock(mutex_);
        jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done;
}

void background_reader::run() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            kor::unique_lock lock(mutex_);
            while (!stopping_ && jobs_.empty()) wake_.wait(lock.native());
            // Reached only once stopping_ is set and the queue is drained, so jobs queued before
            // destruction still run before the destructor's join returns.
            if (jobs_.empty()) return;  // stopping, nothing left
            task = std::move(jobs_.front());
            jobs_.pop_front();
        }
        task();  // an exception lands in the task's future
    }
}

}  // namespace orvel_cli
