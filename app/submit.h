// velnor submit: a shot rendered on a Slurm cluster. One job array has a
// task per chunk of frames, each running velnor denoise (this program and
// its plug-in, by absolute path) with the options of the submit; a second
// job, started once every task has ended, checks that each frame has its
// file and names those that do not. The frames come out as one run would
// make them (see farm.h), so the chunk size changes nothing in the result.
//
// Slurm is driven through its sbatch command, found on the PATH and run
// with an argument vector (no shell); the batch scripts go to it on
// standard input. Everything of the user's in a script (file names, values)
// stands in single quotes, so no name or value can become a command.
#pragma once

#include <string>
#include <vector>

#include "app/media.h"

namespace velnor {

class Session;

// The chunks of a run: the frame numbers from and to of each task.
struct Chunk {
    int first = 0, last = 0;
};
std::vector<Chunk> chunk_frames(const std::vector<int>& numbers, int size);

// A word as the shell reads it back unchanged: bare when it holds only
// characters the shell leaves alone, else in single quotes.
std::string shell_word(const std::string& word);

// The batch scripts: the job array of the render tasks, and the job that
// checks the frames.
struct BatchScripts {
    std::string tasks, check;
};
BatchScripts batch_scripts(const Session& session, const std::vector<Chunk>& chunks);

// Submits the frames (indices in present) that the checks of velnor denoise
// passed, or with --dry-run prints the scripts; returns the exit status.
int submit_frames(Session& session, PathKind outKind, const std::vector<int>& present);

// The absolute path of the program named, from the directories of PATH, or
// empty.
std::string find_on_path(const std::string& program);

} // namespace velnor
