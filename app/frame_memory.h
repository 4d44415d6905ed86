// Memory of frame-sized buffers: the pixels of images and worlds and the
// bytes of encoded files. A run allocates buffers of the same few sizes for
// every frame; large ones (2 MiB and more) are mapped on their own, backed
// by huge pages where the system has them, and kept when freed for the next
// request of the same size, so that a run's pages are faulted in once, a
// few at a time, instead of one small page at a time.
#pragma once

#include <cstddef>

namespace velnor {

// At least bytes bytes, aligned as operator new aligns them (large blocks to
// 64 bytes); throws std::bad_alloc.
void* frame_memory_take(std::size_t bytes);
// Gives back a block of frame_memory_take(bytes).
void frame_memory_give(void* p, std::size_t bytes) noexcept;

// Whether large blocks are pooled (not under AddressSanitizer, which watches
// every block itself).
bool frame_memory_pooled();
// The blocks kept for reuse, and how many bytes they hold.
struct FrameMemoryKept {
    std::size_t blocks = 0, bytes = 0;
};
FrameMemoryKept frame_memory_kept();

} // namespace velnor
