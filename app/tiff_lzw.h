// TIFF files of 8- or 16-bit RGB or RGBA with LZW compression, written by
// velnor: the image library writes the file for one pixel, which gives the
// header and every field and block of metadata it writes for the
// description; velnor keeps those bytes where they are, adds the frame's
// strips, coded by its own LZW coder (several times faster than the
// library's), and a directory of its own that lists them, with the fields
// of the library's directory otherwise unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <OpenImageIO/imageio.h>

#include "app/media.h"

namespace velnor {

// TIFF's LZW code of one strip, as the library writes it: a clear code
// first, codes of 9 to 12 bits most significant bit first, the width
// growing one code early, a clear code where the table is full, and the
// end code. dest needs room for lzw_bound(n) bytes; returns the length.
std::size_t lzw_bound(std::size_t n);
std::size_t lzw_encode(const std::uint8_t* source, std::size_t n, std::uint8_t* dest);

// Rows y .. y + rows - 1 of the frame as RGBA samples of its type (U8 or
// U16), rowBytes apart.
using RgbaRows = std::function<void(int y, int rows, std::uint8_t* dst, std::size_t rowBytes)>;

// The file of desc (8- or 16-bit unsigned, 3 or 4 channels, LZW, width x
// height pixels) from the rows; false, with nothing in `file`, for a
// description the library writes in another form (tiles, planes, another
// byte order or compression, BigTIFF), which the caller then writes
// through the library.
bool encode_tiff_lzw(const std::string& path, const OIIO::ImageSpec& desc, int width, int height,
                     const RgbaRows& rows, FrameBytes& file);

} // namespace velnor
