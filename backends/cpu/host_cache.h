// Host memory of the CPU renderer, kept across renders: the CPU backend's
// buffers and the working memory of the vectorised code come from here and
// go back here, so that a render that repeats the previous one's sizes
// touches no fresh page. The cache is process-wide and bounded in bytes; an
// idle cache gives everything back to the system.
#pragma once

#include <cstdint>

// A block of at least bytes bytes, 64-byte aligned, with undefined contents:
// a cached block when one fits (at most a quarter plus 4 KiB larger than
// asked for), else a new one. Null when the system has no memory even after
// the cache was emptied, or for bytes beyond what can be allocated.
void* host_block_take(std::uint64_t bytes);
// Gives a block from host_block_take back. The cache keeps it unless it
// alone exceeds the cache's bound; older blocks are freed to make room.
// Null does nothing.
void host_block_give(void* block);

// A CPU backend counts as a user of the cache while it lives. When no user
// is left and the cache has not been used for its idle time, its trim
// thread frees every cached block.
void host_cache_enter();
void host_cache_leave();

// Frees every cached block now.
void host_cache_flush();
// Bytes held in cached blocks (not counting blocks handed out).
std::uint64_t host_cache_bytes();

// The bound of the cached bytes (1 GiB) and the idle time after which an
// unused cache is emptied (3 s). Tests and benchmarks may change them; a
// lower bound frees the oldest blocks at once.
struct HostCacheLimits {
    std::uint64_t capacity;
    double idleSeconds;
};
HostCacheLimits host_cache_limits();
void host_cache_set_limits(const HostCacheLimits& limits);
