// Interrupts (SIGINT, SIGTERM, SIGHUP) end velnor without leaving temporary
// output files behind, and without ever leaving a partial file under a
// final name (files reach their final names only by rename).
//
// The signals are blocked in every thread and taken by one thread of their
// own with sigwait, so the cleanup is ordinary code: it takes the registry
// lock, removes every registered temporary file and ends the process by the
// same signal. A signal that the caller set to be ignored (nohup, a
// background job) stays ignored.
#pragma once

#include <mutex>
#include <string>

namespace velnor {

// Call first in main, before any thread is started: threads inherit the
// blocked signals from the thread that creates them.
void install_interrupt_cleanup();

// The registry of temporary files that an interrupt removes. Creating a
// file and registering it, or renaming it and dropping it, happen under
// hold_interrupts(), so an interrupt never sees a file that exists but is
// not registered.
std::unique_lock<std::mutex> hold_interrupts();
void track_temp(const std::string& path);   // with hold_interrupts() held
void untrack_temp(const std::string& path); // with hold_interrupts() held

} // namespace velnor
