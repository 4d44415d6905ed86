/*
 * Hands out a job's indices one at a time to the workers and the calling thread. run() publishes
 * the job under mutex_ and raises generation_, which wakes the workers; all of them then share
 * drain().
 */
#include "app/thread_pool.h"

namespace velnor {

ThreadPool::ThreadPool(int threads)
{
    for (int t = 1; t < threads; ++t) workers_.emplace_back([this, t] { work(t); });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

// Takes indices until none are left; the thread that finishes the last one
// wakes the caller.
void ThreadPool::drain(int thread)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (job_ && next_ < count_) {
        // Taken under the lock, so no index runs twice; fn itself runs unlocked.
        const std::int32_t i = next_++;
        const auto* fn = job_;
        lock.unlock();
        (*fn)(thread, i);
        lock.lock();
        if (++finished_ == count_) done_.notify_all();
    }
}

void ThreadPool::work(int thread)
{
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A worker that wakes late finds job_ null or joins the current job.
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
        }
        drain(thread);
    }
}

void ThreadPool::run(std::int32_t count, const std::function<void(int, std::int32_t)>& fn)
{
    if (count <= 0) return;
    if (workers_.empty() || count == 1) {
        for (std::int32_t i = 0; i < count; ++i) fn(0, i);
        return;
    }
    // Held until the job ends, so fn must not start another job on this pool.
    std::lock_guard<std::mutex> runLock(runMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &fn;
        count_ = count;
        next_ = 0;
        finished_ = 0;
        ++generation_;
    }
    wake_.notify_all();
    drain(0);
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting for finished_, not next_, keeps fn alive through the last call.
    done_.wait(lock, [&] { return finished_ == count_; });
    job_ = nullptr;
}

} // namespace velnor
