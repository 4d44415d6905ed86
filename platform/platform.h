// The only place for operating-system specifics: dynamic libraries, aligned
// memory, the processor, clocks, environment and the temporary directory.
// A Windows build replaces platform.cpp and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vn::platform {

// Aligned host memory; alignment is a power of two. Returns null on
// failure. Blocks of 256 KiB and more are taken from the system and given
// back to it by aligned_free, so memory stays flat however many renders of
// large frames follow each other. aligned_free(null) does nothing.
void* aligned_alloc(std::size_t bytes, std::size_t alignment);
void aligned_free(void* p);

// For a program that allocates frames of the same sizes over and over: the
// process's allocator keeps the memory it is given back, in one pool, for
// the next requests, instead of returning it to the system and faulting
// fresh pages in for every frame. Call before any thread starts. Does
// nothing where the allocator has no such settings.
void keep_freed_memory();

// Monotonic clock in nanoseconds.
std::uint64_t steady_ns();

// Environment: whether the variable exists (any value, also empty), and its
// value (empty when absent).
bool env_exists(const char* name);
std::string env_value(const char* name);

// Processors the system reports; at least 1.
unsigned processor_count();

// Directory for temporary files from TMPDIR, TEMP, TMP (first non-empty),
// else the system default; trailing '/' removed, except from the root "/".
std::string temp_dir();

// Dynamic libraries.
void* library_open(const char* path);
void* library_symbol(void* library, const char* name);
void library_close(void* library);
std::string library_error();
// The next definition of a C function after the calling program's own in
// the dynamic loader's search order: the library's original of a function
// the program replaces. Null where there is none.
void* next_symbol(const char* name);

// The file name of the OpenCL runtime library (the ICD loader) that the
// dynamic loader resolves on this system.
const char* opencl_library_name();
// The file name of the CUDA driver library.
const char* cuda_library_name();

// Runs fn when this library is unloaded (at process exit at the latest).
void at_unload(void (*fn)());

// The floating-point control state the kernels' bit-identical results rely
// on, held for the life of the object on the thread that made it: round to
// nearest, subnormals kept (no flush-to-zero, no denormals-are-zero) and
// every exception masked. The thread's previous state, the host's choice on
// the host's threads, comes back when the object goes.
class FloatModeScope {
public:
    FloatModeScope();
    ~FloatModeScope();
    FloatModeScope(const FloatModeScope&) = delete;
    FloatModeScope& operator=(const FloatModeScope&) = delete;

private:
    unsigned saved_;
};

// CPUID leaf/subleaf into regs (eax, ebx, ecx, edx); XGETBV of register 0.
// Both answer zeros on processors without them.
void cpuid(unsigned leaf, unsigned subleaf, unsigned regs[4]);
std::uint64_t xgetbv0();

} // namespace vn::platform

// Files in directories that other users share (the temporary directory).
#include <cstdio>

namespace vn::platform {

// Opens path for writing as a binary stream. A symbolic link at path is not
// followed, a file that is not a regular file owned by this user or that has
// other names (hard links) is refused,
// and a file created here gets owner-only permissions. append: writes go to
// the end; otherwise the file is emptied. Null on failure.
std::FILE* open_private_file(const char* path, bool append);

// Gives the file at from the name to, replacing a file of that name in one
// step, so that readers see the old file or the new one whole. False when it
// cannot (from is left where it was).
bool replace_file(const char* from, const char* to);

// A name beside path that no other thread or process of this machine uses
// at the same time, for a file that replace_file later moves to path.
std::string unique_sibling_name(const std::string& path);

// Whether path names a regular file itself (not through a symbolic link) or
// nothing yet: the kind of name replace_file can safely give a new file.
bool names_plain_file(const char* path);

// Whether path can be opened for reading. Reads nothing and never waits (a
// named pipe without a writer does not block the caller).
bool file_readable(const char* path);

} // namespace vn::platform
