// A plane image in host memory for the kernel tests, laid out the way the
// kernels index it: plane c, row y, column x at c * ps + y * pitch + x. Each
// test picks its own row and plane padding, so that a kernel that confuses
// the width with the pitch, or a plane's size with the plane stride, reads
// or writes the padding and shows it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "kernel_runner.h"

struct TestImage {
    int w = 0, h = 0, planes = 0, pitch = 0, ps = 0;
    std::vector<float> v;

    // rowPad floats after every row, planePad after every plane, tail after
    // the last plane; everything starts as fill.
    TestImage(int w_, int h_, int planes_, float fill, int rowPad, int planePad, int tail = 0)
        : w(w_), h(h_), planes(planes_), pitch(w_ + rowPad), ps((w_ + rowPad) * h_ + planePad),
          v((std::size_t)planes_ * (std::size_t)((w_ + rowPad) * h_ + planePad) + (std::size_t)tail, fill)
    {
    }
    float& at(int c, int x, int y) { return v[(std::size_t)(c * ps + y * pitch + x)]; }
    float at(int c, int x, int y) const { return v[(std::size_t)(c * ps + y * pitch + x)]; }
    // The sample at (x, y) with both coordinates clamped into the image.
    float clamped(int c, int x, int y) const
    {
        return at(c, std::min(std::max(x, 0), w - 1), std::min(std::max(y, 0), h - 1));
    }
    void fill(int c, const std::function<float(int, int)>& f)
    {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) at(c, x, y) = f(x, y);
    }
};

// A zero parameter block with the image's w, h, pitch and ps.
inline VNKP image_kp(const TestImage& im)
{
    VNKP kp = zero_kp();
    kp.w = im.w;
    kp.h = im.h;
    kp.pitch = im.pitch;
    kp.ps = im.ps;
    return kp;
}
