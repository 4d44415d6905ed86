// Frame rates and SMPTE timecodes as velnor reads them from files and the
// command line and writes them into movies and image headers.
#pragma once

#include <cstdint>
#include <string>

#include "app/media.h"

namespace velnor {

// "24", "25", "23.976", "29.97", "24000/1001": a rate from 1 to 1000 frames
// per second. The decimal forms of the NTSC rates (23.976, 29.97, 47.952,
// 59.94, 119.88) give their exact fractions n x 1000/1001. Returns false for
// anything else.
bool parse_rate(const std::string& text, Rate& rate);

// "24000/1001" or "25".
std::string rate_text(const Rate& rate);

// A timecode frames later at the given rate ("01:00:00:00" + 26 at 25 fps
// gives "01:00:01:01"); drop-frame timecodes (';' before the frames) count
// as drop frame. Empty when the timecode or the rate cannot be used.
std::string timecode_plus(const std::string& timecode, std::int64_t frames, const Rate& rate);

// The SMPTE 12M binary-coded form that OpenEXR and DPX headers hold (the
// time word; the user bits are a second word) and back. Empty or false for
// anything that is no timecode.
bool timecode_to_bcd(const std::string& timecode, std::uint32_t& bcd);
std::string timecode_from_bcd(std::uint32_t bcd);

} // namespace velnor
