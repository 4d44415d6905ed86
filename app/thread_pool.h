// The host's threads for the effect's iteration suite: a fixed set of
// workers that, together with the calling thread, run every index of one
// job and return when all have finished.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velnor {

class ThreadPool {
public:
    // threads: how many threads work on a job, the caller included (>= 1).
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threads() const { return (int)workers_.size() + 1; }

    // Runs fn(thread_index, i) for every i in [0, count); returns after the
    // last call has returned. Jobs from several threads take turns.
    void run(std::int32_t count, const std::function<void(int, std::int32_t)>& fn);

private:
    void work(int thread);
    void drain(int thread);

    std::vector<std::thread> workers_;
    std::mutex runMutex_; // one job at a time
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int, std::int32_t)>* job_ = nullptr;
    std::int32_t count_ = 0;
    std::int32_t next_ = 0;
    std::int32_t finished_ = 0;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
};

} // namespace velnor
