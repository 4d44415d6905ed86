// The image library's own file for a description cut to one pixel: every
// header field and chunk of metadata as the library writes them for that
// description, for velnor's writers of the pixels themselves (dpx.cpp,
// png.cpp), which then put in the frame's size and pixels.
#pragma once

#include <string>
#include <vector>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

namespace velnor {

// The file, in memory, with one black pixel of desc's sample type; false
// when the library cannot write it to memory.
inline bool one_pixel_file(const std::string& path, const OIIO::ImageSpec& desc, std::vector<unsigned char>& bytes)
{
    OIIO::ImageSpec one = desc;
    one.width = one.height = 1;
    bytes.clear();
    auto out = OIIO::ImageOutput::create(path);
    if (!out || !out->supports("ioproxy")) return false;
    OIIO::Filesystem::IOVecOutput proxy(bytes);
    out->set_ioproxy(&proxy);
    const double black[4] = {0, 0, 0, 0}; // room for four samples of any type
    return out->open(path, one) && out->write_image(desc.format, black) && out->close();
}

} // namespace velnor
