// The program's commands.
#pragma once

#include "app/cli.h"

namespace velnor {

int run_denoise(const Options& o);
int run_profile(const Options& o);
int run_params(const Options& o);
int run_about(const Options& o);

} // namespace velnor
