// Shutting the worker pool down: its own executable, because the pool of a
// process stays shut once joined.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backends/backend.h"
#include "backends/cpu/worker_pool.h"

namespace {

struct JobRecord {
    std::vector<std::atomic<int>> hits;
    std::vector<std::thread::id> threads;
    explicit JobRecord(int n) : hits(n), threads(n) {}
    static void task(void* ctx, std::int32_t i)
    {
        auto* r = static_cast<JobRecord*>(ctx);
        r->threads[i] = std::this_thread::get_id();
        r->hits[i].fetch_add(1);
    }
};

// Threads of this process as the kernel counts them, or -1 where unknown.
int process_threads()
{
#ifdef __linux__
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
#endif
    return -1;
}

} // namespace

// The pool starts on first use while other threads may already ask for its
// worker count (ThreadSanitizer shows an unguarded count). First in this
// file, so that it sees the pool start.
TEST(WorkerPoolStart, CountsAreReadUnderTheLockWhileThePoolStarts)
{
    std::atomic<bool> started{false};
    std::thread reader([&] {
        while (!started.load()) {
        }
        for (int i = 0; i < 20000 && pool_worker_threads() == 0; ++i) {
        }
    });
    started = true;
    const int size = pool_size();
    reader.join();
    EXPECT_GE(size, 1);
    EXPECT_EQ(pool_worker_threads(), size - 1);
}

TEST(WorkerPoolShutdown, JoinsEveryWorkerAndLaterJobsRunOnTheCaller)
{
    const int size = pool_size();
    JobRecord before(64);
    pool_parallel_for(nullptr, 64, &JobRecord::task, &before);
    for (auto& h : before.hits) ASSERT_EQ(h.load(), 1);
    EXPECT_EQ(pool_worker_threads(), size - 1);
    const int threadsBefore = process_threads();

    pool_shutdown();
    EXPECT_EQ(pool_worker_threads(), 0);
    if (threadsBefore > 0) {
        EXPECT_EQ(process_threads(), threadsBefore - (size - 1));
    }
    EXPECT_EQ(pool_size(), 1);

    JobRecord after(64);
    pool_parallel_for(nullptr, 64, &JobRecord::task, &after);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(after.hits[i].load(), 1) << i;
        EXPECT_EQ(after.threads[i], std::this_thread::get_id()) << i;
    }

    // Shutdown runs once more when the process exits; a second call is harmless.
    pool_shutdown();
    EXPECT_EQ(pool_worker_threads(), 0);
}
