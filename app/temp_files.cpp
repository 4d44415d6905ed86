/*
 * Gives an output a temporary name and keeps that name in a table the signal handler can read. A
 * TempFile registers its name when built, and either commit() renames the file or the destructor
 * removes it. The handler covers the exit that runs no destructors.
 */
#include "app/temp_files.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/app_error.h"

namespace velnor {

namespace {

// The handler may only call async-signal-safe functions, so the registry is
// a fixed table of plain character buffers that it walks with unlink().
constexpr int kSlots = 8;
constexpr int kPathMax = 4096;
char g_paths[kSlots][kPathMax];
std::atomic<bool> g_used[kSlots];

int register_path(const std::string& p)
{
    // 4095 characters is the longest path that fits with its final zero. A result of -1, also
    // given when all slots are taken, means that just the handler misses the file; the destructor
    // still removes it.
    if (p.size() >= (std::size_t)kPathMax) return -1;
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (g_used[i].compare_exchange_strong(expected, true)) {
            std::memcpy(g_paths[i], p.c_str(), p.size() + 1);
            return i;
        }
    }
    return -1;
}

void unregister(int slot)
{
    if (slot >= 0) g_used[slot].store(false);
}

extern "C" void on_interrupt(int sig)
{
    for (int i = 0; i < kSlots; ++i)
        if (g_used[i].load()) unlink(g_paths[i]);
    static const char msg[] = "velnor: interrupted, temporary output removed\n";
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
    // _exit runs no destructors or atexit handlers; SIGINT (2) gives status 130.
    _exit(128 + sig);
}

std::atomic<unsigned> g_counter{0};

} // namespace

std::string temp_name_for(const std::string& final)
{
    namespace fs = std::filesystem;
    const fs::path p(final);
    const std::string name = p.filename().string();
    // The process id and the counter keep names apart between and within processes: out/a.exr may
    // become out/.velnor-1234-0-a.exr.
    const std::string tmp = ".velnor-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++) + "-" + name;
    return (p.parent_path() / tmp).string();
}

TempFile::TempFile(const std::string& final) : final_(final), temp_(temp_name_for(final))
{
    slot_ = register_path(temp_);
}

TempFile::~TempFile()
{
    // Removed before the slot is freed, so an interrupt in between still finds the name.
    if (!committed_) std::remove(temp_.c_str());
    unregister(slot_);
}

void TempFile::commit()
{
    // When this throws, committed_ is still false and the destructor removes the temporary file.
    if (std::rename(temp_.c_str(), final_.c_str()) != 0)
        throw AppError("cannot rename " + temp_ + " to " + final_ + ": " + std::strerror(errno));
    committed_ = true;
    unregister(slot_);
    // Keeps the destructor from freeing a slot that another TempFile may have taken since.
    slot_ = -1;
}

void install_interrupt_cleanup()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

} // namespace velnor
