// PNG files of 8- or 16-bit RGB or RGBA written by velnor's own code with
// the image library's header: the library writes the file for one pixel,
// which gives every chunk of metadata as it would write them, and velnor
// writes the pixels, every row with the "up" filter and the zlib stream
// coded by velnor::zlib (its run coder at level 1, libdeflate at the
// others), in a fraction of the time of the library's zlib.
#pragma once

#include <string>

#include <OpenImageIO/imageio.h>

#include "app/media.h"

namespace velnor {

// The PNG file for the image description `desc` (opened as `path`) from
// an RGBA frame of its size and sample depth (U8 for 8 bits, U16 for 16),
// its zlib stream at `level` (1 to 9). False when the description asks for
// another layout (grey, another depth, interlacing) or the library's file
// is not of the form expected: the caller then writes the file with the
// library.
bool encode_png(const std::string& path, const OIIO::ImageSpec& desc, const Image& frame, int level, FrameBytes& file);

// The pixels of a PNG file of 8- or 16-bit RGB or RGBA, width x height of
// `samples` (U8 or U16) as its header declares, into an RGBA frame as the
// image library reads them (alpha opaque where the file has none). False,
// with nothing said, for any other file and for one that does not decode
// whole and clean (a chunk's checksum, the stream, a filter): the caller
// then reads it with the library, which reports what is wrong.
bool read_png(const std::string& path, int width, int height, SampleType samples, Image& frame);

} // namespace velnor
