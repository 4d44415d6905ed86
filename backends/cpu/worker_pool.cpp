// One job at a time: the caller publishes it under run_mutex, every worker
// takes indices from a shared atomic counter, and the job ends only when
// each worker has reported it done, so no task of a job can still be running
// when the next one starts.
#include "backends/cpu/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

struct Pool {
    std::vector<std::thread> threads;
    std::mutex state_mutex;
    std::mutex run_mutex;
    std::condition_variable work_cv;
    std::condition_variable done_cv;
    VNTask task = nullptr;
    void* task_ctx = nullptr;
    std::int32_t count = 0;
    std::int32_t done = 0;
    std::int32_t size = 1;
    std::int32_t generation = 0;
    std::atomic<std::int32_t> next{0};
    bool stop = false;
    // Worker threads running; read without a lock by the inline path.
    std::atomic<std::int32_t> workers{0};
};

// Never destroyed: workers are joined by pool_shutdown, which runs from the
// library's exit handlers before static destructors could matter.
Pool& pool()
{
    static Pool* p = new Pool;
    return *p;
}

std::once_flag g_created;

void take_indices(Pool& p)
{
    for (;;) {
        std::int32_t i = p.next.fetch_add(1);
        if (i >= p.count) break;
        p.task(p.task_ctx, i);
    }
}

void worker_loop(Pool* p)
{
    // A new thread inherits the floating-point state of the one that made
    // the pool, which may be a host thread with flush-to-zero on.
    vn::platform::FloatModeScope floatMode;
    std::unique_lock<std::mutex> lock(p->state_mutex);
    std::int32_t seen = 0;
    while (!p->stop) {
        std::int32_t g = p->generation;
        if (g == seen) {
            p->work_cv.wait(lock);
            continue;
        }
        lock.unlock();
        take_indices(*p);
        lock.lock();
        p->done += 1;
        lock.unlock();
        p->done_cv.notify_one();
        lock.lock();
        seen = g;
    }
}

void create_pool()
{
    Pool& p = pool();
    unsigned n = vn::platform::processor_count();
    if (n == 0) n = 1;
    {
        std::lock_guard<std::mutex> lock(p.state_mutex);
        p.threads.clear();
        p.size = 1;
        p.generation = 0;
        p.next = 0;
        p.stop = false;
    }
    // The thread list, size and worker count change only under state_mutex,
    // where pool_worker_threads and pool_shutdown read them.
    try {
        {
            // Reserved first, so that a started thread always finds its place.
            std::lock_guard<std::mutex> lock(p.state_mutex);
            p.threads.reserve(n - 1);
        }
        for (unsigned i = 1; i < n; ++i) {
            std::thread t(worker_loop, &p);
            std::lock_guard<std::mutex> lock(p.state_mutex);
            p.threads.push_back(std::move(t));
        }
    } catch (...) {
        // Stop what was started so that the next attempt begins afresh.
        pool_shutdown();
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(p.state_mutex);
        p.size = (std::int32_t)n;
        p.workers = (std::int32_t)(n - 1);
    }
    vn::platform::at_unload(pool_shutdown);
}

void ensure_pool() { std::call_once(g_created, create_pool); }

} // namespace

std::int32_t pool_size()
{
    ensure_pool();
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.state_mutex);
    return p.size;
}

std::int32_t pool_worker_threads()
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.state_mutex);
    return (std::int32_t)p.threads.size();
}

void pool_shutdown()
{
    Pool& p = pool();
    std::lock_guard<std::mutex> run(p.run_mutex);
    {
        std::lock_guard<std::mutex> lock(p.state_mutex);
        p.stop = true;
    }
    p.work_cv.notify_all();
    for (auto& t : p.threads)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(p.state_mutex);
    p.threads.clear();
    p.size = 1;
    p.workers = 0;
}

void pool_parallel_for(void* /*context*/, std::int32_t count, VNTask task, void* task_ctx)
{
    ensure_pool();
    if (count <= 0) return;
    Pool& p = pool();
    if (count == 1 || p.workers.load() == 0) {
        for (std::int32_t i = 0; i < count; ++i) task(task_ctx, i);
        return;
    }
    std::unique_lock<std::mutex> run(p.run_mutex);
    const std::int32_t workers = p.workers.load();
    if (workers == 0) { // shut down while this caller waited
        run.unlock();
        for (std::int32_t i = 0; i < count; ++i) task(task_ctx, i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(p.state_mutex);
        p.task = task;
        p.task_ctx = task_ctx;
        p.count = count;
        p.next.exchange(0);
        p.done = 0;
        // Workers only compare generations for inequality, so the counter may
        // wrap; the increment is unsigned so that the wrap is defined.
        p.generation = (std::int32_t)((std::uint32_t)p.generation + 1u);
    }
    p.work_cv.notify_all();
    take_indices(p);
    std::unique_lock<std::mutex> lock(p.state_mutex);
    while (p.done != workers) p.done_cv.wait(lock);
    p.task = nullptr;
}
