// What lets a shot be rendered in pieces, by separate runs on separate
// machines, with the bytes of one run: frames already written are skipped,
// the frames a run lacks are found and named, and the effect's kept noise
// measurement is made the same way whichever frame a run starts with.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/cli.h"
#include "app/media.h"

namespace velnor {

class Session;

// Whether path holds a finished output: a regular file with content. velnor
// writes under a temporary name and renames only what is complete, so an
// interrupted write never passes this test.
bool complete_output(const std::string& path);

// --skip-existing: drops the frames whose output file is complete from
// present, numbers and files (kept in step) and says how many were kept.
// Only image outputs have a file per frame; a complete output that is one
// of the inputs is still refused. Throws usage errors.
void skip_complete_outputs(const Session& session, PathKind outKind, std::vector<int>& present,
                           std::vector<int>& numbers, std::vector<std::string>& files);

// With "Source Frame" set, the effect keeps the noise it measured on that
// frame for the frames after it, and how it measured depends on the frame
// being rendered: the source frame rendering itself counts every flat area
// it has, while another frame's render measures the source frame strictly
// (only areas neither transparent nor clipped) and falls back to its own
// frame when that finds too few. So that the kept measurement never
// depends on which frame a run starts with, a run that does not start at
// the source frame first shows the source frame in the Noise Samples view:
// every run then keeps the measurement that a run starting at the source
// frame makes, and the renders that follow reuse it.
void measure_source_frame_first(Session& session, const std::vector<int>& present, bool streamed);

// Checks that every frame of the run's range (--frames, else the whole
// input) has its complete output file, and says so. Throws AppError naming
// the frames that lack one, with failure added; failure alone when none
// lacks one but failure is given.
void verify_frames(const Session& session, const std::string& failure = "");

// Ranges of frame numbers (first, last) as a message names them: "1003,
// 1005 to 1010"; after the first four only how many more there are ("and
// 3 more " + noun).
std::string ranges_text(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges, const std::string& noun);

// velnor verify: every frame of the input in the range has its output.
int run_verify(const Options& o);

} // namespace velnor
