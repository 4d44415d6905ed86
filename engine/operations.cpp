// The buffer pool and the engine operations shared by every stage.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/context.h"
#include "engine/host_kernels.h"
#include "kernels/kernel_names.h"

// Keeps one failure state in the render context that the other operations respect: once ok is
// false, allocations, kernel launches and uploads return without working, so a stage may chain
// calls and test ok at the end. Memory comes from allocBuffer, which asks the pool and turns an
// empty result into a failure; releaseBuffer puts a buffer on the free list, and the next fitting
// request takes it from there. uploadFrame fills an already allocated image, by kernel for a BGRA
// frame or by parallel row conversion in host memory.
void failRender(RenderContext& ctx, const std::string& msg)
{
    // The first failure keeps its message; later ones are often just its consequences.
    if (!ctx.ok) return;
    ctx.ok = false;
    ctx.error = msg;
}

VNKP zeroKP()
{
    VNKP kp;
    std::memset(&kp, 0, sizeof kp);
    return kp;
}

VNKP imageKP(const PlaneImage& image)
{
    VNKP kp = zeroKP();
    kp.w = image.width;
    kp.h = image.height;
    kp.pitch = image.pitch;
    kp.ps = image.planeStride;
    return kp;
}

VNKP imagePairKP(const PlaneImage& primary, const PlaneImage& secondary)
{
    VNKP kp = imageKP(primary);
    kp.w2 = secondary.width;
    kp.h2 = secondary.height;
    kp.pitch2 = secondary.pitch;
    kp.ps2 = secondary.planeStride;
    return kp;
}

bool reduceImage(RenderContext& ctx, const PlaneImage& fine, const PlaneImage& coarse, std::int32_t planes)
{
    VNKP kp = imagePairKP(fine, coarse);
    // The other parameters stay zero, so a kernel sees zero in whatever its caller did not set.
    kp.VN_DOWN2_PLANES = planes;
    VNBuffer bufs[2] = {fine.buffer, coarse.buffer};
    // The grid has the size of the coarse image, one work item per pixel written.
    return launchKernel(ctx, VN_K_DOWN2, coarse.width, coarse.height, bufs, 2, kp);
}

bool frameGiven(const HostFrame& frame)
{
    return frame.format != VN_FRAME_NONE && frame.width > 0 && frame.height > 0;
}

std::int32_t clampToInt(double v, std::int32_t lo, std::int32_t hi)
{
    // The negated test also catches NaN, which returns lo. The final cast truncates, so 2.9
    // becomes 2; callers round, floor or ceil first.
    if (!(v >= (double)lo)) return lo;
    if (v >= (double)hi) return hi;
    return (std::int32_t)v;
}

// Returns an empty buffer on failure and leaves the context untouched; allocBuffer is the one that
// records the error.
VNBuffer poolAlloc(RenderContext& ctx, std::uint64_t n)
{
    BufferPool& pool = ctx.pool;
    // A request for zero bytes still gets a real buffer, so an empty handle can only mean failure.
    if (n < 64) n = 64;
    // Grow the lists first, so that a buffer the backend hands out is never
    // lost to a failing push_back.
    if (pool.live.size() == pool.live.capacity()) pool.live.reserve(pool.live.size() * 2 + 16);
    // The free list has room for all live buffers as well, so the push_back in releaseBuffer does
    // not reallocate. With 3 live and 2 free buffers it needs 6 places, the sixth for the buffer
    // about to be handed out.
    if (pool.freeList.capacity() < pool.live.size() + pool.freeList.size() + 1)
        pool.freeList.reserve((pool.live.size() + pool.freeList.size()) * 2 + 16);
    // Reuse the smallest free buffer that is at least n and at most 2n bytes;
    // among equal sizes the one nearest the front.
    std::size_t best = pool.freeList.size();
    for (std::size_t i = 0; i < pool.freeList.size(); ++i) {
        std::uint64_t s = pool.freeList[i].size;
        // A request for 100 bytes accepts 100 to 200. The first test must stay in front: the sizes
        // are unsigned, and s - n would wrap for a smaller buffer.
        if (s < n || s - n > n) continue; // n <= s <= 2n
        if (best == pool.freeList.size() || s < pool.freeList[best].size) best = i;
    }
    if (best != pool.freeList.size()) {
        VNBuffer b = pool.freeList[best];
        pool.freeList.erase(pool.freeList.begin() + (std::ptrdiff_t)best);
        pool.live.push_back(b);
        return b;
    }
    VNBuffer b = ctx.backend->alloc(n);
    // The idle buffers may hold the memory that is lacking, so they go back to the backend before
    // one more attempt. Live buffers are not touched.
    if (!b.handle) {
        for (auto& f : pool.freeList) ctx.backend->free(f);
        pool.freeList.clear();
        b = ctx.backend->alloc(n);
        if (!b.handle) return VNBuffer{};
    }
    pool.live.push_back(b);
    return b;
}

void poolReleaseAll(RenderContext& ctx)
{
    // Buffers still in use are freed too, so handles that callers hold are invalid after this.
    for (auto& b : ctx.pool.live) ctx.backend->free(b);
    for (auto& b : ctx.pool.freeList) ctx.backend->free(b);
    ctx.pool.live.clear();
    ctx.pool.freeList.clear();
}

VNBuffer allocBuffer(RenderContext& ctx, std::uint64_t bytes)
{
    if (!ctx.ok) return VNBuffer{};
    VNBuffer b = poolAlloc(ctx, bytes);
    if (!b.handle) failRender(ctx, "out of memory (" + ctx.backend->error + ")");
    return b;
}

bool frameFitsKernels(const HostFrame& f)
{
    if (f.width > kMaxFrameSide || f.height > kMaxFrameSide) return false;
    if ((std::int64_t)f.width * (std::int64_t)f.height > kMaxFramePixels) return false;
    if (f.format == VN_FRAME_BGRA_GPU) {
        // Four floats take 16 bytes, and the padding of a row counts: 30720 row bytes make 1920
        // pixels or 7680 floats. The whole frame must stay within 32-bit float offsets.
        const std::int64_t rowFloats = (std::int64_t)(f.rowBytes / 16) * 4;
        if (rowFloats * (std::int64_t)f.height > (std::int64_t)INT32_MAX) return false;
    }
    return true;
}

bool allocImage(RenderContext& ctx, PlaneImage& img, std::int32_t width, std::int32_t height, std::int32_t planes)
{
    if (!ctx.ok) return false;
    // The old contents are dropped, not released; an image that owns a buffer has to go through
    // releaseBuffer first.
    img = PlaneImage{};
    // Every element of the image must have a 32-bit offset.
    const std::uint64_t elements = (std::uint64_t)(width > 0 ? width : 0) * (std::uint64_t)(height > 0 ? height : 0) *
                                   (std::uint64_t)(planes > 0 ? planes : 0);
    if (elements > (std::uint64_t)INT32_MAX) {
        failRender(ctx, "image too large");
        return false;
    }
    img.width = width;
    img.height = height;
    img.pitch = width;
    // Planes are packed one after another. At 1920 x 1080 the stride is 2073600, and pixel (x, y)
    // of plane 2 sits at 2 * 2073600 + y * 1920 + x.
    img.planeStride = (std::int32_t)((std::int64_t)width * height);
    img.planes = planes;
    img.buffer = allocBuffer(ctx, elements * 4u);
    return ctx.ok;
}

void releaseBuffer(RenderContext& ctx, VNBuffer& buf)
{
    BufferPool& pool = ctx.pool;
    for (std::size_t i = 0; i < pool.live.size(); ++i) {
        // The handle identifies the buffer. One that is empty or not in the live list changes
        // nothing in the pool; the caller's variable is cleared in either case.
        if (pool.live[i].handle == buf.handle && buf.handle) {
            pool.freeList.push_back(pool.live[i]);
            pool.live.erase(pool.live.begin() + (std::ptrdiff_t)i);
            break;
        }
    }
    buf = VNBuffer{};
}

void releaseBuffer(RenderContext& ctx, PlaneImage& img)
{
    releaseBuffer(ctx, img.buffer);
    img = PlaneImage{};
}

bool launchKernel(RenderContext& ctx, std::int32_t id, std::int32_t gw, std::int32_t gh, const VNBuffer* bufs,
                  std::int32_t nbufs, VNKP kp)
{
    if (!ctx.ok) return false;
    // An empty grid counts as success, so callers need no test for empty images or lists.
    if (gw < 1 || gh < 1) return true;
    kp.gw = gw;
    kp.gh = gh;
    if (!ctx.backend->launch(id, gw, gh, bufs, nbufs, &kp))
        failRender(ctx, std::string(vn_kernel_entry_name(id)) + ": " + ctx.backend->error);
    return ctx.ok;
}

namespace {

// Host-memory frame rows into the four-plane input image.
struct RowConversion {
    const HostFrame* frame;
    // The frame pixel that lands on pixel (0, 0) of the image.
    std::int32_t x0, y0;
    float* dst;
    std::int32_t width, pitch, ps;
    bool rgb;
    VNBackend* backend;
    bool vector; // the backend may convert the front of each row faster
};

void convert_pixel(const RowConversion& rc, float r, float g, float b, float a, std::int32_t idx)
{
    r = vn_sane(r);
    g = vn_sane(g);
    b = vn_sane(b);
    // Only alpha is limited to 0..1 here; colours have no such clamp at this point.
    a = vn_clampf(vn_sane(a), 0.0f, 1.0f);
    if (rc.rgb) {
        rc.dst[idx] = r;
        rc.dst[rc.ps + idx] = g;
        rc.dst[2 * rc.ps + idx] = b;
    } else {
        float y, c1, c2;
        vn_rgb_to_opp(r, g, b, &y, &c1, &c2);
        rc.dst[idx] = y;
        rc.dst[rc.ps + idx] = c1;
        rc.dst[2 * rc.ps + idx] = c2;
    }
    rc.dst[3 * rc.ps + idx] = a;
}

// Runs once per image row and writes only that row's part of each plane, so rows can be converted
// in parallel.
void convert_row(void* ctx, std::int32_t y)
{
    const RowConversion& rc = *static_cast<const RowConversion*>(ctx);
    const HostFrame& f = *rc.frame;
    const char* row = static_cast<const char*>(f.data) + (std::ptrdiff_t)(rc.y0 + y) * f.rowBytes;
    const std::int32_t base = y * rc.pitch;
    // The vectorised routine gives the same values for a leading run of
    // whole groups; the loops below finish the row.
    const std::int32_t done =
        rc.vector ? rc.backend->host_input_row(f.format, row, rc.x0, rc.dst + base, rc.ps, rc.width, rc.rgb) : 0;
    switch (f.format) {
    case VN_FRAME_ARGB8: {
        // A multiplication, not a division (VN_INV255).
        const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(row) + ((std::ptrdiff_t)rc.x0 + done) * 4;
        // Samples are stored A, R, G, B, hence alpha from p[0]. Starting at done leaves the pixels
        // of the vectorised run alone.
        for (std::int32_t x = done; x < rc.width; ++x, p += 4)
            convert_pixel(rc, p[1] * VN_INV255, p[2] * VN_INV255, p[3] * VN_INV255, p[0] * VN_INV255, base + x);
        break;
    }
    case VN_FRAME_ARGB16: {
        const std::uint16_t* p = reinterpret_cast<const std::uint16_t*>(row) + ((std::ptrdiff_t)rc.x0 + done) * 4;
        // Full scale is 32768, not 65535, so 16384 becomes 0.5.
        for (std::int32_t x = done; x < rc.width; ++x, p += 4)
            convert_pixel(rc, p[1] * VN_INV32768, p[2] * VN_INV32768, p[3] * VN_INV32768, p[0] * VN_INV32768,
                          base + x);
        break;
    }
    default: {
        const float* p = reinterpret_cast<const float*>(row) + ((std::ptrdiff_t)rc.x0 + done) * 4;
        for (std::int32_t x = done; x < rc.width; ++x, p += 4)
            convert_pixel(rc, p[1], p[2], p[3], p[0], base + x);
        break;
    }
    }
}

} // namespace

// dst must be allocated with four planes. The host path does not check bounds: x0, y0 and the size
// of dst must describe an area inside the frame.
bool uploadFrame(RenderContext& ctx, const HostFrame& frame, std::int32_t x0, std::int32_t y0, PlaneImage& dst,
                 bool singleChannel)
{
    if (!ctx.ok) return false;
    if (frame.format == VN_FRAME_BGRA_GPU) {
        VNKP kp = imageKP(dst);
        kp.flags = singleChannel ? VNF_RGB : 0;
        // The kernel takes the pitch in pixels of 16 bytes.
        kp.VN_LOAD_SRC_PITCH = frame.rowBytes / 16;
        kp.VN_LOAD_SRC_X = x0;
        kp.VN_LOAD_SRC_Y = y0;
        VNBuffer bufs[2] = {frame.device, dst.buffer};
        return launchKernel(ctx, VN_K_LOAD_BGRA, dst.width, dst.height, bufs, 2, kp);
    }
    if (!ctx.backend->is_cpu()) {
        failRender(ctx, "host frame on a GPU backend");
        return false;
    }
    RowConversion rc;
    rc.frame = &frame;
    rc.x0 = x0;
    rc.y0 = y0;
    // On the CPU backend the handle is a host address, which is why other backends were turned
    // away above.
    rc.dst = reinterpret_cast<float*>((std::uintptr_t)dst.buffer.handle);
    rc.width = dst.width;
    rc.pitch = dst.pitch;
    rc.ps = dst.planeStride;
    rc.rgb = singleChannel;
    rc.backend = ctx.backend;
    rc.vector = ctx.vectorConversion;
    // The rows read rc from this stack frame, so they must all be done when this call returns.
    run_parallel(ctx.backend, dst.height, convert_row, &rc);
    return ctx.ok;
}
