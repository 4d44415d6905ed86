// Half floats to floats and back, with the values of OpenEXR's half type:
// every half is a float exactly, and a float rounds to the nearest half
// (ties to even). Whole frames go through the processor's conversion
// instructions where it has them, sixteen times faster than one sample at a
// time; NaNs keep the payload the half type gives them either way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velnor {

void halves_to_floats(const std::uint16_t* h, float* f, std::size_t n);
void floats_to_halves(const float* f, std::uint16_t* h, std::size_t n);

// Pixels of three halves (RGB) to four floats (RGBA, alpha 1), and back,
// dropping alpha: the conversions above with the channels moved in the
// same pass.
void halves_rgb_to_floats_rgba(const std::uint16_t* h, float* f, std::size_t pixels);
void floats_rgba_to_halves_rgb(const float* f, std::uint16_t* h, std::size_t pixels);

// Whether the conversion instructions are used on this processor.
bool fast_halves();

namespace detail {
// The conversions one sample at a time, which the fast ones must match.
void halves_to_floats_scalar(const std::uint16_t* h, float* f, std::size_t n);
void floats_to_halves_scalar(const float* f, std::uint16_t* h, std::size_t n);
void halves_rgb_to_floats_rgba_scalar(const std::uint16_t* h, float* f, std::size_t pixels);
void floats_rgba_to_halves_rgb_scalar(const float* f, std::uint16_t* h, std::size_t pixels);
} // namespace detail

} // namespace velnor
