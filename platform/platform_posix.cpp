// POSIX implementation of the platform layer.
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <xmmintrin.h>
#endif

namespace vn::platform {

// Every block carries a header just below the pointer handed out: where
// the allocation starts and, for a mapped block, the length of its mapping
// (0 for a block from malloc).
//
// Blocks of at least 2 MiB (image planes and the scratch of the block
// stages) are mapped from a 2 MiB boundary and may be backed by the
// kernel's transparent huge pages: the kernels walk several planes of many
// megabytes at once, and with 4 KiB pages the translations of their rows
// do not fit the TLB (a 1080p frame about 2 % faster on two cores).
//
// Large blocks are mapped from the system and unmapped when freed. Left to
// malloc, a freed block of several megabytes raises glibc's mmap threshold
// to its size, the next blocks of that size come from the heap, and the
// heap, fragmented by the smaller blocks between them, keeps growing from
// render to render instead of returning what was freed.
namespace {

struct BlockHeader {
    void* base;
    std::size_t mapped;
};

constexpr std::size_t kMapFrom = (std::size_t)256 << 10;
constexpr std::size_t kHugePage = (std::size_t)2 << 20;

std::size_t page_size()
{
    static const std::size_t size = [] {
        const long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? (std::size_t)n : (std::size_t)4096;
    }();
    return size;
}

} // namespace

void* aligned_alloc(std::size_t bytes, std::size_t alignment)
{
    if (alignment < sizeof(BlockHeader)) alignment = sizeof(BlockHeader);
    if (alignment & (alignment - 1)) return nullptr;
    // Room for the header below the first aligned address past it.
    const std::size_t extra = alignment + sizeof(BlockHeader);
    if (bytes > SIZE_MAX - extra - page_size()) return nullptr;
    std::size_t length = bytes + extra;
    const bool map = length >= kMapFrom;
    void* base = nullptr;
    void* p = nullptr;
    if (map) {
        length = (length + page_size() - 1) & ~(page_size() - 1);
        // A huge block's mapping has room to start on a 2 MiB boundary; the
        // pages before it are never touched.
        const bool huge = length >= kHugePage && length <= SIZE_MAX - kHugePage;
        if (huge) length += kHugePage;
        base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        std::uintptr_t start = (std::uintptr_t)base;
        if (huge) start = (start + kHugePage - 1) & ~(std::uintptr_t)(kHugePage - 1);
        const std::uintptr_t first = start + sizeof(BlockHeader);
        p = (void*)((first + alignment - 1) & ~(std::uintptr_t)(alignment - 1));
        // The whole huge pages up to the block's end; the rest keeps small
        // pages, so that no huge page holds memory the block does not use.
        // Only advice: without huge pages the block works the same.
        const std::uintptr_t hugeEnd = ((std::uintptr_t)p + bytes) & ~(std::uintptr_t)(kHugePage - 1);
        if (huge && hugeEnd > start) madvise((void*)start, hugeEnd - start, MADV_HUGEPAGE);
    } else {
        // The block ends where the caller's bytes end, so that a sanitizer
        // sees a write past them.
        if (posix_memalign(&base, alignment, alignment + bytes) != 0) return nullptr;
        p = static_cast<char*>(base) + alignment;
    }
    BlockHeader* h = static_cast<BlockHeader*>(p) - 1;
    h->base = base;
    h->mapped = map ? length : 0;
    return p;
}

void aligned_free(void* p)
{
    if (!p) return;
    const BlockHeader* h = static_cast<const BlockHeader*>(p) - 1;
    if (h->mapped)
        munmap(h->base, h->mapped);
    else
        std::free(h->base);
}

std::uint64_t steady_ns()
{
    return (std::uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool env_exists(const char* name) { return std::getenv(name) != nullptr; }

std::string env_value(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

void keep_freed_memory()
{
#if defined(__GLIBC__)
    // Every block from the one main heap, none mapped on its own (large
    // blocks would otherwise be unmapped when freed), and the heap's top
    // never trimmed.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
}

unsigned processor_count()
{
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

std::string temp_dir()
{
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        std::string v = env_value(name);
        while (v.size() > 1 && v.back() == '/') v.pop_back();
        if (!v.empty()) return v;
    }
    return "/tmp";
}

void* library_open(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* library_symbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }
void library_close(void* library)
{
    if (library) dlclose(library);
}
void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }
std::string library_error()
{
    const char* e = dlerror();
    return e ? std::string(e) : std::string("unknown error");
}

// The ICD loader's versioned name: the unversioned libOpenCL.so comes only
// with the development package.
const char* opencl_library_name() { return "libOpenCL.so.1"; }
const char* cuda_library_name() { return "libcuda.so.1"; }

// atexit called from a shared library registers with that library's handle,
// so the handler runs when the library is unloaded or at exit, whichever
// comes first.
void at_unload(void (*fn)()) { std::atexit(fn); }

#if defined(__x86_64__) || defined(__i386__)
// MXCSR after reset: all six exceptions masked (bits 7 to 12), round to
// nearest (bits 13 and 14 clear), flush-to-zero (bit 15) and
// denormals-are-zero (bit 6) off, no status flags.
constexpr unsigned kDefaultMxcsr = 0x1F80u;

FloatModeScope::FloatModeScope() : saved_(_mm_getcsr()) { _mm_setcsr(kDefaultMxcsr); }
FloatModeScope::~FloatModeScope() { _mm_setcsr(saved_); }
#else
FloatModeScope::FloatModeScope() : saved_(0) {}
FloatModeScope::~FloatModeScope() {}
#endif

void cpuid(unsigned leaf, unsigned subleaf, unsigned regs[4])
{
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
#if defined(__x86_64__) || defined(__i386__)
    unsigned maxLeaf = __get_cpuid_max(leaf & 0x80000000u, nullptr);
    if (maxLeaf < leaf) return;
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
#else
    (void)leaf;
    (void)subleaf;
#endif
}

std::uint64_t xgetbv0()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned r[4];
    cpuid(1, 0, r);
    if (!(r[2] & (1u << 27))) return 0; // no OSXSAVE: XGETBV would fault
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((std::uint64_t)hi << 32) | lo;
#else
    return 0;
#endif
}

} // namespace vn::platform

// Files in shared directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

namespace vn::platform {

std::FILE* open_private_file(const char* path, bool append)
{
    // O_NONBLOCK keeps a named pipe planted at path from stalling the open;
    // the checks below refuse it, and a hard link (a second name of some
    // other file) as well. Emptying waits until the file is known to be our
    // own regular file with this one name.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0),
                          0600);
    if (fd < 0) return nullptr;
    struct stat st;
    const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
    const int fl = ours ? fcntl(fd, F_GETFL) : -1;
    if (!ours || fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || (!append && ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = fdopen(fd, append ? "ab" : "wb");
    if (!f) ::close(fd);
    return f;
}

bool replace_file(const char* from, const char* to) { return std::rename(from, to) == 0; }

std::string unique_sibling_name(const std::string& path)
{
    static std::atomic<unsigned> serial{0};
    return path + "." + std::to_string((long)getpid()) + "." + std::to_string(serial++) + ".tmp";
}

bool names_plain_file(const char* path)
{
    struct stat st;
    if (::lstat(path, &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

bool file_readable(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

} // namespace vn::platform
