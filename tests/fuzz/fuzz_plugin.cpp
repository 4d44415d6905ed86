// libFuzzer target: drives the built plug-in through EffectMain as a host
// does (pre-render, smart render, delete), with everything a host or a frame
// can send decided by the input: parameter values inside and outside their
// ranges (NaN, infinities, huge numbers, popup entries that do not exist),
// frames from 1x1 to a few thousand pixels wide in 8, 16 and 32 bits with
// NaN, infinite, negative and transparent pixels, neighbour, source and mask
// frames of other sizes and origins or without pixels, downsampling, time
// steps, and host callbacks and suites that fail or are missing.
//
// Every input must end in a frame or a documented host error, without a
// sanitizer report. When the host did nothing wrong the render must give a
// frame, every output pixel must be written, and the frame must not depend on
// how the host's threads behave: a second render into an output world filled
// with another byte, by a host with a plain iteration service, must agree.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "plugin_host.h"

using testhost::Host;

namespace {

bool documented(PF_Err e)
{
    return e == PF_Err_NONE || e == PF_Err_OUT_OF_MEMORY || e == PF_Err_INTERNAL_STRUCT_DAMAGED ||
           e == PF_Err_UNRECOGNIZED_PARAM_TYPE || e == PF_Err_BAD_CALLBACK_PARAM;
}

[[noreturn]] void fail(const char* what, PF_Err e)
{
    std::fprintf(stderr, "fuzz_plugin: %s (error %d)\n", what, (int)e);
    std::abort();
}

// A slider value: mostly inside the table's valid range, often at or beyond
// its ends, sometimes not a number at all.
double slider_value(FuzzedDataProvider& in, const vn::params::ParamSpec& spec)
{
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return in.ConsumeBool() ? INFINITY : -INFINITY;
    case 2: return in.ConsumeBool() ? 1e300 : -1e300;
    case 3: return spec.validMin;
    case 4: return spec.validMax;
    case 5: return in.ConsumeFloatingPointInRange<double>(spec.validMin - 10.0, spec.validMax + 10.0);
    default: return in.ConsumeFloatingPointInRange<double>(spec.validMin, spec.validMax);
    }
}

void set_params(FuzzedDataProvider& in, Host& host, int layerWidth, int layerHeight)
{
    const int edits = in.ConsumeIntegralInRange<int>(0, 24);
    for (int e = 0; e < edits; ++e) {
        const int index = in.ConsumeIntegralInRange<int>(1, vn::params::kAddedParams);
        const vn::params::ParamSpec& spec = *vn::params::param_at(index);
        PF_ParamDef& def = host.params.at(index);
        switch (spec.type) {
        case vn::params::Type::FloatSlider: def.u.fs.value = slider_value(in, spec); break;
        case vn::params::Type::Popup:
            def.u.popup.value = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(1, def.u.popup.num_choices)
                                                 : in.ConsumeIntegral<std::int32_t>();
            break;
        case vn::params::Type::Checkbox: def.u.checkbox.value = in.ConsumeIntegral<std::int32_t>(); break;
        case vn::params::Type::Color:
            def.u.color.value = PF_Pixel{in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>(),
                                         in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>()};
            break;
        case vn::params::Type::Point:
            if (in.ConsumeBool()) {
                def.u.point.x_value = in.ConsumeIntegral<PF_Fixed>();
                def.u.point.y_value = in.ConsumeIntegral<PF_Fixed>();
            } else {
                def.u.point.x_value = in.ConsumeIntegralInRange<PF_Fixed>(-8, layerWidth + 8) * 65536;
                def.u.point.y_value = in.ConsumeIntegralInRange<PF_Fixed>(-8, layerHeight + 8) * 65536;
            }
            break;
        default: break;
        }
    }
}

// Special values written over some pixels of a layer world: NaN, infinities,
// negative and huge colours in float; transparent pixels in any depth.
void spoil_pixels(FuzzedDataProvider& in, testhost::World& w, PF_PixelFormat f)
{
    const int n = in.ConsumeIntegralInRange<int>(0, 16);
    const int bytes = testhost::pixel_bytes(f);
    for (int k = 0; k < n && w.world.width > 0 && w.world.height > 0; ++k) {
        const int x = in.ConsumeIntegralInRange<int>(0, w.world.width - 1);
        const int y = in.ConsumeIntegralInRange<int>(0, w.world.height - 1);
        std::uint8_t* px = w.pixels.data() + (std::size_t)y * w.world.rowbytes + (std::size_t)x * bytes;
        const int channel = in.ConsumeIntegralInRange<int>(0, 3); // 0 is alpha
        if (f == PF_PixelFormat_ARGB128) {
            static const float specials[] = {std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY, -3.0f,
                                             1e30f, 0.0f, 1e-40f};
            reinterpret_cast<float*>(px)[channel] = specials[in.ConsumeIntegralInRange<int>(0, 6)];
        } else if (f == PF_PixelFormat_ARGB64) {
            reinterpret_cast<std::uint16_t*>(px)[channel] = in.ConsumeIntegral<std::uint16_t>(); // also above 32768
        } else {
            px[channel] = in.ConsumeIntegral<std::uint8_t>();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every render measures afresh, so that two renders of one input agree;
    // the log goes to a directory of its own.
    setenv("VN_NO_NOISE_CACHE", "1", 1);
    static char dir[] = "/tmp/vn_fuzz_log_XXXXXX";
    if (mkdtemp(dir)) setenv("TMPDIR", dir, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    Host host;
    if (host.setup() != PF_Err_NONE) fail("setup", -1);

    static const PF_PixelFormat formats[] = {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64, PF_PixelFormat_ARGB128,
                                             PF_PixelFormat_GPU_BGRA128, 99};
    host.pixelFormat = formats[in.ConsumeIntegralInRange<int>(0, in.ConsumeBool() ? 4 : 2)];
    // Up to a few thousand pixels on a side, about 24,000 pixels at most.
    host.input.width = in.ConsumeIntegralInRange<int>(1, 3000);
    host.input.height = in.ConsumeIntegralInRange<int>(1, std::max(1, 24000 / host.input.width));
    host.input.seed = in.ConsumeIntegral<std::uint16_t>();
    host.input.firstFrame = in.ConsumeIntegralInRange<int>(-3, 3);
    host.input.lastFrame = host.input.firstFrame + in.ConsumeIntegralInRange<int>(0, 8);
    host.mask.present = in.ConsumeBool();
    host.mask.width = in.ConsumeIntegralInRange<int>(1, 200);
    host.mask.height = in.ConsumeIntegralInRange<int>(1, 200);
    host.timeStep = in.PickValueInArray<std::int32_t>({100, 100, 0, -100, 1});
    host.downsampleX = {in.PickValueInArray<std::int32_t>({1, 1, 0, -1, 7}), in.PickValueInArray<std::uint32_t>({1, 2, 4, 0})};
    host.downsampleY = {in.PickValueInArray<std::int32_t>({1, 1, 0, -1, 7}), in.PickValueInArray<std::uint32_t>({1, 2, 4, 0})};
    host.iterateThreads = in.ConsumeIntegralInRange<int>(1, 4);
    host.zeroState = in.ConsumeBool();
    host.offerIterate = !in.ConsumeBool() || !in.ConsumeBool();
    host.offerParamUtils = !in.ConsumeBool() || !in.ConsumeBool();
    host.iterateRefuses = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    host.iterateFailsAfter = in.PickValueInArray<Host::IterateFailsAfter>(
        {Host::IterateFailsAfter::Nothing, Host::IterateFailsAfter::Nothing, Host::IterateFailsAfter::EvenIndices,
         Host::IterateFailsAfter::EveryIndex});
    // Host threads with flush-to-zero and denormals-are-zero.
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) host.threadMxcsr = 0x1F80u | 0x8000u | 0x0040u;

    // Host callbacks that fail: these may end a render with their error.
    bool hostFails = false;
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: host.failParamCheckoutIndex = in.ConsumeIntegralInRange<int>(0, 76); break;
        case 1: host.failLayerCheckoutId = in.ConsumeIntegralInRange<int>(0, 6); break;
        case 2: host.failPixelCheckoutId = in.ConsumeIntegralInRange<int>(0, 6); break;
        case 3: host.throwPixelCheckoutId = in.PickValueInArray<std::int32_t>({0, 1, 5, 6, 100}); break;
        case 4: host.offerWorld = false; break;
        }
        hostFails = true;
    }

    set_params(in, host, host.input.width, host.input.height);

    // Neighbour, source and mask worlds of other sizes, places and paddings,
    // or without pixels; the input world may be moved or padded as well.
    struct Reshape {
        bool on;
        Host::WorldShape shape;
    } reshape[7];
    for (Reshape& r : reshape) {
        r.on = in.ConsumeIntegralInRange<int>(0, 3) == 0;
        r.shape.width = in.ConsumeIntegralInRange<int>(1, 300);
        r.shape.height = in.ConsumeIntegralInRange<int>(1, 300);
        r.shape.originX = in.ConsumeIntegralInRange<int>(-40, 40);
        r.shape.originY = in.ConsumeIntegralInRange<int>(-40, 40);
        r.shape.padding = 16 * in.ConsumeIntegralInRange<int>(0, 3);
        r.shape.none = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    }
    const bool inputReshaped = reshape[0].on;
    host.shapeWorld = [&](std::int32_t id, Host::WorldShape& s) {
        if (id < 0 || id > 6 || !reshape[id].on) return;
        if (id == 0) { // the input keeps its size: the output has it too
            s.originX = reshape[0].shape.originX;
            s.originY = reshape[0].shape.originY;
            s.padding = reshape[0].shape.padding;
            s.none = reshape[0].shape.none;
            return;
        }
        s = reshape[id].shape;
    };
    const std::string spoil = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<int>(0, 64));
    host.adjustPixels = [&](testhost::World& w, PF_PixelFormat f) {
        FuzzedDataProvider bytes(reinterpret_cast<const std::uint8_t*>(spoil.data()), spoil.size());
        spoil_pixels(bytes, w, f);
    };
    const int frame = in.ConsumeIntegralInRange<int>(-2, 10);

    auto first = host.render(frame);
    if (!documented(first->preErr)) fail("pre-render error", first->preErr);
    if (!documented(first->renderErr)) fail("render error", first->renderErr);
    if (!host.suites_balanced()) fail("suites left acquired", 0);

    const bool cpuFormat = host.pixelFormat >= PF_PixelFormat_ARGB32 && host.pixelFormat <= PF_PixelFormat_ARGB128;
    const bool inputPresent = host.input_has_frame(frame) && !(inputReshaped && reshape[0].shape.none);
    if (hostFails || !cpuFormat || !inputPresent) return 0;
    if (first->preErr != PF_Err_NONE || first->renderErr != PF_Err_NONE) fail("a sound host got no frame", first->renderErr);

    // Every output pixel is written, and the host's threads do not change
    // the frame: a second render into a world filled with another byte, by a
    // host whose iteration service works on one thread in the default
    // floating-point state, gives the same pixels.
    host.outputFill = 0x35;
    host.iterateRefuses = false;
    host.iterateFailsAfter = Host::IterateFailsAfter::Nothing;
    host.iterateThreads = 1;
    host.threadMxcsr = 0;
    auto second = host.render(frame);
    if (second->renderErr != PF_Err_NONE) fail("second render", second->renderErr);
    const std::vector<std::uint8_t> a = first->output_pixels(), b = second->output_pixels();
    if (a != b) {
        std::size_t differ = 0, at = a.size();
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i] && ++differ == 1) at = i;
        std::fprintf(stderr, "fuzz_plugin: %zu of %zu bytes differ, first at byte %zu (%dx%d, format %d, view %d)\n",
                     differ, a.size(), at, host.input.width, host.input.height, (int)host.pixelFormat,
                     host.params[1].u.popup.value);
        fail("output pixels left unwritten or renders differ", 0);
    }
    return 0;
}
