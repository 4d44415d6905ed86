// The diagnostic log: one-line messages appended to Velnor.log in the
// temporary directory, and the once-per-process decision whether noise
// measurements are kept between frames.
#pragma once

#include <string>

namespace vn::host {

// The directory from the first of TMPDIR, TEMP, TMP with a non-empty value
// (else "/tmp"), a "/" unless it already ends in "/" or "\", then
// "Velnor.log". Built anew for every message.
std::string log_file_path();

// Velnor.nokeep beside the log.
std::string marker_file_path();

// Writes "[Velnor 1.1.0] " + the formatted message + a line feed. A log that
// has grown past 1 MiB is emptied first. Never fails visibly: a log that
// cannot be opened loses the message.
void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether noise measurements are kept between frames: not when the variable
// VN_NO_NOISE_CACHE exists or the marker file can be opened. Decided and
// logged on the first call; the same answer afterwards.
bool noise_cache_enabled();

} // namespace vn::host
