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

// Monotonic clock in nanoseconds.
std::uint64_t steady_ns();

// Environment: whether the variable exists (any value, also empty), and its
// value (empty when absent).
bool env_exists(const char* name);
std::string env_value(const char* name);

// Processors the system reports; at least 1.
unsigned processor_count();

// Directory for temporary files from TMPDIR, TEMP, TMP (first non-empty),
// else the system default; never ends in a separator.
std::string temp_dir();

// Dynamic libraries.
void* library_open(const char* path);
void* library_symbol(void* library, const char* name);
void library_close(void* library);
std::string library_error();

// Runs fn when this library is unloaded (at process exit at the latest).
void at_unload(void (*fn)());

// CPUID leaf/subleaf into regs (eax, ebx, ecx, edx); XGETBV of register 0.
// Both answer zeros on processors without them.
void cpuid(unsigned leaf, unsigned subleaf, unsigned regs[4]);
std::uint64_t xgetbv0();

} // namespace vn::platform

// Files in directories that other users share (the temporary directory).
#include <cstdio>

namespace vn::platform {

// Opens path for writing as a binary stream. A symbolic link at path is not
// followed, a file that is not a regular file owned by this user is refused,
// and a file created here gets owner-only permissions. append: writes go to
// the end; otherwise the file is emptied. Null on failure.
std::FILE* open_private_file(const char* path, bool append);

// Whether path can be opened for reading. Reads nothing and never waits (a
// named pipe without a writer does not block the caller).
bool file_readable(const char* path);

} // namespace vn::platform
