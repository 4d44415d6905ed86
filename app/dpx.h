// DPX files of 10-bit RGB samples, three to a 32-bit word (filled, method
// A): the layout scanners and finishing tools write most, and the one
// velnor writes for them. Their pixels are unpacked and packed here, to
// exactly the values the image library reads and the bytes it writes, in a
// fraction of its time. Every other DPX layout is left to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <OpenImageIO/imageio.h>

#include "app/media.h"

namespace velnor {

// Why a DPX file is shorter than the total size its header declares (the
// image library reads such a file of 10-bit samples without a word); empty
// when it is whole, declares no size, or is no DPX file.
std::string dpx_cut_short(const std::string& path);

// The pixels of a DPX file of that layout, `width` x `height` as its header
// declares, into an RGBA 16-bit frame: a 10-bit value v becomes
// v << 6 | v >> 4, alpha opaque. False when the file has another layout or
// holds fewer bytes than its pixels need: the caller then reads it with the
// library (which writes every pixel of the frame again).
bool read_dpx_rgb10(const std::string& path, int width, int height, Image& frame);
// The same, handing the frame's rows to `band` a band at a time as they are
// unpacked instead of keeping them: for a caller that converts them further
// while they are in the cache. False after some bands where the file ends
// early after all.
bool read_dpx_rgb10(const std::string& path, int width, int height, const FrameBand& band);

// The DPX file the image library writes for the image description `desc`
// (opened as `path`) from an RGBA 16-bit frame, each sample kept to its top
// 10 bits: the library writes the header, for one pixel, and the size
// fields and the pixels are filled in here. False when the description asks
// for another layout or the library's header is not of the form expected:
// the caller then writes the file with the library.
bool encode_dpx_rgb10(const std::string& path, const OIIO::ImageSpec& desc, const Image& frame, FrameBytes& file);
// The same for a frame of width x height whose rows come from `rows` a band
// at a time: `rows` rows from y, RGBA 16-bit, either its own or written into
// `scratch` (room for that many rows of width x 4 samples), valid until the
// next call.
using Rgba16Rows = std::function<const std::uint16_t*(int y, int rows, std::uint16_t* scratch)>;
bool encode_dpx_rgb10(const std::string& path, const OIIO::ImageSpec& desc, int width, int height,
                      const Rgba16Rows& rows, FrameBytes& file);

namespace detail {
// `pixels` words of a file in either byte order to RGBA 16-bit, and back.
void unpack_rgb10(const std::uint8_t* words, bool bigEndian, std::size_t pixels, std::uint16_t* rgba);
void pack_rgb10(const std::uint16_t* rgba, bool bigEndian, std::size_t pixels, std::uint8_t* words);
} // namespace detail

} // namespace velnor
