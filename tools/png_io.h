// Reads an RGB or RGBA PNG of 8 or 16 bits into floats in 0..1, for the tests
// and the benchmark (libpng; the plug-in never uses it).
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct PngImage {
    int width = 0, height = 0;
    std::vector<float> rgb; // width x height x 3, row-major
};

inline bool read_png(const std::string& path, PngImage& out, std::string* error = nullptr)
{
    // The simplified API converts 16-bit data to linear light; read rows
    // directly instead so that values stay exactly as stored.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (error) *error = path + ": cannot open";
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        if (error) *error = path + ": decode error";
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int type = png_get_color_type(png, info);
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (type & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    if (depth == 16) png_set_swap(png); // little-endian 16-bit samples
    png_read_update_info(png, info);
    out.width = (int)png_get_image_width(png, info);
    out.height = (int)png_get_image_height(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<unsigned char> rows(rowBytes * out.height);
    std::vector<png_bytep> ptrs(out.height);
    for (int y = 0; y < out.height; ++y) ptrs[y] = rows.data() + rowBytes * y;
    png_read_image(png, ptrs.data());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    out.rgb.resize((size_t)out.width * out.height * 3);
    for (size_t i = 0; i < out.rgb.size(); ++i)
        out.rgb[i] = depth == 16 ? reinterpret_cast<const unsigned short*>(rows.data())[i] / 65535.0f
                                 : rows[i] / 255.0f;
    return true;
}
