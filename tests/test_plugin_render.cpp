// Rendering through the plug-in: what the pre-render reads and checks out,
// what the smart render checks out and in, frames of every pixel format,
// the render log line and renders on several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "host/render_entry.h"
#include "plugin_host.h"

using testhost::Host;
using testhost::Plugin;
using testhost::RenderCall;
using testhost::TempLogDir;

namespace {

// A host with the parameters added and footage of its own.
struct RenderFixture : ::testing::Test {
    TempLogDir logDir;
    Host host;
    void SetUp() override
    {
        ASSERT_EQ(host.setup(), PF_Err_NONE);
        host.input.seed = testhost::unique_seed();
    }
};

struct Checkout {
    int index, id, time;
    bool operator==(const Checkout& o) const { return index == o.index && id == o.id && time == o.time; }
};
std::ostream& operator<<(std::ostream& os, const Checkout& c)
{
    return os << "{param " << c.index << ", id " << c.id << ", time " << c.time << "}";
}

std::vector<Checkout> layer_checkouts(const RenderCall& call)
{
    std::vector<Checkout> v;
    for (const testhost::LayerCheckout& c : call.layerCheckouts) v.push_back({c.index, c.id, c.time});
    return v;
}

// Routes the pre-render to the host library linked into this test, so that
// the PreRenderData it makes can be inspected.
PF_Err library_entry(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, PF_LayerDef*, void* extra)
{
    if (cmd != PF_Cmd_SMART_PRE_RENDER) return PF_Err_NONE;
    return vn::host::pre_render(in, out, static_cast<PF_PreRenderExtra*>(extra));
}

} // namespace

// Which layers and times the pre-render checks out (step 100, frame 5 at time
// 500 unless the case says otherwise).
TEST_F(RenderFixture, PreRenderChecksOutWhatTheSettingsNeed)
{
    struct Case {
        const char* what;
        std::function<void(Host&)> set;
        int frame;
        std::vector<Checkout> expected;
    };
    const std::vector<Case> cases = {
        {"defaults: source frame 0", [](Host&) {}, 5, {{0, 0, 500}, {0, 5, 0}}},
        {"Source Frame -1", [](Host& h) { h.set_float(36, -1); }, 5, {{0, 0, 500}}},
        {"Source Frame -0.5 rounds to -1", [](Host& h) { h.set_float(36, -0.5); }, 5, {{0, 0, 500}}},
        {"Source Frame is the current frame", [](Host& h) { h.set_float(36, 5); }, 5, {{0, 0, 500}}},
        {"Source Frame 9.5 rounds to 10", [](Host& h) { h.set_float(36, 9.5); }, 5, {{0, 0, 500}, {0, 5, 1000}}},
        {"still image",
         [](Host& h) {
             h.timeStep = 0;
             h.set_checkbox(26, 1);
         },
         5,
         {{0, 0, 0}}},
        {"previous and next",
         [](Host& h) {
             h.set_checkbox(26, 1);
             h.set_float(36, -1);
         },
         5,
         {{0, 0, 500}, {0, 1, 400}, {0, 2, 600}}},
        {"2 before and 2 after",
         [](Host& h) {
             h.set_checkbox(26, 1);
             h.set_popup(73, 2);
             h.set_float(36, -1);
         },
         5,
         {{0, 0, 500}, {0, 1, 400}, {0, 2, 600}, {0, 3, 300}, {0, 4, 700}}},
        {"temporal amount 0",
         [](Host& h) {
             h.set_checkbox(26, 1);
             h.set_float(27, 0);
             h.set_float(36, -1);
         },
         5,
         {{0, 0, 500}}},
        {"Preview view",
         [](Host& h) {
             h.set_popup(1, 1);
             h.set_checkbox(26, 1);
         },
         5,
         {{0, 0, 500}, {0, 1, 400}, {0, 2, 600}, {0, 5, 0}}},
        {"Removed Noise view",
         [](Host& h) {
             h.set_popup(1, 5);
             h.set_checkbox(26, 1);
         },
         5,
         {{0, 0, 500}, {0, 1, 400}, {0, 2, 600}, {0, 5, 0}}},
        {"Noise Samples view",
         [](Host& h) {
             h.set_popup(1, 2);
             h.set_checkbox(26, 1);
         },
         5,
         {{0, 0, 500}, {0, 5, 0}}},
        {"Blending Matte view",
         [](Host& h) {
             h.set_popup(1, 3);
             h.set_checkbox(26, 1);
         },
         5,
         {{0, 0, 500}, {66, 6, 500}}},
        {"blend amount above 0", [](Host& h) { h.set_float(55, 0.5); }, 5, {{0, 0, 500}, {0, 5, 0}, {66, 6, 500}}},
    };
    for (const Case& c : cases) {
        Host h;
        ASSERT_EQ(h.setup(), PF_Err_NONE);
        h.input.seed = testhost::unique_seed();
        c.set(h);
        auto call = h.pre_render(c.frame);
        ASSERT_EQ(call->preErr, PF_Err_NONE) << c.what;
        EXPECT_EQ(layer_checkouts(*call), c.expected) << c.what;
        for (const testhost::LayerCheckout& lc : call->layerCheckouts) {
            EXPECT_EQ(lc.step, h.timeStep) << c.what;
            EXPECT_EQ(lc.scale, h.timeScale) << c.what;
            // The whole layer is asked for, with the rest of the host's request.
            EXPECT_EQ(lc.request.rect.left, -100000);
            EXPECT_EQ(lc.request.rect.top, -100000);
            EXPECT_EQ(lc.request.rect.right, 100000);
            EXPECT_EQ(lc.request.rect.bottom, 100000);
            EXPECT_EQ(lc.request.preserve_rgb_of_zero_alpha, 0);
            EXPECT_EQ(lc.request.field, 2);
            EXPECT_EQ(lc.request.channel_mask, 0xF);
        }
        Host::release(*call);
    }
}

TEST_F(RenderFixture, PreRenderReadsTheParametersInTableOrder)
{
    auto call = host.pre_render(5);
    ASSERT_EQ(call->preErr, PF_Err_NONE);
    const std::vector<std::int32_t> expected = {1,  3,  4,  5,  6,  7,  10, 11, 12, 14, 15, 16, 20, 21, 22,
                                                23, 26, 27, 28, 31, 32, 33, 36, 37, 38, 39, 40, 42, 43, 44,
                                                45, 46, 47, 48, 49, 50, 51, 55, 56, 57, 59, 60, 61, 62, 63,
                                                67, 68, 72, 73, 74, 76};
    EXPECT_EQ(call->paramCheckouts, expected);
    EXPECT_EQ(call->paramCheckins, (int)expected.size());

    // The output describes the input layer and returns extra pixels.
    const PF_PreRenderOutput& out = call->preOut;
    EXPECT_EQ(out.result_rect.right, 64);
    EXPECT_EQ(out.result_rect.bottom, 48);
    EXPECT_EQ(out.max_result_rect.right, 64);
    EXPECT_EQ(out.solid, 0);
    EXPECT_EQ(out.flags, PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS);
    EXPECT_NE(out.pre_render_data, nullptr);
    EXPECT_NE(out.delete_pre_render_data_func, nullptr);
    Host::release(*call);
}

TEST_F(RenderFixture, GpuRenderIsOfferedUnlessTheRendererIsCpuOnly)
{
    host.whatGpu = PF_GPU_Framework_OPENCL;
    auto call = host.pre_render(5);
    EXPECT_EQ(call->preOut.flags, PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS | PF_RenderOutputFlag_GPU_RENDER_POSSIBLE);
    Host::release(*call);

    host.set_popup(74, 2); // "CPU only"
    call = host.pre_render(5);
    EXPECT_EQ(call->preOut.flags, PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS);
    Host::release(*call);
}

TEST_F(RenderFixture, PreRenderErrorsAreReturnedWithoutARecord)
{
    host.failParamCheckoutIndex = 38;
    auto call = host.pre_render(5);
    EXPECT_EQ(call->preErr, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(call->preOut.pre_render_data, nullptr);
    EXPECT_TRUE(call->layerCheckouts.empty());

    host.failParamCheckoutIndex = -1;
    host.failLayerCheckoutId = 5;
    call = host.pre_render(5);
    EXPECT_EQ(call->preErr, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(call->preOut.pre_render_data, nullptr);
}

// Every parameter conversion, seen in the record the pre-render hands over.
TEST_F(RenderFixture, PreRenderConvertsTheParameterValues)
{
    host.entry = library_entry;
    host.downsampleX = {1, 2};
    host.downsampleY = {1, 4};
    host.bitdepth = 16;
    host.set_popup(1, 5);
    host.set_point(3, 100.5, 20.25);
    host.set_float(4, 300);
    host.set_float(5, 300);
    host.set_checkbox(6, 0);
    host.set_color(7, PF_Pixel{255, 255, 51, 0});
    host.set_float(10, 2.5);
    host.set_float(11, 2.5);
    host.set_popup(12, 2);
    host.set_float(14, 0.5);
    host.set_float(15, 1.5);
    host.set_float(16, 2.0);
    host.set_float(20, 0.25);
    host.set_float(21, 0.5);
    host.set_float(22, -0.5);
    host.set_float(23, 0.75);
    host.set_checkbox(26, 1);
    host.set_float(27, 50);
    host.set_float(28, 0.25);
    host.set_float(31, 150);
    host.set_float(32, 2.5);
    host.set_float(33, 10);
    host.set_float(36, 9.5);
    host.set_float(37, 80.5);
    host.set_float(38, 32);
    host.set_color(39, PF_Pixel{255, 0, 255, 0});
    host.set_popup(40, 2);
    host.set_point(42, 10.5, 20);
    host.set_point(51, -3, 700.25);
    host.set_float(55, 25);
    host.set_popup(56, 2);
    host.set_float(57, 3.5);
    host.set_popup(59, 3);
    host.set_color(60, PF_Pixel{255, 0, 0, 255});
    host.set_float(61, 40);
    host.set_float(62, 10);
    host.set_checkbox(63, 1);
    host.set_popup(67, 4);
    host.set_popup(68, 2);
    host.set_popup(72, 3);
    host.set_popup(73, 2);
    host.set_popup(74, 2);
    host.set_popup(76, 2);

    auto call = host.pre_render(20);
    ASSERT_EQ(call->preErr, PF_Err_NONE);
    const auto& pd = *static_cast<const vn::host::PreRenderData*>(call->preOut.pre_render_data);
    const RenderSettings& s = pd.settings;
    EXPECT_EQ(s.viewMode, 4);
    EXPECT_EQ(s.previewCenter[0], 100.5f);
    EXPECT_EQ(s.previewCenter[1], 20.25f);
    EXPECT_EQ(s.previewWidth, 150.0f);
    EXPECT_EQ(s.previewHeight, 75.0f);
    EXPECT_EQ(s.divisor, (float)(1.0 / 0.375));
    EXPECT_EQ(s.showBox, 0);
    EXPECT_EQ(s.boxColor[0], 1.0f);
    EXPECT_EQ(s.boxColor[1], 51 / 255.0f);
    EXPECT_EQ(s.boxColor[2], 0.0f);
    EXPECT_EQ(s.noiseReduction, 2.5f);
    EXPECT_EQ(s.passes, 3); // halves away from zero
    EXPECT_EQ(s.singleChannel, 1);
    EXPECT_EQ(s.channelNoiseReduction[0], 0.5f);
    EXPECT_EQ(s.channelNoiseReduction[1], 1.5f);
    EXPECT_EQ(s.channelNoiseReduction[2], 2.0f);
    EXPECT_EQ(s.chromaSuppression, 0.25f);
    EXPECT_EQ(s.texture, 0.5f);
    EXPECT_EQ(s.noiseSizeBias, -0.5f);
    EXPECT_EQ(s.cleanSolidAreas, 0.75f);
    EXPECT_EQ(s.temporalEnabled, 1);
    EXPECT_EQ(s.temporalAmount, 0.5f);
    EXPECT_EQ(s.motionSensitivity, 0.25f);
    EXPECT_EQ(s.usmAmount, 150.0f);
    EXPECT_EQ(s.usmRadius, 2.5f);
    EXPECT_EQ(s.usmThreshold, 10.0f);
    EXPECT_EQ(s.sampleCount, 81);
    EXPECT_EQ(s.sampleSize, 32.0f);
    EXPECT_EQ(s.sampleBoxColor[0], 0.0f);
    EXPECT_EQ(s.sampleBoxColor[1], 1.0f);
    EXPECT_EQ(s.manualSampling, 1);
    EXPECT_EQ(s.samplePoints[0][0], 10.5f);
    EXPECT_EQ(s.samplePoints[0][1], 20.0f);
    EXPECT_EQ(s.samplePoints[9][0], -3.0f);
    EXPECT_EQ(s.samplePoints[9][1], 700.25f);
    EXPECT_EQ(s.samplePoints[1][0], (float)(host.params[43].u.point.x_value / 65536.0)); // the host's default
    EXPECT_EQ(s.blendAmount, 0.25f);
    EXPECT_EQ(s.combineMode, 1);
    EXPECT_EQ(s.blurMatte, 3.5f);
    EXPECT_EQ(s.matchColorUsing, 2);
    EXPECT_EQ(s.matchingColor[2], 1.0f);
    EXPECT_EQ(s.matchingTolerance, 0.4f);
    EXPECT_EQ(s.matchingSoftness, 0.1f);
    EXPECT_EQ(s.invertMatch, 1);
    EXPECT_EQ(s.maskingMode, 3);
    EXPECT_EQ(s.maskSizeMode, 1);
    EXPECT_EQ(s.quality, 2);
    EXPECT_EQ(s.noiseEstimate, VN_ESTIMATE_ROBUST);
    EXPECT_EQ(pd.key.noiseEstimate, VN_ESTIMATE_ROBUST) << "a robust measurement is kept apart";
    // Fields the parameters never touch keep their defaults.
    EXPECT_EQ(s.clampOutput, 1);
    EXPECT_EQ(s.noiseViewGain, 4.0f);
    EXPECT_EQ(s.hardThreshold, 2.85f);
    EXPECT_EQ(s.noiseScale, 1.0f);
    EXPECT_EQ(s.scalarOnly, 0);
    EXPECT_TRUE(pd.cpuOnly);

    // Temporal Frames 2: four neighbours of frame 20; Source Frame 10 at 1000.
    EXPECT_EQ(pd.neighbourIdCount, 4);
    EXPECT_TRUE(pd.sourceCheckedOut);
    EXPECT_TRUE(pd.useSourceFrame);
    EXPECT_FALSE(pd.sourceIsCurrent);
    EXPECT_FALSE(pd.maskPresent) << "the host has no mask layer";
    EXPECT_EQ(pd.frameDuration, 100);
    EXPECT_FALSE(pd.keyValid);
    EXPECT_EQ(pd.key.sourceTime, 1000);
    EXPECT_EQ(pd.key.timeScale, 2400u);
    EXPECT_EQ(pd.key.bitDepth, 16);
    EXPECT_EQ(pd.key.gpuRender, 0);
    EXPECT_EQ(pd.key.divisor, s.divisor);
    EXPECT_EQ(pd.key.passes, 3);
    EXPECT_EQ(pd.key.singleChannel, 1);
    EXPECT_EQ(pd.key.manualSampling, 1);
    EXPECT_EQ(pd.key.sampleCount, 81);
    EXPECT_EQ(pd.key.sampleSize, 32.0f);
    EXPECT_EQ(pd.key.samplePoints[0][0], 10.5f);
    EXPECT_EQ(std::memcmp(&pd.key.inputState, PF_State{}.bytes, 16), 0);
    Host::release(*call);
}

// Values outside what the parameter table allows, as a broken or hostile
// host might send them: sliders are held to their valid range, a NaN slider
// and a popup entry outside the choices read as the default.
TEST_F(RenderFixture, PreRenderMakesEveryHostValueSafe)
{
    struct Case {
        const char* what;
        int index;
        double value;
        std::function<bool(const vn::host::PreRenderData&)> check;
    };
    const double nan = std::nan(""), inf = INFINITY;
    const std::vector<Case> cases = {
        {"NaN radius", 32, nan, [](const auto& pd) { return pd.settings.usmRadius == 1.0f; }},
        {"infinite radius", 32, inf, [](const auto& pd) { return pd.settings.usmRadius == 100.0f; }},
        {"negative radius", 32, -5, [](const auto& pd) { return pd.settings.usmRadius == 0.1f; }},
        {"NaN strength", 10, nan, [](const auto& pd) { return pd.settings.noiseReduction == 1.0f; }},
        {"huge strength", 10, 1e300, [](const auto& pd) { return pd.settings.noiseReduction == 5.0f; }},
        {"NaN passes", 11, nan, [](const auto& pd) { return pd.settings.passes == 1; }},
        {"passes 1e9", 11, 1e9, [](const auto& pd) { return pd.settings.passes == 6; }},
        {"NaN width", 4, nan, [](const auto& pd) { return pd.settings.previewWidth == 200.0f; }},
        {"negative temporal amount", 27, -50, [](const auto& pd) { return pd.settings.temporalAmount == 0.0f; }},
        {"infinite sample count", 37, -inf, [](const auto& pd) { return pd.settings.sampleCount == 1; }},
        {"NaN sample size", 38, nan, [](const auto& pd) { return pd.settings.sampleSize == 24.0f; }},
        {"blur matte 1e30", 57, 1e30, [](const auto& pd) { return pd.settings.blurMatte == 1000.0f; }},
        {"NaN source frame", 36, nan, [](const auto& pd) { return pd.key.sourceTime == 0; }},
        {"viewing mode 0", 1, 0, [](const auto& pd) { return pd.settings.viewMode == VN_VIEW_FINAL; }},
        {"viewing mode 6", 1, 6, [](const auto& pd) { return pd.settings.viewMode == VN_VIEW_FINAL; }},
        {"quality -3", 72, -3, [](const auto& pd) { return pd.settings.quality == 1; }},
        {"masking mode 9", 67, 9, [](const auto& pd) { return pd.settings.maskingMode == 0; }},
    };
    for (const Case& c : cases) {
        Host h;
        ASSERT_EQ(h.setup(), PF_Err_NONE);
        h.entry = library_entry;
        if (h.params[c.index].param_type == PF_Param_POPUP)
            h.set_popup(c.index, (int)c.value);
        else
            h.set_float(c.index, c.value);
        auto call = h.pre_render(0);
        ASSERT_EQ(call->preErr, PF_Err_NONE) << c.what;
        EXPECT_TRUE(c.check(*static_cast<const vn::host::PreRenderData*>(call->preOut.pre_render_data))) << c.what;
        Host::release(*call);
    }
}

// What the fuzzer varies, as fixed cases: frames and host behaviour that a
// sound host may send give a frame with every output pixel written (two
// renders into worlds filled with different bytes agree).
TEST_F(RenderFixture, AwkwardFramesAndHostsGiveAWholeFrame)
{
    using Shape = Host::WorldShape;
    struct Case {
        const char* what;
        std::function<void(Host&)> set;
    };
    const std::vector<Case> cases = {
        {"1x1 float with NaN", [](Host& h) {
             h.input.width = h.input.height = 1;
             h.pixelFormat = PF_PixelFormat_ARGB128;
             h.adjustPixels = [](testhost::World& w, PF_PixelFormat) {
                 reinterpret_cast<float*>(w.pixels.data())[1] = std::nanf("");
             };
         }},
        {"one row 3000 wide", [](Host& h) {
             h.input.width = 3000;
             h.input.height = 1;
         }},
        {"neighbours and mask of other sizes and places", [](Host& h) {
             h.set_checkbox(26, 1);
             h.set_float(55, 50);
             h.mask.present = true;
             h.shapeWorld = [](std::int32_t id, Shape& s) {
                 if (id == 1) s = Shape{30, 20, 5, -7};
                 if (id == 2) s = Shape{200, 90, -20, -10, 48};
                 if (id == 6) s = Shape{7, 300, 3, 3};
             };
         }},
        {"neighbour and source frame without pixels", [](Host& h) {
             h.set_checkbox(26, 1);
             h.set_float(36, 2);
             h.shapeWorld = [](std::int32_t id, Shape& s) { s.none = id == 1 || id == 5; };
         }},
        {"transparent 16-bit layer with values above 32768", [](Host& h) {
             h.pixelFormat = PF_PixelFormat_ARGB64;
             h.adjustPixels = [](testhost::World& w, PF_PixelFormat) {
                 for (int y = 0; y < w.world.height; ++y) {
                     auto* row = reinterpret_cast<std::uint16_t*>(w.pixels.data() + (std::size_t)y * w.world.rowbytes);
                     for (int x = 0; x < w.world.width; ++x) row[x * 4] = 0, row[x * 4 + 1] = 65535;
                 }
             };
         }},
        {"downsampling by zero and a negative time step", [](Host& h) {
             h.downsampleX = {0, 1};
             h.downsampleY = {-1, 0};
             h.timeStep = -100; // frame 5 is at time -500: the layer starts early enough
             h.input.firstFrame = -10;
             h.set_checkbox(26, 1);
         }},
        {"Preview of a moved input with a box outside", [](Host& h) {
             h.set_popup(1, 1);
             h.set_point(3, -500, 9000);
             h.shapeWorld = [](std::int32_t id, Shape& s) {
                 if (id == 0) s.originX = 13, s.originY = -4;
             };
         }},
    };
    for (const Case& c : cases) {
        Host h;
        ASSERT_EQ(h.setup(), PF_Err_NONE);
        h.input.seed = testhost::unique_seed();
        c.set(h);
        auto first = h.render(5);
        ASSERT_EQ(first->renderErr, PF_Err_NONE) << c.what << ": " << logDir.last_line();
        h.outputFill = 0x35;
        auto second = h.render(5);
        ASSERT_EQ(second->renderErr, PF_Err_NONE) << c.what;
        EXPECT_TRUE(first->output_pixels() == second->output_pixels()) << c.what;
        EXPECT_TRUE(h.suites_balanced()) << c.what;
    }
}

// A world whose rows are shorter than its pixels is not described to the
// engine: without the input or the output nothing renders (and nothing is
// written); a short neighbour or mask renders as if the host had none.
TEST_F(RenderFixture, WorldsWithRowsShorterThanTheirPixelsCountAsAbsent)
{
    using Shape = Host::WorldShape;
    host.set_checkbox(26, 1);
    host.set_float(55, 50);
    host.mask.present = true;
    for (PF_PixelFormat f : {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64, PF_PixelFormat_ARGB128}) {
        host.pixelFormat = f;
        // The shortest rows that still hold the pixels render.
        host.shapeWorld = [](std::int32_t, Shape& s) { s.padding = 0; };
        auto whole = host.render(5);
        ASSERT_EQ(whole->renderErr, PF_Err_NONE) << f;
        for (std::int32_t id : {0, (std::int32_t)Host::kOutputShapeId}) {
            host.shapeWorld = [id](std::int32_t which, Shape& s) { s.padding = which == id ? -1 : 0; };
            auto call = host.render(5);
            EXPECT_EQ(call->renderErr, PF_Err_NONE) << f << " world " << id;
            ASSERT_TRUE(call->output);
            const std::vector<std::uint8_t>& out = call->output->pixels;
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xCD; }))
                << f << " world " << id << ": nothing may be written";
        }
        // A short neighbour (id 2) or mask (id 6) renders like a host
        // that has none there.
        struct Missing {
            std::int32_t id;
        } missing[] = {{2}, {6}};
        for (const Missing& m : missing) {
            host.shapeWorld = [&](std::int32_t which, Shape& s) { s.padding = which == m.id ? -4 : 0; };
            auto shortRows = host.render(5);
            host.shapeWorld = [&](std::int32_t which, Shape& s) {
                s.padding = 0;
                s.none = which == m.id;
            };
            auto none = host.render(5);
            ASSERT_EQ(shortRows->renderErr, PF_Err_NONE) << f << " world " << m.id;
            EXPECT_TRUE(shortRows->output_pixels() == none->output_pixels()) << f << " world " << m.id;
            EXPECT_FALSE(shortRows->output_pixels() == whole->output_pixels()) << f << " world " << m.id;
        }
    }
    host.shapeWorld = nullptr;
    EXPECT_TRUE(host.suites_balanced());
}

// A NaN unsharp-mask radius renders like the default radius, where it once
// reached an integer conversion and a vector length inside the engine.
TEST_F(RenderFixture, ANaNRadiusRendersLikeTheDefault)
{
    host.set_float(36, -1);
    host.set_float(31, 200);
    const std::vector<std::uint8_t> reference = host.render(5)->output_pixels();
    host.set_float(32, std::nan(""));
    auto call = host.render(5);
    ASSERT_EQ(call->renderErr, PF_Err_NONE);
    EXPECT_TRUE(call->output_pixels() == reference);
}

// --- Smart render ------------------------------------------------------------------

namespace {

std::vector<std::int32_t> sorted(std::vector<std::int32_t> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

// The pixels checked out are those the pre-render found; every world obtained
// is checked in, the output never.
TEST_F(RenderFixture, SmartRenderChecksOutAndInWhatThePreRenderFound)
{
    struct Case {
        const char* what;
        std::function<void(Host&)> set;
        int frame;
        std::vector<std::int32_t> pixels;
    };
    const std::vector<Case> cases = {
        {"source frame 0", [](Host&) {}, 5, {0, 5}},
        {"Source Frame -1", [](Host& h) { h.set_float(36, -1); }, 5, {0}},
        // Before the first frame the neighbours at -1 and -2 are empty.
        {"first frame, 2 before and 2 after",
         [](Host& h) {
             h.set_checkbox(26, 1);
             h.set_popup(73, 2);
             h.set_float(36, -1);
         },
         0,
         {0, 2, 4}},
        {"mask layer present",
         [](Host& h) {
             h.set_float(55, 50);
             h.mask.present = true;
         },
         5,
         {0, 5, 6}},
        {"mask layer empty", [](Host& h) { h.set_float(55, 50); }, 5, {0, 5}},
    };
    for (const Case& c : cases) {
        Host h;
        ASSERT_EQ(h.setup(), PF_Err_NONE);
        h.input.seed = testhost::unique_seed();
        c.set(h);
        auto call = h.render(c.frame);
        ASSERT_EQ(call->preErr, PF_Err_NONE) << c.what;
        EXPECT_EQ(call->renderErr, PF_Err_NONE) << c.what << ": " << logDir.last_line();
        EXPECT_EQ(call->pixelCheckouts, c.pixels) << c.what;
        EXPECT_TRUE(call->outputCheckedOut);
        EXPECT_EQ(sorted(call->checkins), c.pixels) << c.what;
        EXPECT_TRUE(h.suites_balanced()) << c.what;
    }
}

// Noise Reduction 0 shows the input unchanged in the Final Output view, bit
// for bit in every depth, so the frame must have travelled through the
// engine and back in its own format.
TEST_F(RenderFixture, RendersEveryPixelFormat)
{
    host.set_float(10, 0);
    for (PF_PixelFormat f : {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64, PF_PixelFormat_ARGB128}) {
        host.pixelFormat = f;
        auto call = host.render(5);
        ASSERT_EQ(call->renderErr, PF_Err_NONE) << f;
        EXPECT_EQ(call->output_pixels(), call->input_pixels()) << "format " << f;
    }
    EXPECT_GT(host.iterateCalls.load(), 0) << "kernel launches ran on the host's threads";
    EXPECT_TRUE(host.suites_balanced());
}

TEST_F(RenderFixture, AnUnknownPixelFormatIsRefused)
{
    for (PF_PixelFormat f : std::vector<PF_PixelFormat>{99, PF_PixelFormat_GPU_BGRA128}) {
        host.pixelFormat = f;
        auto call = host.render(5);
        EXPECT_EQ(call->renderErr, PF_Err_BAD_CALLBACK_PARAM) << f;
        EXPECT_EQ(sorted(call->checkins), (std::vector<std::int32_t>{0, 5}));
        const std::vector<std::uint8_t> out = call->output_pixels();
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xCD; }));
    }
    // Without the world suite the format is unknown too.
    host.pixelFormat = PF_PixelFormat_ARGB32;
    host.offerWorld = false;
    EXPECT_EQ(host.render(5)->renderErr, PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_TRUE(host.suites_balanced());
}

// The GPU command needs a device from PF_Cmd_GPU_DEVICE_SETUP; a frame in a
// CPU format is refused as on the GPU path.
TEST_F(RenderFixture, GpuRenderWithoutDeviceRendersNothing)
{
    auto call = host.render(5, true);
    EXPECT_EQ(call->renderErr, PF_Err_UNRECOGNIZED_PARAM_TYPE);
    host.pixelFormat = PF_PixelFormat_GPU_BGRA128;
    call = host.render(5, true);
    EXPECT_EQ(call->renderErr, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_EQ(sorted(call->checkins), (std::vector<std::int32_t>{0, 5}));
    EXPECT_TRUE(host.suites_balanced());
}

TEST_F(RenderFixture, SmartRenderWithoutPreRenderDataIsRefused)
{
    RenderCall call;
    call.host = &host;
    host.smart_render(call);
    EXPECT_EQ(call.renderErr, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_TRUE(call.pixelCheckouts.empty());
}

// A host error or exception during the checkouts ends the render; whatever
// was obtained is checked in and every suite is released.
TEST_F(RenderFixture, CheckoutFailuresEndTheRenderCleanly)
{
    host.set_float(55, 50);
    host.mask.present = true;

    host.failPixelCheckoutId = 5;
    auto call = host.render(5);
    EXPECT_EQ(call->renderErr, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(call->pixelCheckouts, (std::vector<std::int32_t>{0, 5}));
    EXPECT_EQ(call->checkins, (std::vector<std::int32_t>{0}));

    host.failPixelCheckoutId = -1;
    host.throwPixelCheckoutId = 6;
    call = host.render(5);
    EXPECT_EQ(call->renderErr, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(sorted(call->checkins), (std::vector<std::int32_t>{0, 5}));
    const std::vector<std::uint8_t> out = call->output_pixels();
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xCD; }));
    EXPECT_TRUE(host.suites_balanced());
}

// The host's iteration service is optional: without it, or when it refuses a
// call, the tasks run on the render's thread with the same result.
TEST_F(RenderFixture, IterationSuiteFallbacksGiveTheSameFrame)
{
    host.set_float(36, -1);
    const std::vector<std::uint8_t> reference = host.render(5)->output_pixels();
    ASSERT_GT(host.iterateItems.load(), 0);

    host.iterateRefuses = true;
    const int before = host.iterateItems.load();
    EXPECT_EQ(host.render(5)->output_pixels(), reference);
    EXPECT_EQ(host.iterateItems.load(), before) << "a refused call runs nothing";

    host.iterateRefuses = false;
    host.offerIterate = false;
    EXPECT_EQ(host.render(5)->output_pixels(), reference);
    EXPECT_TRUE(host.suites_balanced());
}

// What the host hears of a failed render: the error that fits the engine's
// message; the message itself goes to the log.
TEST(PluginRenderErrors, EngineFailuresBecomeTheErrorThatFits)
{
    struct Case {
        const char* message;
        PF_Err want;
    } cases[] = {
        {"out of memory (out of memory)", PF_Err_OUT_OF_MEMORY},
        {"frame too large", PF_Err_BAD_CALLBACK_PARAM},
        {"band planning", PF_Err_INTERNAL_STRUCT_DAMAGED},
        {"vnk_k_blk2: no CPU kernel for id 5", PF_Err_INTERNAL_STRUCT_DAMAGED},
        {"upload: device lost", PF_Err_INTERNAL_STRUCT_DAMAGED},
        {"download: device lost", PF_Err_INTERNAL_STRUCT_DAMAGED},
        {"finish: device lost", PF_Err_INTERNAL_STRUCT_DAMAGED},
        {"missing input", PF_Err_INTERNAL_STRUCT_DAMAGED},
        {"image too large", PF_Err_INTERNAL_STRUCT_DAMAGED},
        {"", PF_Err_INTERNAL_STRUCT_DAMAGED},
    };
    for (const Case& c : cases) EXPECT_EQ(vn::host::engine_error_code(c.message), c.want) << c.message;
}

// A layer with a side beyond what the kernels index is refused as a frame
// the plug-in cannot take, and the log says why.
TEST_F(RenderFixture, AFrameTooLargeForTheKernelsIsRefusedAndLogged)
{
    host.set_float(36, -1);
    host.input.width = (1 << 20) + 1;
    host.input.height = 1;
    auto call = host.render(5);
    EXPECT_EQ(call->renderErr, PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_NE(logDir.last_line().find("CPU render failed: frame too large"), std::string::npos) << logDir.last_line();
    EXPECT_TRUE(host.suites_balanced());
}

// A host may fail the iteration call after running part of it, or all of
// it. The tasks it ran must not run again: the unsharp mask, the pyramid
// reconstruction and the temporal accumulation work in place, so a second
// run would show in the frame.
TEST_F(RenderFixture, AFailedIterationCallNeverRunsATaskTwice)
{
    host.set_float(36, -1);
    host.set_float(11, 3);   // Passes: a reconstructed pyramid
    host.set_float(31, 150); // unsharp mask
    host.set_checkbox(26, 1); // temporal filtering with two neighbours
    host.input.width = 96;
    host.input.height = 80;
    const std::vector<std::uint8_t> reference = host.render(5)->output_pixels();
    using Fails = Host::IterateFailsAfter;
    for (Fails fails : {Fails::EvenIndices, Fails::EveryIndex}) {
        host.iterateFailsAfter = fails;
        auto call = host.render(5);
        ASSERT_EQ(call->renderErr, PF_Err_NONE);
        EXPECT_TRUE(call->output_pixels() == reference) << "failing after " << (int)fails;
    }
    EXPECT_TRUE(host.suites_balanced());
}

// The host chooses the floating-point state of its threads. Flush-to-zero
// and denormals-are-zero would change results wherever a value is tiny;
// the plug-in renders in its own state and leaves the host's as it was.
TEST_F(RenderFixture, HostThreadsWithFlushToZeroGiveTheSameFrame)
{
    host.set_float(36, -1);
    host.pixelFormat = PF_PixelFormat_ARGB128;
    host.input.width = 96;
    host.input.height = 64;
    // Subnormal colours in the top rows.
    host.adjustPixels = [](testhost::World& w, PF_PixelFormat) {
        for (int y = 0; y < 24; ++y) {
            float* row = reinterpret_cast<float*>(w.pixels.data() + (std::size_t)y * w.world.rowbytes);
            for (int i = 0; i < w.world.width * 4; ++i)
                if (i % 4 != 0) row[i] *= 1e-38f;
        }
    };
    const std::vector<std::uint8_t> reference = host.render(5)->output_pixels();

    const unsigned ftzDaz = 0x1F80u | 0x8000u | 0x0040u;
    testhost::ThreadMxcsr mine(ftzDaz);
    host.threadMxcsr = ftzDaz;
    auto call = host.render(5);
    ASSERT_EQ(call->renderErr, PF_Err_NONE);
    EXPECT_TRUE(call->output_pixels() == reference);
    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, ftzDaz) << "the host's state comes back";
}

// The host may render on several threads at once through one loaded plug-in.
TEST_F(RenderFixture, ConcurrentRendersMatchRendersOneAtATime)
{
    host.set_float(36, -1);
    host.set_checkbox(26, 1);
    host.input.width = 96;
    host.input.height = 64;
    constexpr int kThreads = 4, kFrames = 12;
    std::vector<std::vector<std::uint8_t>> sequential(kFrames), concurrent(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        auto call = host.render(f + 3);
        ASSERT_EQ(call->renderErr, PF_Err_NONE);
        sequential[f] = call->output_pixels();
    }
    std::vector<std::thread> threads;
    std::vector<PF_Err> errors(kFrames, -1);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int f = t; f < kFrames; f += kThreads) {
                auto call = host.render(f + 3);
                errors[f] = call->renderErr;
                concurrent[f] = call->output_pixels();
            }
        });
    for (std::thread& t : threads) t.join();
    for (int f = 0; f < kFrames; ++f) {
        EXPECT_EQ(errors[f], PF_Err_NONE) << "frame " << f + 3;
        EXPECT_TRUE(concurrent[f] == sequential[f]) << "frame " << f + 3;
    }
    EXPECT_TRUE(host.suites_balanced());
}

// --- The render log line ---------------------------------------------------------

namespace {

// "render N: WxH LABEL T ms (engine E ms), quality Q, temporal K, noise WHAT (B boxes)"
const std::regex kRenderLine(
    R"(\[Velnor 1\.1\.0\] render (\d+): (\d+)x(\d+) (.+) \d+\.\d ms \(engine \d+\.\d ms\), quality (\d), temporal (\d), noise (measured|none|kept from an earlier frame) \((\d+) boxes\))");

struct RenderLine {
    int number = 0, width = 0, height = 0, quality = 0, temporal = 0;
    std::string label, noise;
};

std::vector<RenderLine> render_lines(const TempLogDir& dir)
{
    std::vector<RenderLine> out;
    for (const std::string& line : dir.log_lines()) {
        std::smatch m;
        if (line.find("] render ") == std::string::npos) continue;
        EXPECT_TRUE(std::regex_match(line, m, kRenderLine)) << line;
        if (m.empty()) continue;
        out.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[5]), std::stoi(m[6]), m[4],
                       m[7]});
    }
    return out;
}

const std::regex kCpuLabel(R"(CPU (AVX2|SSE|scalar) (8|16|32) bpc)");

} // namespace

// A newly loaded plug-in numbers its renders from 1; each line names the
// frame size, the renderer with its instruction set and depth, the quality
// and the temporal neighbours used.
TEST(PluginRenderLog, LinesNameSizeRendererDepthAndNeighbours)
{
    TempLogDir dir;
    Host host(Plugin::fresh());
    ASSERT_EQ(host.setup(), PF_Err_NONE);
    host.input.seed = testhost::unique_seed();
    host.set_float(36, -1);
    const char* depths[3] = {"8", "16", "32"};
    const PF_PixelFormat formats[3] = {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64, PF_PixelFormat_ARGB128};
    for (PF_PixelFormat f : formats) {
        host.pixelFormat = f;
        ASSERT_EQ(host.render(5)->renderErr, PF_Err_NONE);
    }
    // Four neighbours wanted at the first frame, two exist.
    host.set_checkbox(26, 1);
    host.set_popup(73, 2);
    host.set_popup(72, 3);
    ASSERT_EQ(host.render(0)->renderErr, PF_Err_NONE);

    const std::vector<RenderLine> lines = render_lines(dir);
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].number, i + 1);
        EXPECT_EQ(lines[i].width, 64);
        EXPECT_EQ(lines[i].height, 48);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i].label, m, kCpuLabel)) << lines[i].label;
        EXPECT_EQ(m[2].str(), i < 3 ? depths[i] : "32"); // the last render keeps 32 bpc
    }
    EXPECT_EQ(lines[0].quality, 1);
    EXPECT_EQ(lines[0].temporal, 0);
    EXPECT_EQ(lines[3].quality, 2);
    EXPECT_EQ(lines[3].temporal, 2);
}

// Renders 1 to 24 are logged, then every hundredth.
TEST(PluginRenderLog, LogsTheFirstTwentyFourThenEveryHundredth)
{
    TempLogDir dir;
    Host host(Plugin::fresh());
    ASSERT_EQ(host.setup(), PF_Err_NONE);
    host.input.width = host.input.height = 16;
    host.set_float(36, -1);
    host.set_float(10, 0);
    for (int i = 0; i < 101; ++i) ASSERT_EQ(host.render(5)->renderErr, PF_Err_NONE);
    std::vector<int> numbers;
    for (const RenderLine& l : render_lines(dir)) numbers.push_back(l.number);
    std::vector<int> expected;
    for (int i = 1; i <= 24; ++i) expected.push_back(i);
    expected.push_back(101);
    EXPECT_EQ(numbers, expected);
}
