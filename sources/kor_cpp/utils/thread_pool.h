#pragma once
// A small fixed-size worker pool: submit() returns a future, wait_for_tasks()
// blocks until the queue is drained and every worker idles, and destruction
// finishes the queued tasks before joining the workers.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kor {

class thread_pool {
public:
    explicit thread_pool(std::size_t threads);
    ~thread_pool();
    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    template <typename F>
    auto submit(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(task));
        auto future = job->get_future();
        enqueue([job] { (*job)(); });
        return future;
    }

    void wait_for_tasks();
    std::size_t size() const { return workers_.size(); }

private:
    void enqueue(std::function<void()> job);
    void worker_loop();

    std::mutex mutex_;
    std::condition_variable job_ready_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace kor
