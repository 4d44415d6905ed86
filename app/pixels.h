// Conversions between the frames of files (RGBA, 8-bit, 16-bit or float)
// and the host's worlds (ARGB in the project's depth: 8 bits, 16 bits in
// 0..32768, or float).
//
// Integer conversions round to nearest; float to integer clamps to the
// range first (NaN counts as 0). An 8-bit or 16-bit value survives a trip
// through a float world exactly, and an 8-bit value one through a 16-bit
// world; 16-bit file values do not survive a 16-bit world, whose 0..32768
// holds a little more than 15 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/media.h"
#include "host/host_sdk.h"

namespace velnor {

// A world and the memory behind it.
struct HostWorld {
    PF_EffectWorld world = {};
    FrameBytes pixels;
};

int world_pixel_bytes(PF_PixelFormat format);
PF_PixelFormat pixel_format_for_depth(int bits);
int depth_of(PF_PixelFormat format);

// A world; hostRef becomes world.host_ref. Its pixels are zeroed, or with
// `cleared` false left for the caller to write (the padding after each row
// and after the last is zeroed either way).
std::shared_ptr<HostWorld> make_world(int width, int height, PF_PixelFormat format, void* hostRef,
                                      bool cleared = true);
// Every pixel of the world zeroed.
void clear_world(HostWorld& w);

// Writes every pixel of the world, which has the image's size.
void image_to_world(const Image& image, PF_PixelFormat format, HostWorld& world);
// Rows y0 .. y0 + rows - 1 of the world from as many rows of RGBA samples
// of `type` (U8, U16 or Float), world width x 4 each, converted as
// image_to_world does.
void rows_to_world(SampleType type, const void* rgba, int y0, int rows, PF_PixelFormat format, HostWorld& world);

// An image of type U8, U16 or Float (a Half target gives Float).
Image world_to_image(const PF_EffectWorld& world, PF_PixelFormat format, SampleType target);
// Rows y0 .. y0 + rows - 1 of the world as world_to_image converts them,
// each width x 4 samples of `target` (U8, U16 or Float), rowBytes apart.
void world_rows(const PF_EffectWorld& world, PF_PixelFormat format, SampleType target, int y0, int rows,
                std::uint8_t* dst, std::size_t rowBytes);

} // namespace velnor
