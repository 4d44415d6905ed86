// The program's commands.
#pragma once

#include <string>
#include <vector>

#include "app/cli.h"

namespace velnor {

class Layer;
class Session;
struct FileId;

// The files a run reads, by identity: every existing frame of the input at
// path (or of the mask).
void add_input_ids(const std::string& path, const Layer& layer, std::vector<FileId>& ids);

// Checks the output files of a run and its --save-preset before anything
// renders: free names (or --overwrite of regular files), none of them an
// input, directories that take new files. Throws usage errors.
void check_output_names(const Options& o, std::vector<std::string> files, const Session& session);

int run_denoise(const Options& o);
int run_profile(const Options& o);
int run_params(const Options& o);
int run_about(const Options& o);
int run_list_devices(const Options& o);

} // namespace velnor
