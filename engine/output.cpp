// Output composition and box overlay: every pixel of the host's output frame
// from the display frame, the working image and the matte by view mode, then
// the preview rectangle or the noise sample boxes on top.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/host_kernels.h"
#include "engine/stages.h"

namespace {

// Writes the output frame in two passes: composition first, then the outlines over it.
// composeOutput picks the display frame and working image and puts all geometry into one parameter
// block in display-frame coordinates. A BGRA output goes to a kernel with that block; a host
// output runs compose_row in parallel, which reads, composes and writes pixel by pixel after an
// optional vectorised start. overlay_boxes then works out the rectangles in output-frame pixels
// and draws them by kernel or by host loop, according to the output format.
struct ComposeRows {
    const HostFrame* display;
    const HostFrame* output;
    // Planes with row pitch kp.pitch and plane stride kp.ps, as imageKP took them from the working
    // image.
    const float* res;
    const float* matte;
    VNKP kp; // the k_store_bgra block: the same values drive the host loop
    VNBackend* backend;
    bool vector; // rows reduce to result colour plus input alpha: the backend may write their front
};

// The display-frame pixel as straight R, G, B, A floats in its own depth.
void read_display(const HostFrame& f, std::int32_t x, std::int32_t y, float* in)
{
    // The output may extend past the display frame; such pixels read as transparent black.
    if (x < 0 || y < 0 || x >= f.width || y >= f.height) {
        in[0] = in[1] = in[2] = in[3] = 0.0f;
        return;
    }
    switch (f.format) {
    case VN_FRAME_ARGB8: {
        const std::uint8_t* p = static_cast<const std::uint8_t*>(f.data) + (std::ptrdiff_t)y * f.rowBytes + x * 4;
        in[0] = p[1] / VN_FULL8;
        in[1] = p[2] / VN_FULL8;
        in[2] = p[3] / VN_FULL8;
        in[3] = p[0] / VN_FULL8;
        break;
    }
    case VN_FRAME_ARGB16: {
        const std::uint16_t* p = reinterpret_cast<const std::uint16_t*>(static_cast<const char*>(f.data) +
                                                                         (std::ptrdiff_t)y * f.rowBytes) + x * 4;
        in[0] = p[1] * VN_INV32768;
        in[1] = p[2] * VN_INV32768;
        in[2] = p[3] * VN_INV32768;
        in[3] = p[0] * VN_INV32768;
        break;
    }
    case VN_FRAME_ARGB32F: {
        const float* p =
            reinterpret_cast<const float*>(static_cast<const char*>(f.data) + (std::ptrdiff_t)y * f.rowBytes) + x * 4;
        in[0] = p[1];
        in[1] = p[2];
        in[2] = p[3];
        in[3] = p[0];
        break;
    }
    default: { // a BGRA world in host memory (device memory of the CPU backend)
        const float* p = reinterpret_cast<const float*>((std::uintptr_t)f.device.handle +
                                                        (std::uint64_t)y * (std::uint64_t)f.rowBytes) + x * 4;
        // Memory order is B, G, R, A here, so red comes from index 2 and blue from index 0.
        in[0] = p[2];
        in[1] = p[1];
        in[2] = p[0];
        in[3] = p[3];
        break;
    }
    }
}

inline std::uint8_t to8(float v) { return (std::uint8_t)(vn_clampf(v, 0.0f, 1.0f) * VN_FULL8 + 0.5f); }
inline std::uint16_t to16(float v) { return (std::uint16_t)(vn_clampf(v, 0.0f, 1.0f) * VN_FULL16 + 0.5f); }

// vn_clampf passes NaN through, which must not reach an integer conversion.
inline float unit(float v) { return v == v ? vn_clampf(v, 0.0f, 1.0f) : 0.0f; }

// Takes R, G, B, A and stores A, R, G, B. The coordinates are not checked, so callers must keep x
// and y inside the frame. BGRA outputs do not come here; kernels write them.
void write_output(const HostFrame& f, std::int32_t x, std::int32_t y, const float* out)
{
    char* row = static_cast<char*>(f.outData) + (std::ptrdiff_t)y * f.rowBytes;
    switch (f.format) {
    case VN_FRAME_ARGB8: {
        std::uint8_t* p = reinterpret_cast<std::uint8_t*>(row) + x * 4;
        p[0] = to8(unit(out[3]));
        p[1] = to8(unit(out[0]));
        p[2] = to8(unit(out[1]));
        p[3] = to8(unit(out[2]));
        break;
    }
    case VN_FRAME_ARGB16: {
        std::uint16_t* p = reinterpret_cast<std::uint16_t*>(row) + x * 4;
        p[0] = to16(unit(out[3]));
        p[1] = to16(unit(out[0]));
        p[2] = to16(unit(out[1]));
        p[3] = to16(unit(out[2]));
        break;
    }
    default: {
        // Float output is stored as it is, so values outside 0..1 survive.
        float* p = reinterpret_cast<float*>(row) + x * 4;
        p[0] = out[3];
        p[1] = out[0];
        p[2] = out[1];
        p[3] = out[2];
        break;
    }
    }
}

void compose_row(void* ctx, std::int32_t y)
{
    const ComposeRows& c = *static_cast<const ComposeRows*>(ctx);
    const VNKP& kp = c.kp;
    float in[4], out[4];
    std::int32_t x = 0;
    if (c.vector) {
        const HostFrame& d = *c.display;
        const HostFrame& o = *c.output;
        // One y serves both frames because the vector flag requires zero offsets and equal sizes.
        // The return value is the number of pixels already written, and the loop below continues
        // from there.
        x = c.backend->host_output_row(d.format, static_cast<const char*>(d.data) + (std::ptrdiff_t)y * d.rowBytes,
                                       o.format, static_cast<char*>(o.outData) + (std::ptrdiff_t)y * o.rowBytes,
                                       c.res + (std::ptrdiff_t)y * kp.pitch, kp.ps, o.width,
                                       (kp.flags & VNF_RGB) != 0, kp.VN_COMPOSE_CLAMP != 0);
    }
    for (; x < c.output->width; ++x) {
        // From here on the position is in display-frame pixels; only write_output uses the output
        // position.
        const std::int32_t sx = x + kp.VN_STORE_SRC_DX, sy = y + kp.VN_STORE_SRC_DY;
        read_display(*c.display, sx, sy, in);
        vn_compose(sx, sy, in, c.res, c.matte, kp, out);
        write_output(*c.output, x, y, out);
    }
}

// A rectangle in output-frame pixels; x1 and y1 lie just outside it.
struct Box {
    std::int32_t x0, y0, x1, y1;
};

// Lines thicken inwards: with x0 = 10, x1 = 20 and a width of 2, the vertical lines fill columns
// 10, 11 and 18, 19.
void draw_boxes_host(const HostFrame& out, const std::vector<Box>& boxes, const float* colour, std::int32_t lineWidth)
{
    // Limited to 0..1 here because write_output does not clamp for float frames. Alpha 1 makes the
    // lines opaque.
    float px[4] = {unit(colour[0]), unit(colour[1]), unit(colour[2]), 1.0f};
    auto put = [&](std::int32_t x, std::int32_t y) {
        // Boxes may reach past the frame, and write_output does not check its position.
        if (x < 0 || y < 0 || x >= out.width || y >= out.height) return;
        write_output(out, x, y, px);
    };
    for (const Box& b : boxes) {
        // Without this, a box with no width but some height would still get its vertical lines.
        if (b.x1 <= b.x0 || b.y1 <= b.y0) continue;
        for (std::int32_t t = 0; t < lineWidth; ++t) {
            for (std::int32_t x = b.x0; x < b.x1; ++x) {
                put(x, b.y0 + t);
                put(x, b.y1 - 1 - t);
            }
            for (std::int32_t y = b.y0; y < b.y1; ++y) {
                put(b.x0 + t, y);
                put(b.x1 - 1 - t, y);
            }
        }
    }
}

// Draws all boxes with one launch, whose grid has a row per box and is as wide as the longest
// outline.
void draw_boxes_gpu(RenderJob& job, const std::vector<Box>& boxes, const float* colour, std::int32_t lineWidth)
{
    RenderContext& ctx = job.ctx;
    const HostFrame& out = job.frames->output;
    std::vector<float> coords;
    coords.reserve(boxes.size() * 4);
    std::int32_t largest = 0;
    for (const Box& b : boxes) {
        coords.insert(coords.end(), {(float)b.x0, (float)b.y0, (float)b.x1, (float)b.y1});
        // Twice width plus height, so a 40 x 30 box counts 140. Corners are counted twice, which
        // makes this an upper limit for a line one pixel wide.
        std::int64_t per = 2 * ((std::int64_t)(b.x1 - b.x0) + (std::int64_t)(b.y1 - b.y0));
        // The cap keeps the length within 32 bits. If no box has a positive length, largest stays
        // 0 and launchKernel does nothing.
        largest = (std::int32_t)std::max<std::int64_t>(largest, std::min<std::int64_t>(per, 1 << 30));
    }
    VNBuffer buf = allocBuffer(ctx, coords.size() * 4);
    if (!ctx.ok) return;
    if (!ctx.backend->upload(buf, coords.data(), coords.size() * 4, 0)) {
        failRender(ctx, "upload: " + ctx.backend->error);
        return;
    }
    VNKP kp = zeroKP();
    kp.w = out.width;
    kp.h = out.height;
    kp.VN_BOXES_DST_PITCH = out.rowBytes / 16;
    kp.VN_BOXES_LINE_WIDTH = lineWidth;
    kp.VN_BOXES_RED = colour[0];
    kp.VN_BOXES_GREEN = colour[1];
    kp.VN_BOXES_BLUE = colour[2];
    VNBuffer bufs[2] = {buf, out.device};
    launchKernel(ctx, VN_K_BOXES_BGRA, largest, (std::int32_t)boxes.size(), bufs, 2, kp);
    releaseBuffer(ctx, buf);
}

// Nearest integer, halves away from zero as everywhere else in the effect.
std::int32_t roundInt(double v) { return clampToInt(std::round(v), -(1 << 28), 1 << 28); }

void overlay_boxes(RenderJob& job, const HostFrame& display)
{
    const RenderSettings& s = *job.settings;
    const HostFrame& in = job.frames->input;
    const HostFrame& out = job.frames->output;
    // The line width follows the shorter side of the output: 1080 gives 1, 1620 gives 1.5 and
    // rounds to 2, 2160 gives 2. Small frames still get 1.
    const std::int32_t lineWidth =
        std::max<std::int32_t>(1, (std::int32_t)std::lround((double)std::min(out.width, out.height) / 1080.0));
    std::vector<Box> boxes;
    const float* colour = nullptr;
    if (s.viewMode == VN_VIEW_PREVIEW && s.showBox) {
        // The centre is made relative to the input frame; mx and my below carry the result over to
        // the output frame.
        const double cx = (double)s.previewCenter[0] - in.originX, cy = (double)s.previewCenter[1] - in.originY;
        const double hw = (double)(s.previewWidth * 0.5f), hh = (double)(s.previewHeight * 0.5f);
        const std::int32_t mx = in.originX - out.originX, my = in.originY - out.originY;
        // Floor on the near side and ceil on the far side make the box enclose the whole preview
        // area. A centre of 90 with width 41 spans 69.5 to 110.5 and becomes 69 to 111 before the
        // shift.
        boxes.push_back({clampToInt(std::floor(cx - hw), -(1 << 28), 1 << 28) + mx,
                         clampToInt(std::floor(cy - hh), -(1 << 28), 1 << 28) + my,
                         clampToInt(std::ceil(cx + hw), -(1 << 28), 1 << 28) + mx,
                         clampToInt(std::ceil(cy + hh), -(1 << 28), 1 << 28) + my});
        colour = s.boxColor;
    } else if (s.viewMode == VN_VIEW_SAMPLES && job.usedSample) {
        const float O = std::max(1.0f, s.divisor);
        // A divisor above 1 shrinks the box, but not below 4 pixels: size 64 with divisor 2 gives
        // 32, size 6 gives 3 and is raised to 4.
        const std::int32_t side = roundInt(std::max(s.sampleSize / O, 4.0f));
        // Half the distance between the first and last pixel, so that the box centres on a pixel
        // position. Side 5 around 100 starts at 98 and ends before 103.
        const double half = (side - 1) * 0.5;
        // Sample positions count from the display frame, which may be the measured frame, so the
        // shift starts from its origin and not from the input's.
        const std::int32_t mx = display.originX - out.originX, my = display.originY - out.originY;
        for (const VNSampleBox& b : job.usedSample->boxes) {
            const std::int32_t x0 = roundInt(b.x - half) + mx, y0 = roundInt(b.y - half) + my;
            boxes.push_back({x0, y0, x0 + side, y0 + side});
        }
        colour = s.sampleBoxColor;
    }
    // Also guards colour, which is still null when neither branch ran.
    if (boxes.empty()) return;
    if (out.format == VN_FRAME_BGRA_GPU)
        draw_boxes_gpu(job, boxes, colour, lineWidth);
    else
        draw_boxes_host(out, boxes, colour, lineWidth);
}

} // namespace

// Runs after the stages that set the input image, the denoised image and the matte, since it only
// reads their results. Failures end up in the job's context.
void composeOutput(RenderJob& job)
{
    RenderContext& ctx = job.ctx;
    const RenderSettings& s = *job.settings;
    const HostFrames& frames = *job.frames;
    const HostFrame& out = frames.output;
    const HostFrame& in = frames.input;
    // The samples view shows the frame the noise was measured on, if there is one, so that the
    // boxes lie over the pixels they refer to.
    const HostFrame& display =
        (s.viewMode == VN_VIEW_SAMPLES && job.measuredFrame) ? *job.measuredFrame : frames.input;

    // The composition always has a matte; the 1 x 1 one is never read.
    if (!job.matteMade) allocImage(ctx, job.matte, 1, 1, 1);
    // Catches a failure of an earlier stage as well as of the matte allocation.
    if (!ctx.ok) return;
    const PlaneImage& work = job.denoised ? job.denoisedImage : job.inputImage;

    VNKP kp = imageKP(work);
    kp.w2 = display.width;
    kp.h2 = display.height;
    // Without a denoised image the matte view keeps its mode and all others fall back to the
    // samples mode, so the final mode implies a denoised result.
    kp.mode = job.denoised ? s.viewMode : (s.viewMode == VN_VIEW_MATTE ? VN_VIEW_MATTE : VN_VIEW_SAMPLES);
    kp.flags = s.singleChannel ? VNF_RGB : 0;
    kp.VN_STORE_DST_PITCH = out.rowBytes / 16;
    kp.VN_STORE_SRC_PITCH = display.rowBytes / 16;
    // Added to an output position, this gives the display position: with output origin 10 and
    // display origin 4, output pixel 0 reads display pixel 6.
    kp.VN_STORE_SRC_DX = out.originX - display.originX;
    kp.VN_STORE_SRC_DY = out.originY - display.originY;
    // The processed rectangle is relative to the input frame. Adding the input origin and
    // subtracting the display origin moves it into display pixels.
    kp.VN_COMPOSE_REGION_X = job.processRect.x + in.originX - display.originX;
    kp.VN_COMPOSE_REGION_Y = job.processRect.y + in.originY - display.originY;
    kp.VN_COMPOSE_CLAMP = s.clampOutput ? 1 : 0;
    // The preview edges stay fractional here, whereas overlay_boxes rounds them outwards to whole
    // pixels.
    kp.VN_COMPOSE_PREVIEW_X0 = s.previewCenter[0] - s.previewWidth * 0.5f - (float)display.originX;
    kp.VN_COMPOSE_PREVIEW_Y0 = s.previewCenter[1] - s.previewHeight * 0.5f - (float)display.originY;
    kp.VN_COMPOSE_PREVIEW_X1 = s.previewCenter[0] + s.previewWidth * 0.5f - (float)display.originX;
    kp.VN_COMPOSE_PREVIEW_Y1 = s.previewCenter[1] + s.previewHeight * 0.5f - (float)display.originY;
    kp.VN_COMPOSE_BLEND = s.viewMode == VN_VIEW_MATTE ? 0.0f : vn_clampf(s.blendAmount, 0.0f, 1.0f);
    kp.VN_COMPOSE_NOISE_GAIN = s.noiseViewGain;

    if (out.format == VN_FRAME_BGRA_GPU) {
        // The kernel binds the device buffers of both frames, so a display frame in host memory
        // cannot be used.
        if (display.format != VN_FRAME_BGRA_GPU) {
            failRender(ctx, "host frame on a GPU output");
            return;
        }
        VNBuffer bufs[4] = {display.device, out.device, work.buffer, job.matte.buffer};
        launchKernel(ctx, VN_K_STORE_BGRA, out.width, out.height, bufs, 4, kp);
    } else if (!ctx.backend->is_cpu()) {
        failRender(ctx, "host output on a GPU backend");
        return;
    } else {
        // In the Final Output view without blending, with the processed
        // region covering the display frame at its place and an output of
        // the same size, every pixel is the result colour with the input's
        // alpha: the case the vectorised row writer covers.
        auto hostFormat = [](std::int32_t f) { return f >= VN_FRAME_ARGB8 && f <= VN_FRAME_ARGB32F; };
        // Tests kp.mode and not the chosen view, so the fallback for a missing denoised image also
        // rules out the fast path. Zero offsets and equal sizes mean that one x and y address the
        // same pixel in the display frame, the result and the output.
        const bool vector = !s.scalarOnly && kp.mode == VN_VIEW_FINAL && !(kp.VN_COMPOSE_BLEND > 0.0f) &&
                            kp.VN_STORE_SRC_DX == 0 && kp.VN_STORE_SRC_DY == 0 && kp.VN_COMPOSE_REGION_X == 0 &&
                            kp.VN_COMPOSE_REGION_Y == 0 && work.width == display.width &&
                            work.height == display.height && out.width == display.width &&
                            out.height == display.height && hostFormat(display.format) && hostFormat(out.format);
        // The buffer handles are host addresses here, as only the CPU backend gets this far.
        ComposeRows rows{&display, &out, reinterpret_cast<const float*>((std::uintptr_t)work.buffer.handle),
                         reinterpret_cast<const float*>((std::uintptr_t)job.matte.buffer.handle), kp, ctx.backend,
                         vector};
        run_parallel(ctx.backend, out.height, compose_row, &rows);
    }
    // Comes last because the composition writes every output pixel and would erase the lines.
    if (ctx.ok) overlay_boxes(job, display);
}
