// The process-wide cache of host blocks. Every block carries its usable size
// in a 64-byte header below the address handed out, so that a block can go
// back to the cache without its owner knowing how large it really is.
//
// Blocks are reused when they are at most a quarter plus 4 KiB larger than
// asked for: the renders of one shot repeat their sizes exactly, and a
// preview whose region changes a little still finds its blocks. Cached
// blocks stay resident, which is the point: a fresh block costs one page
// fault per 4 KiB on first touch, about eight thousand for one 1080p image.
#include "backends/cpu/host_cache.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define VN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VN_ASAN 1
#endif
#endif
#if VN_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr std::uint64_t kHeader = 64;

// Under AddressSanitizer a cached block is poisoned as a whole, and a
// reused block beyond the bytes asked for, so that reuse hides neither a
// use after give nor a write past the end.
void poison(void* p, std::uint64_t bytes)
{
#if VN_ASAN
    ASAN_POISON_MEMORY_REGION(p, (std::size_t)bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

void unpoison(void* p, std::uint64_t bytes)
{
#if VN_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, (std::size_t)bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

std::uint64_t& size_of(void* block) { return *(static_cast<std::uint64_t*>(block) - 1); }
void* base_of(void* block) { return static_cast<char*>(block) - kHeader; }

void release(void* block) { vn::platform::aligned_free(base_of(block)); }

struct Entry {
    void* block;
    std::uint64_t size;
};

struct Cache {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Entry> entries; // oldest first
    std::uint64_t bytes = 0;
    std::uint64_t capacity = (std::uint64_t)1 << 30;
    double idleSeconds = 3.0;
    std::int32_t users = 0;
    std::uint64_t lastUse = 0;
    std::thread trimThread;
    bool threadStarted = false;
    bool stopping = false;
};

// Never destroyed: the trim thread is joined by cache_shutdown, which runs
// from the library's exit handlers.
Cache& cache()
{
    static Cache* c = new Cache;
    return *c;
}

void free_all(std::vector<Entry>& out)
{
    for (const Entry& e : out) {
        unpoison(e.block, e.size);
        release(e.block);
    }
    out.clear();
}

// Removes entries, oldest first, until bytes + incoming fits the capacity;
// the caller frees them outside the lock.
void evict_for(Cache& c, std::uint64_t incoming, std::vector<Entry>& out)
{
    std::size_t n = 0;
    while (n < c.entries.size() && c.bytes + incoming > c.capacity) {
        c.bytes -= c.entries[n].size;
        out.push_back(c.entries[n]);
        ++n;
    }
    c.entries.erase(c.entries.begin(), c.entries.begin() + (std::ptrdiff_t)n);
}

void trim_loop(Cache* c)
{
    std::unique_lock<std::mutex> lock(c->mutex);
    while (!c->stopping) {
        c->wake.wait_for(lock, std::chrono::milliseconds(500), [c] { return c->stopping; });
        if (c->stopping) break;
        const double idle = (double)(vn::platform::steady_ns() - c->lastUse) / 1e9;
        if (c->entries.empty() || c->users > 0 || idle < c->idleSeconds) continue;
        std::vector<Entry> out;
        out.swap(c->entries);
        c->bytes = 0;
        lock.unlock();
        free_all(out);
        lock.lock();
    }
}

void cache_shutdown()
{
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.stopping = true;
    }
    c.wake.notify_all();
    if (c.trimThread.joinable()) c.trimThread.join();
    host_cache_flush();
}

// Starts the trim thread with the first block kept. False when no thread
// can be started: the block is then not kept, since nothing would give it
// back when the process stops rendering.
bool ensure_trim_thread(Cache& c)
{
    if (c.threadStarted) return true;
    try {
        c.trimThread = std::thread(trim_loop, &c);
    } catch (...) {
        return false;
    }
    c.threadStarted = true;
    vn::platform::at_unload(cache_shutdown);
    return true;
}

// Whole 64-byte lines, at least one; 0 when the size cannot be allocated.
std::uint64_t lines_for(std::uint64_t bytes)
{
    if (bytes > UINT64_MAX / 2) return 0;
    return bytes == 0 ? 64 : (bytes + 63) & ~(std::uint64_t)63;
}

} // namespace

void* host_block_take(std::uint64_t bytes)
{
    const std::uint64_t need = lines_for(bytes);
    if (need == 0 || need > SIZE_MAX - kHeader) return nullptr;
    Cache& c = cache();
    void* found = nullptr;
    std::uint64_t foundSize = 0;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.lastUse = vn::platform::steady_ns();
        const std::uint64_t limit = need + need / 4 + 4096;
        std::size_t best = c.entries.size();
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const std::uint64_t s = c.entries[i].size;
            if (s < need || s > limit) continue;
            if (best == c.entries.size() || s < c.entries[best].size) best = i;
        }
        if (best != c.entries.size()) {
            found = c.entries[best].block;
            foundSize = c.entries[best].size;
            c.bytes -= foundSize;
            c.entries.erase(c.entries.begin() + (std::ptrdiff_t)best);
        }
    }
    if (found) {
        unpoison(found, need);
        return found;
    }
    void* base = vn::platform::aligned_alloc((std::size_t)(need + kHeader), 64);
    if (!base) {
        host_cache_flush();
        base = vn::platform::aligned_alloc((std::size_t)(need + kHeader), 64);
        if (!base) return nullptr;
    }
    void* block = static_cast<char*>(base) + kHeader;
    size_of(block) = need;
    return block;
}

void host_block_give(void* block)
{
    if (!block) return;
    const std::uint64_t size = size_of(block);
    Cache& c = cache();
    std::vector<Entry> evicted;
    bool kept = false;
    poison(block, size); // before another thread can take it
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.lastUse = vn::platform::steady_ns();
        if (!c.stopping && size <= c.capacity && ensure_trim_thread(c)) {
            try {
                evicted.reserve(c.entries.size());
                c.entries.reserve(c.entries.size() + 1);
                evict_for(c, size, evicted);
                c.entries.push_back({block, size});
                c.bytes += size;
                kept = true;
            } catch (...) {
                // No room for the lists: the block is freed below.
            }
        }
    }
    free_all(evicted);
    if (!kept) {
        unpoison(block, size);
        release(block);
    }
}

void host_cache_enter()
{
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.users;
}

void host_cache_leave()
{
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.users > 0) --c.users;
    c.lastUse = vn::platform::steady_ns();
}

void host_cache_flush()
{
    Cache& c = cache();
    std::vector<Entry> out;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        out.swap(c.entries);
        c.bytes = 0;
    }
    free_all(out);
}

std::uint64_t host_cache_bytes()
{
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.bytes;
}

HostCacheLimits host_cache_limits()
{
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return {c.capacity, c.idleSeconds};
}

void host_cache_set_limits(const HostCacheLimits& limits)
{
    Cache& c = cache();
    std::vector<Entry> evicted;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.capacity = limits.capacity;
        c.idleSeconds = limits.idleSeconds;
        evict_for(c, 0, evicted);
    }
    free_all(evicted);
}
