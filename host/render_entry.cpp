// Pre-render and smart render on the CPU path.
#include "host/render_entry.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "host/log.h"
#include "host/param_table.h"
#include "host/gpu_render.h"
#include "host/params.h"
#include "host/render_steps.h"
#include "host/suites.h"
#include "platform/platform.h"


namespace vn::host {

namespace {

// The whole layer is asked for, whatever part of the output the host wants:
// the denoiser needs context around every pixel.
constexpr PF_LRect kWholeLayer = {-100000, -100000, 100000, 100000};

// The casts prevent integer division: 1/2 gives 0.5, not 0. A zero denominator counts as full
// resolution.
double downsample_factor(const PF_RationalScale& s) { return s.den == 0 ? 1.0 : (double)s.num / (double)s.den; }

// Times are int32 in the host's units; an offset that leaves that range
// names no frame.
bool fits_time(std::int64_t t)
{
    // Takes 64 bits so that callers can compute a time without overflow first and test it here
    // before narrowing it.
    return t >= std::numeric_limits<std::int32_t>::min() && t <= std::numeric_limits<std::int32_t>::max();
}

// The host gets this function together with the data and passes back a plain pointer; the cast
// must name the same type that pre_render allocates.
void delete_pre_render_data(void* data) { delete static_cast<PreRenderData*>(data); }

// Bundles what all layer checkouts of one pre-render share. The request is a copy, so pre_render
// can widen its rectangle without altering the host's own.
struct PreRender {
    PF_InData* in;
    PF_PreRenderExtra* extra;
    PF_RenderRequest request;

    PF_Err checkout(std::int32_t index, std::int32_t id, std::int32_t time, PF_CheckoutResult* result) const
    {
        // Cleared first, so that a field the host leaves unwritten reads as zero instead of stack
        // garbage.
        std::memset(result, 0, sizeof *result);
        return extra->cb->checkout_layer(in->effect_ref, index, id, &request, time, in->time_step, in->time_scale,
                                         result);
    }
};

// Asks for the frames around the current one and records the checkout ids of those that have
// pixels, for smart_render to fetch later.
PF_Err checkout_neighbours(const PreRender& pr, PreRenderData& pd, bool fourNeighbours)
{
    const RenderSettings& s = pd.settings;
    const bool viewShowsResult =
        s.viewMode == VN_VIEW_PREVIEW || s.viewMode == VN_VIEW_FINAL || s.viewMode == VN_VIEW_NOISE;
    // The negated comparison also turns away a NaN amount. With a time step of 0 each neighbour
    // would be the current frame again.
    if (!viewShowsResult || !s.temporalEnabled || !(s.temporalAmount > 0.0f) || pr.in->time_step == 0)
        return PF_Err_NONE;
    // Nearest frames come first, so a count of 2 takes the previous and next frame, and 4 adds
    // those two steps away.
    static const std::int32_t kOffsets[4] = {-1, +1, -2, +2};
    const int count = fourNeighbours ? 4 : 2;
    for (int k = 0; k < count; ++k) {
        // At time 100 with a step of 10 the four times are 90, 110, 80 and 120. The 64-bit sum
        // cannot overflow before fits_time sees it.
        const std::int64_t t = (std::int64_t)pr.in->current_time + (std::int64_t)kOffsets[k] * pr.in->time_step;
        if (!fits_time(t)) continue;
        PF_CheckoutResult result;
        const PF_Err err = pr.checkout(params::kInputLayer, kCheckoutNeighbour + k, (std::int32_t)t, &result);
        if (err != PF_Err_NONE) return err;
        // The id follows the slot k but the list has no gaps: if the previous frame is empty, the
        // first entry is the id of the next frame, kCheckoutNeighbour + 1.
        if (!PF_RectEmpty(result.result_rect)) pd.neighbourIds[pd.neighbourIdCount++] = kCheckoutNeighbour + k;
    }
    return PF_Err_NONE;
}

// Prepares the noise measurement on a chosen frame: fills the cache key and checks that frame out
// unless it is the current one. A negative sourceFrame means none was chosen, and cacheEnabled is
// then not set here.
PF_Err checkout_source_frame(const PreRender& pr, PreRenderData& pd, std::int32_t sourceFrame)
{
    const PF_InData* in = pr.in;
    if (pd.settings.viewMode == VN_VIEW_MATTE || sourceFrame < 0 || in->time_step == 0) return PF_Err_NONE;
    // The step can be negative, and the magnitude of the lowest int32 does not fit in 32 bits,
    // hence the widening before llabs and the range test on duration below.
    const std::int64_t duration = std::llabs((std::int64_t)in->time_step);
    // Frame 12 with a duration of 1001 lies at time 12012.
    const std::int64_t sourceTime = (std::int64_t)sourceFrame * duration;
    if (!fits_time(duration) || !fits_time(sourceTime)) return PF_Err_NONE;

    pd.sourceIsCurrent = sourceTime == in->current_time;
    // The key is still incomplete: consult_cache adds the input state and the render path before
    // it is used for a lookup.
    pd.key = make_noise_cache_key(pd.settings, (std::int32_t)sourceTime, in->time_scale, pr.extra->input->bitdepth);
    pd.frameDuration = (std::int32_t)duration;
    pd.cacheEnabled = noise_cache_enabled();
    // The current frame is already checked out as the input, so no second checkout is needed. The
    // key is set by now, so the cache works in this case too.
    if (pd.sourceIsCurrent) return PF_Err_NONE;

    PF_CheckoutResult result;
    const PF_Err err = pr.checkout(params::kInputLayer, kCheckoutSourceFrame, (std::int32_t)sourceTime, &result);
    if (err != PF_Err_NONE) return err;
    // sourceCheckedOut records the lasting fact, while useSourceFrame is a per-render choice that
    // consult_cache can clear and smart_render sets again from it.
    if (!PF_RectEmpty(result.result_rect)) pd.sourceCheckedOut = pd.useSourceFrame = true;
    return PF_Err_NONE;
}

PF_Err checkout_mask(const PreRender& pr, PreRenderData& pd)
{
    // The mask matters only when it is viewed or blended with; otherwise the layer is not
    // requested and maskPresent is left alone.
    if (pd.settings.viewMode != VN_VIEW_MATTE && !(pd.settings.blendAmount > 0.0f)) return PF_Err_NONE;
    PF_CheckoutResult result;
    const PF_Err err = pr.checkout(params::kMaskLayer, kCheckoutMask, pr.in->current_time, &result);
    if (err != PF_Err_NONE) return err;
    pd.maskPresent = !PF_RectEmpty(result.result_rect);
    return PF_Err_NONE;
}

HostFrame host_frame(const PF_EffectWorld* w, std::int32_t format)
{
    if (!w || !w->data) return HostFrame();
    HostFrame f = world_frame(w, format);
    // world_frame fills in the geometry only, so the pixel pointer is added here, and only to a
    // frame whose geometry was accepted.
    if (frameGiven(f)) f.data = w->data;
    return f;
}

// Completes the key with the host's state of the input layer over the source frame and looks for a
// kept measurement. On each early return keyValid stays false, which also keeps offer_measurement
// from storing anything.
void consult_cache(PF_InData* in, PreRenderData& pd, bool gpu)
{
    SuiteRef<PF_ParamUtilsSuite3> suite(in->pica_basicP, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
    if (!suite || !suite->PF_GetCurrentState) return;
    const PF_Time start = {pd.key.sourceTime, pd.key.timeScale};
    const PF_Time duration = {pd.frameDuration, pd.key.timeScale};
    PF_State state = {};
    if (suite->PF_GetCurrentState(in->effect_ref, params::kInputLayer, &start, &duration, &state) != PF_Err_NONE)
        return;
    // A state of nothing but zero bytes is not used as a key, since it could not tell one input
    // from another.
    if (std::all_of(state.bytes, state.bytes + sizeof state.bytes, [](std::uint8_t b) { return b == 0; })) return;
    pd.key.inputState = state;
    // Keeps CPU and GPU measurements under separate keys.
    pd.key.gpuRender = gpu ? 1 : 0;
    pd.keyValid = true;
    pd.sample = noise_cache().lookup(pd.key);
    // A kept measurement makes the source frame unnecessary, except where
    // the view shows the sample boxes on it.
    if (pd.sample && pd.settings.viewMode != VN_VIEW_SAMPLES) pd.useSourceFrame = false;
}

} // namespace

void offer_measurement(const PreRenderData& pd, const HostFrames& frames, const RenderResult& result)
{
    if (!pd.keyValid || pd.sample || !result.measurement.valid) return;
    // The key names the source frame, so only a measurement taken there may be stored. If that
    // frame was wanted but arrived without pixels, storing the result would file another frame's
    // noise under this key.
    const bool onKeyFrame = pd.useSourceFrame ? frameGiven(frames.sourceFrame) : pd.sourceIsCurrent;
    if (onKeyFrame) noise_cache().insert(pd.key, result.measurement);
}

namespace {

// What the render did about the noise. A kept measurement that the engine
// could not use (too few boxes) made it measure this frame instead.
const char* noise_text(const RenderResult& r, const VNNoiseSample* kept)
{
    if (r.keptMeasurement && kept && kept->usable()) return "kept from an earlier frame";
    return r.measurement.valid || r.keptMeasurement ? "measured" : "none";
}

} // namespace

void log_render(const HostFrames& frames, const RenderSettings& s, const std::string& label, double ms,
                const RenderResult& r)
{
    static std::atomic<std::uint32_t> counter{0};
    const std::uint32_t before = counter.fetch_add(1);
    // Logs the first 24 renders and then one in a hundred: before = 100 passes and is printed as
    // render 101. The counter is atomic because renders can run on several threads at once.
    if (before >= 24 && before % 100 != 0) return;
    const char* noise = noise_text(r, frames.keptSample);
    log_message("render %u: %dx%d %s %.1f ms (engine %.1f ms), quality %d, temporal %d, noise %s (%d boxes)",
                before + 1, frames.input.width, frames.input.height, label.c_str(), ms, r.engineMs, s.quality,
                s.temporalEnabled ? frames.neighbourCount : 0, noise, (int)r.boxes.size());
}

double ms_since(std::uint64_t t0) { return (double)(platform::steady_ns() - t0) / 1e6; }

namespace {

// What a CPU pixel format becomes: the engine's frame format, the depth
// text of the log label, and whether the output is clamped to 0..1.
struct CpuFormat {
    std::int32_t frameFormat;
    const char* depth;
    bool clamp;
};

// Returns false for a format the CPU path does not handle, including the INVALID that smart_render
// passes when the query fails; out is then untouched.
bool cpu_format(PF_PixelFormat pixelFormat, CpuFormat& out)
{
    switch (pixelFormat) {
    case PF_PixelFormat_ARGB32: out = {VN_FRAME_ARGB8, " 8 bpc", true}; return true;
    case PF_PixelFormat_ARGB64: out = {VN_FRAME_ARGB16, " 16 bpc", true}; return true;
    case PF_PixelFormat_ARGB128: out = {VN_FRAME_ARGB32F, " 32 bpc", false}; return true;
    default: return false;
    }
}

PF_Err render_cpu(PF_InData* in, PreRenderData& pd, const Checkouts& co, PF_PixelFormat pixelFormat)
{
    CpuFormat cf;
    if (!cpu_format(pixelFormat, cf)) return PF_Err_BAD_CALLBACK_PARAM;
    const std::int32_t format = cf.frameFormat;

    HostFrames frames;
    frames.input = host_frame(co.input(), format);
    frames.output = host_frame(co.output, format);
    frames.output.outData = co.output ? co.output->data : nullptr;
    for (int k = 0; k < pd.neighbourIdCount; ++k) {
        const HostFrame f = host_frame(co.neighbour(k), format);
        // A neighbour that arrives without usable pixels is dropped and the rest move up, so
        // neighbourCount can be lower than neighbourIdCount.
        if (frameGiven(f)) frames.neighbours[frames.neighbourCount++] = f;
    }
    frames.sourceFrame = host_frame(co.sourceFrame(), format);
    // A borrowed pointer: pd.sample must not be reset until the render and its log line are done.
    frames.keptSample = pd.sample.get();
    frames.mask = host_frame(co.mask(), format);
    frames.layerWidth = frames.input.width;
    frames.layerHeight = frames.input.height;
    // Without an input or output there is nothing to draw, which is a success and not an error.
    if (!frameGiven(frames.input) || !frameGiven(frames.output)) return PF_Err_NONE;

    // Declared before the backend, so it is released after it; the backend is handed the suite
    // pointer as context for host_parallel_for. A null suite is allowed there and means a serial
    // loop.
    SuiteRef<PF_Iterate8Suite1> iterate(in->pica_basicP, kPFIterate8Suite, kPFIterate8SuiteVersion1);
    std::unique_ptr<VNBackend> backend(
        make_cpu_backend(host_parallel_for, const_cast<PF_Iterate8Suite1*>(iterate.get()), 8));
    // Clamping depends on the depth of this render, so it is set in a copy and the pre-render
    // settings stay unchanged.
    RenderSettings settings = pd.settings;
    settings.clampOutput = cf.clamp ? 1 : 0;
    RenderResult result;
    const std::uint64_t t0 = platform::steady_ns();
    const bool ok = renderFrame(backend.get(), settings, frames, &result);
    const double ms = ms_since(t0);
    if (!ok) {
        log_message("CPU render failed: %s", backend->error.c_str());
        return engine_error_code(backend->error);
    }
    offer_measurement(pd, frames, result);
    log_render(frames, settings, backend->label() + cf.depth, ms, result);
    return PF_Err_NONE;
}

// One call of the host's iteration service. Each index is claimed before
// its task runs, so a task runs once however the host behaves: the
// in-place kernels (the unsharp mask, the pyramid reconstruction, temporal
// accumulation, motion refinement) would show a second run in the frame.
struct IterateJob {
    VNTask task;
    void* taskCtx;
    std::int32_t count;
    std::atomic<std::uint8_t>* claimed;

    // The range test guards the array access. exchange returns the old value, so of several
    // threads claiming the same index just one sees 0 and wins.
    bool claim(std::int32_t i) const { return i >= 0 && i < count && claimed[i].exchange(1) == 0; }
};

PF_Err iterate_one(void* refcon, std::int32_t /*thread_index*/, std::int32_t i, std::int32_t /*iterations*/)
{
    const IterateJob* job = static_cast<const IterateJob*>(refcon);
    // A repeated or out-of-range index is skipped but reported as success, so the host carries on
    // with the others.
    if (!job->claim(i)) return PF_Err_NONE;
    platform::FloatModeScope floatMode; // the host's thread, the host's state
    job->task(job->taskCtx, i);
    return PF_Err_NONE;
}

} // namespace

// Sorts errors by how the text begins, so rewording such a message in the engine changes the code
// the host receives. Unknown text gives the internal error.
PF_Err engine_error_code(const std::string& message)
{
    auto startsWith = [&](const char* prefix) { return message.rfind(prefix, 0) == 0; };
    if (startsWith("out of memory")) return PF_Err_OUT_OF_MEMORY;
    if (startsWith("frame too large")) return PF_Err_BAD_CALLBACK_PARAM;
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
}

bool world_rows_hold_pixels(const PF_EffectWorld& world, std::int32_t format)
{
    const std::int64_t pixelBytes = format == VN_FRAME_ARGB8 ? 4 : format == VN_FRAME_ARGB16 ? 8 : 16;
    // A 1920 pixel wide 8-bit frame needs at least 7680 bytes per row. The product is taken in 64
    // bits, and a negative row size fails the test.
    return world.width > 0 && world.height > 0 &&
           (std::int64_t)world.rowbytes >= (std::int64_t)world.width * pixelBytes;
}

HostFrame world_frame(const PF_EffectWorld* w, std::int32_t format)
{
    HostFrame f;
    if (!w || !world_rows_hold_pixels(*w, format)) return f;
    f.format = format;
    f.rowBytes = w->rowbytes;
    f.width = w->width;
    f.height = w->height;
    f.originX = w->origin_x;
    f.originY = w->origin_y;
    return f;
}

// Returns once each index from 0 to count - 1 has run, either through the host's threads or in a
// plain loop when there is no suite or fewer than two tasks.
void host_parallel_for(void* context, std::int32_t count, VNTask task, void* task_ctx)
{
    const PF_Iterate8Suite1* suite = static_cast<const PF_Iterate8Suite1*>(context);
    if (!suite || !suite->iterate_generic || count < 2) {
        for (std::int32_t i = 0; i < count; ++i) task(task_ctx, i);
        return;
    }
    // A host that fails the call may have run some indices already: only
    // those that never ran are run here, in order.
    std::unique_ptr<std::atomic<std::uint8_t>[]> claimed(new std::atomic<std::uint8_t>[(std::size_t)count]());
    // The job and the claim array live only as long as this call, which relies on iterate_generic
    // returning after its last callback.
    IterateJob job{task, task_ctx, count, claimed.get()};
    suite->iterate_generic(count, &job, iterate_one);
    for (std::int32_t i = 0; i < count; ++i)
        if (job.claim(i)) task(task_ctx, i);
}

// Reads the parameters, requests every layer the render may need and leaves the decisions in a
// PreRenderData for smart_render. Until the end a unique_ptr owns that object, so each error
// return frees it.
PF_Err pre_render(PF_InData* in, PF_OutData* /*out*/, PF_PreRenderExtra* extra)
{
    if (!extra || !extra->input || !extra->output || !extra->cb || !extra->cb->checkout_layer)
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    std::unique_ptr<PreRenderData> pd(new (std::nothrow) PreRenderData());
    if (!pd) return PF_Err_OUT_OF_MEMORY;

    params::ParamValues values;
    const double dsx = downsample_factor(in->downsample_x);
    const double dsy = downsample_factor(in->downsample_y);
    // Half resolution on both axes gives a mean of 0.5 and a divisor of 2. The lower bound
    // prevents a division by zero.
    values.settings.divisor = (float)(1.0 / std::max((dsx + dsy) * 0.5, 1e-6));
    PF_Err err = read_params(in, dsx, dsy, values);
    if (err != PF_Err_NONE) return err;
    pd->settings = values.settings;
    pd->cpuOnly = values.cpuOnly != 0;

    PreRender pr{in, extra, extra->input->output_request};
    pr.request.rect = kWholeLayer;
    pr.request.preserve_rgb_of_zero_alpha = 0;

    PF_CheckoutResult input;
    err = pr.checkout(params::kInputLayer, kCheckoutInput, in->current_time, &input);
    // Each step runs only if the ones before it succeeded, so the first host error is the one
    // returned.
    if (err == PF_Err_NONE) err = checkout_neighbours(pr, *pd, values.fourNeighbours != 0);
    if (err == PF_Err_NONE) err = checkout_source_frame(pr, *pd, values.sourceFrame);
    if (err == PF_Err_NONE) err = checkout_mask(pr, *pd);
    if (err != PF_Err_NONE) return err;

    PF_PreRenderOutput* out = extra->output;
    out->result_rect = input.result_rect;
    out->max_result_rect = input.max_result_rect;
    out->solid = 0;
    // The result covers the input's whole rectangle, which can be larger than what the host
    // requested, and this flag announces that.
    out->flags = PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS;
    if (!pd->cpuOnly && gpu_render_possible(extra->input->what_gpu, input.result_rect))
        out->flags |= PF_RenderOutputFlag_GPU_RENDER_POSSIBLE;
    // Ownership passes to the host only here, after the last error return; from then on the delete
    // function frees the data.
    out->pre_render_data = pd.release();
    out->delete_pre_render_data_func = delete_pre_render_data;
    return PF_Err_NONE;
}

PF_Err smart_render(PF_InData* in, PF_SmartRenderExtra* extra, bool gpu)
{
    if (!extra || !extra->input || !extra->cb || !extra->input->pre_render_data) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    const PF_SmartRenderCallbacks* cb = extra->cb;
    if (!cb->checkout_layer_pixels || !cb->checkout_output || !cb->checkin_layer_pixels)
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    PreRenderData& pd = *static_cast<PreRenderData*>(extra->input->pre_render_data);

    // These fields belong to a single render. Resetting them lets a further render with the same
    // pre-render data start from what was checked out, not from the last cache result.
    pd.sample.reset();
    pd.keyValid = false;
    pd.useSourceFrame = pd.sourceCheckedOut;
    // Has to come before checkout_all, which receives pd with the final choice on whether the
    // source frame is still needed.
    if (pd.cacheEnabled) consult_cache(in, pd, gpu);

    Checkouts co(in->effect_ref, cb);
    const PF_Err err = co.checkout_all(pd);
    if (err != PF_Err_NONE) return err;
    if (!co.input() || !co.output) return PF_Err_NONE;

    SuiteRef<PF_WorldSuite2> worlds(in->pica_basicP, kPFWorldSuite, kPFWorldSuiteVersion2);
    PF_PixelFormat pixelFormat = PF_PixelFormat_INVALID;
    // A missing suite or failed query is not an error yet: the format stays INVALID, and
    // render_cpu then answers with PF_Err_BAD_CALLBACK_PARAM.
    if (!worlds || !worlds->PF_GetPixelFormat || worlds->PF_GetPixelFormat(co.input(), &pixelFormat) != PF_Err_NONE)
        pixelFormat = PF_PixelFormat_INVALID;
    return gpu ? render_gpu(in, extra, pd, co, pixelFormat) : render_cpu(in, pd, co, pixelFormat);
}

} // namespace vn::host
