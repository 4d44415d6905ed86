// The process-wide worker pool: hardware threads minus one workers plus the
// calling thread run the tasks of one job at a time.
#pragma once

#include <cstdint>

#include "backends/backend.h"

// Creates the pool once per process (again on the next use if starting a
// thread failed) and returns the number of threads that work on a job,
// the caller included.
std::int32_t pool_size();

// Number of worker threads currently running (0 after shutdown).
std::int32_t pool_worker_threads();

// Stops and joins every worker. Runs when the library is unloaded; calling
// it earlier is allowed, after which jobs run on the calling thread only.
void pool_shutdown();
