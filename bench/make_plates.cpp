// Makes a noisy image sequence from one photograph, for measuring velnor's
// throughput (scripts/throughput): every frame is the photograph with fresh
// camera-like noise (the "pg" model of tools/noise_models.h, seeded by the
// frame number), written at the type and compression asked for.
//
//   make_plates PHOTO PATTERN FIRST COUNT TYPE [COMPRESSION [BITS]]
//
// PATTERN is a printf pattern of the frame number (plate.%04d.exr); TYPE is
// u8, u16, half or float; COMPRESSION is an OpenImageIO compression name
// ("zip", "piz", "lzw"; "-" or none: the format's default); BITS sets the
// bits per sample of formats that take it (10 for a 10-bit DPX).
#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/noise_models.h"

namespace {

int fail(const std::string& message)
{
    std::fprintf(stderr, "make_plates: %s\n", message.c_str());
    return 1;
}

bool type_of(const std::string& name, OIIO::TypeDesc& type)
{
    if (name == "u8") type = OIIO::TypeDesc::UINT8;
    else if (name == "u16") type = OIIO::TypeDesc::UINT16;
    else if (name == "half") type = OIIO::TypeDesc::HALF;
    else if (name == "float") type = OIIO::TypeDesc::FLOAT;
    else return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6 || argc > 8)
        return fail("usage: make_plates PHOTO PATTERN FIRST COUNT TYPE [COMPRESSION [BITS]]");
    const std::string photo = argv[1], pattern = argv[2];
    const int first = std::atoi(argv[3]), count = std::atoi(argv[4]);
    OIIO::TypeDesc type;
    if (!type_of(argv[5], type)) return fail(std::string("unknown type ") + argv[5]);
    const std::string compression = argc > 6 ? argv[6] : "-";
    const int bits = argc > 7 ? std::atoi(argv[7]) : 0;
    if (count < 1 || first < 0) return fail("FIRST must be 0 or more and COUNT 1 or more");

    auto in = OIIO::ImageInput::open(photo);
    if (!in) return fail("cannot read " + photo + ": " + OIIO::geterror());
    const OIIO::ImageSpec& s = in->spec();
    if (s.nchannels < 3) return fail(photo + " is not an RGB image");
    const int w = s.width, h = s.height;
    std::vector<float> rgb((std::size_t)w * h * 3);
    if (!in->read_image(0, 0, 0, 3, OIIO::TypeDesc::FLOAT, rgb.data()))
        return fail("cannot read " + photo + ": " + in->geterror());
    in.reset();

    for (int k = 0; k < count; ++k) {
        const int number = first + k;
        char name[4096];
        std::snprintf(name, sizeof name, pattern.c_str(), number);
        const std::vector<float> noisy = add_noise(rgb, w, h, "pg", 20261216u + (unsigned)number);
        OIIO::ImageSpec spec(w, h, 3, type);
        if (compression != "-") spec.attribute("compression", compression);
        if (bits > 0) spec.attribute("oiio:BitsPerSample", bits);
        auto out = OIIO::ImageOutput::create(name);
        if (!out || !out->open(name, spec) || !out->write_image(OIIO::TypeDesc::FLOAT, noisy.data()) ||
            !out->close())
            return fail(std::string("cannot write ") + name + ": " + (out ? out->geterror() : OIIO::geterror()));
    }
    return 0;
}
