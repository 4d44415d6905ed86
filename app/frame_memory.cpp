#include "app/frame_memory.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define VN_FRAME_MEMORY_PLAIN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VN_FRAME_MEMORY_PLAIN 1
#endif
#endif

namespace velnor {

namespace {

// Under AddressSanitizer every block comes from operator new, whose blocks
// it watches for writes past their end and uses after their release.
#if VN_FRAME_MEMORY_PLAIN
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

// From this size on a block is mapped on its own (the platform layer maps
// such blocks from a huge page boundary and asks for huge pages).
constexpr std::size_t kLarge = (std::size_t)2 << 20;
// What the pool keeps at most: a run holds a handful of frames in its caches
// and queues, so this is enough to serve the next frames from kept blocks,
// and bounds what a run that changes sizes leaves unused.
constexpr std::size_t kKeepBlocks = 16;
constexpr std::size_t kKeepBytes = (std::size_t)1 << 30;

struct Block {
    void* p;
    std::size_t bytes; // its size class
};

// Large blocks come in whole huge pages, so that buffers whose sizes vary
// a little from frame to frame (encoded files) share a size class; the
// pages past a request's end are never touched.
std::size_t size_class(std::size_t bytes)
{
    return bytes <= SIZE_MAX - (kLarge - 1) ? (bytes + kLarge - 1) & ~(kLarge - 1) : 0;
}

struct Pool {
    std::mutex mutex;
    std::deque<Block> kept; // oldest first
    std::size_t bytes = 0;
};

Pool& pool()
{
    // Never destroyed: blocks may be given back while other statics go.
    static Pool* p = new Pool;
    return *p;
}

} // namespace

void* frame_memory_take(std::size_t bytes)
{
    // Smaller blocks as the standard allocator gives them.
    if (!kPooled || bytes < kLarge) return ::operator new(bytes);
    bytes = size_class(bytes);
    if (!bytes) throw std::bad_alloc();
    Pool& P = pool();
    {
        std::lock_guard<std::mutex> lock(P.mutex);
        // The most recently kept block of this size: its pages are the
        // likeliest to be in the caches still.
        for (auto it = P.kept.rbegin(); it != P.kept.rend(); ++it) {
            if (it->bytes != bytes) continue;
            void* p = it->p;
            P.bytes -= bytes;
            P.kept.erase(std::next(it).base());
            return p;
        }
    }
    void* p = vn::platform::aligned_alloc(bytes, 64);
    if (!p) throw std::bad_alloc();
    return p;
}

void frame_memory_give(void* p, std::size_t bytes) noexcept
{
    if (!p) return;
    if (!kPooled || bytes < kLarge) {
        ::operator delete(p);
        return;
    }
    bytes = size_class(bytes);
    Pool& P = pool();
    {
        std::lock_guard<std::mutex> lock(P.mutex);
        if (bytes <= kKeepBytes) {
            try {
                P.kept.push_back({p, bytes});
                P.bytes += bytes;
                p = nullptr;
            } catch (...) {
                // No room to note it: it goes back to the system below.
            }
        }
        while (!P.kept.empty() && (P.kept.size() > kKeepBlocks || P.bytes > kKeepBytes)) {
            P.bytes -= P.kept.front().bytes;
            vn::platform::aligned_free(P.kept.front().p);
            P.kept.pop_front();
        }
    }
    vn::platform::aligned_free(p);
}

bool frame_memory_pooled() { return kPooled; }

FrameMemoryKept frame_memory_kept()
{
    Pool& P = pool();
    std::lock_guard<std::mutex> lock(P.mutex);
    FrameMemoryKept k;
    k.blocks = P.kept.size();
    k.bytes = P.bytes;
    return k;
}

} // namespace velnor
