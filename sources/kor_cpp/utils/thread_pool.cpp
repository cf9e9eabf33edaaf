/*
 * Runs jobs on a fixed set of threads that share one mutex-guarded deque: enqueue pushes a job and
 * wakes one worker, each worker pops a job and runs it outside the lock, and the worker that
 * leaves the queue empty with nothing running wakes wait_for_tasks.
 */
#include "kor_cpp/utils/thread_pool.h"

namespace kor {

thread_pool::thread_pool(std::size_t threads) {
    // With no worker, queued jobs would never run.
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

thread_pool::~thread_pool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    job_ready_.notify_all();
    for (auto& t : workers_) t.join();
}

void thread_pool::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    job_ready_.notify_one();
}

void thread_pool::wait_for_tasks() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

void thread_pool::worker_loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            job_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Only an empty queue ends a worker, so jobs queued before destruction still run.
            if (jobs_.empty()) return;  // stopping and drained
            job = std::move(jobs_.front());
            jobs_.pop_front();
            ++running_;
        }
        job();  // packaged_task keeps any exception in its future
        {
            std::lock_guard lock(mutex_);
            --running_;
            if (jobs_.empty() && running_ == 0) idle_.notify_all();
        }
    }
}

}  // namespace kor
