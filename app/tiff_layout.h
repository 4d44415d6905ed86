// Whether a TIFF file holds all of its image's data: the check velnor makes
// of a TIFF file that its library wrote, in place of decoding it again.
#pragma once

#include <string>

namespace velnor {

// Reads the file's header and first directory: 1 when every strip or tile
// the directory lists lies within the file, 0 when the directory or some of
// the data lies beyond its end (a file cut short), -1 when the file is no
// classic TIFF file or its directory has another form (the caller then
// decodes the file to check it).
int tiff_data_within(const std::string& path);

} // namespace velnor
