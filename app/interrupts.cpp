#include "app/interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace velnor {

namespace {

// Never destroyed: the waiting thread may use it while the process exits.
struct Registry {
    std::mutex mutex;
    std::set<std::string> paths;
};

Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Waits for one of the blocked signals, removes the registered files with
// the registry lock held for good (no file can be created or renamed after
// that), and ends the process by the signal itself, so that the caller sees
// how it ended.
void wait_for_interrupt(sigset_t set)
{
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    Registry& r = registry();
    r.mutex.lock();
    for (const std::string& p : r.paths) unlink(p.c_str());
    static const char msg[] = "velnor: interrupted; temporary files removed\n";
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

} // namespace

void install_interrupt_cleanup()
{
    registry();
    sigset_t set;
    sigemptyset(&set);
    int count = 0;
    for (int sig : kSignals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
        ++count;
    }
    if (count == 0) return;
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(wait_for_interrupt, set).detach();
}

std::unique_lock<std::mutex> hold_interrupts() { return std::unique_lock<std::mutex>(registry().mutex); }

void track_temp(const std::string& path) { registry().paths.insert(path); }

void untrack_temp(const std::string& path) { registry().paths.erase(path); }

} // namespace velnor
