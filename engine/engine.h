// The render engine's boundary: the records the host side hands over and
// gets back, and renderFrame, its single entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backends/backend.h"

// How the noise is estimated from the frame: the standard measurement (flat
// boxes relative to the flattest of each brightness range) or the robust one,
// which also holds on frames without flat areas.
enum : std::int32_t { VN_ESTIMATE_STANDARD = 0, VN_ESTIMATE_ROBUST = 1 };

// The effect settings as the engine sees them; the host side has applied
// every conversion (percentages, downsample factors, popup indices).
struct RenderSettings {
    std::int32_t viewMode = VN_VIEW_FINAL;
    float noiseReduction = 1.0f;
    std::int32_t passes = 1;
    std::uint8_t singleChannel = 0;
    float channelNoiseReduction[3] = {1.0f, 1.0f, 1.0f};
    float chromaSuppression = 0.0f;
    float texture = 0.0f;
    float noiseSizeBias = 0.0f;
    float cleanSolidAreas = 0.0f;
    std::uint8_t temporalEnabled = 0;
    float temporalAmount = 1.0f;
    float motionSensitivity = 0.5f;
    float usmAmount = 0.0f;
    float usmRadius = 1.0f;
    float usmThreshold = 0.0f;
    std::uint8_t manualSampling = 0;
    std::int32_t sampleCount = 80;
    float sampleSize = 24.0f;
    std::int32_t noiseEstimate = VN_ESTIMATE_STANDARD;
    float samplePoints[10][2] = {};
    float sampleBoxColor[3] = {1.0f, 1.0f, 1.0f};
    float previewCenter[2] = {0.0f, 0.0f};
    float previewWidth = 200.0f;
    float previewHeight = 200.0f;
    std::uint8_t showBox = 1;
    float boxColor[3] = {1.0f, 1.0f, 1.0f};
    float blendAmount = 0.0f;
    std::int32_t combineMode = 0;
    float blurMatte = 0.0f;
    std::int32_t matchColorUsing = 0;
    float matchingColor[3] = {1.0f, 1.0f, 1.0f};
    float matchingTolerance = 0.0f;
    float matchingSoftness = 0.0f;
    std::uint8_t invertMatch = 0;
    std::int32_t maskingMode = 0;
    std::int32_t maskSizeMode = 0;
    std::int32_t quality = 1;
    float divisor = 1.0f;
    std::uint8_t clampOutput = 1;
    float noiseViewGain = 4.0f;
    float hardThreshold = 2.85f;
    float noiseScale = 1.0f;
    std::uint8_t scalarOnly = 0;
};

// Pixel formats of a HostFrame.
enum : std::int32_t {
    VN_FRAME_NONE = 0,
    VN_FRAME_ARGB8 = 1,   // host memory, 8 bits per channel, A R G B
    VN_FRAME_ARGB16 = 2,  // host memory, 16 bits per channel, 0..32768
    VN_FRAME_ARGB32F = 3, // host memory, float per channel
    VN_FRAME_BGRA_GPU = 4 // device memory, float per channel, B G R A
};

struct HostFrame {
    std::int32_t format = VN_FRAME_NONE;
    const void* data = nullptr; // first pixel to read (formats 1 to 3)
    void* outData = nullptr;    // first pixel to write (output frame, formats 1 to 3)
    VNBuffer device;            // format 4: handle, rowBytes x height, not owned
    std::int32_t rowBytes = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t originX = 0; // layer position of pixel (0, 0)
    std::int32_t originY = 0;
};

// One sample box: centre in pixels of the measured frame.
struct VNSampleBox {
    float x = 0.0f;
    float y = 0.0f;
    float brightness = 0.0f;
    float score = 0.0f;
};
static_assert(sizeof(VNSampleBox) == 16, "VNSampleBox is four floats");

// One noise measurement; kept between frames behind a shared pointer to const.
struct VNNoiseSample {
    std::uint8_t valid = 0;
    std::uint8_t enough = 0;
    std::int32_t boxCount = 0;
    std::int32_t levelCount = 0;
    std::int32_t originX = 0;
    std::int32_t originY = 0;
    std::vector<float> spectra; // boxCount x levelCount records of VN_SPEC_STRIDE floats
    std::vector<VNSampleBox> boxes;

    // Counts positive and spectra of exactly the right size.
    bool hasSpectra() const
    {
        return boxCount > 0 && levelCount > 0 &&
               spectra.size() == (std::size_t)boxCount * (std::size_t)levelCount * VN_SPEC_STRIDE;
    }
    // valid and enough, with spectra.
    bool usable() const { return valid && enough && hasSpectra(); }
};

// Whether the host handed over this frame: a format and a positive size.
bool frameGiven(const HostFrame& frame);

struct HostFrames {
    HostFrame input;
    HostFrame neighbours[4];
    std::int32_t neighbourCount = 0;
    HostFrame sourceFrame;
    const VNNoiseSample* keptSample = nullptr;
    HostFrame mask;
    HostFrame output;
    std::int32_t layerWidth = 0;
    std::int32_t layerHeight = 0;
};

struct RenderResult {
    std::vector<VNSampleBox> boxes;
    float noiseSigma[3] = {0.0f, 0.0f, 0.0f};
    std::int32_t pyramidLevels = 0;
    double engineMs = 0.0;
    VNNoiseSample measurement;
    std::uint8_t keptMeasurement = 0;
    std::string messages;
};

// The kernels index plane images and device rows with 32-bit offsets. A
// frame fits when every image the engine makes of it can be indexed: its
// largest, the five-plane temporal accumulator, needs 5 x width x height
// below 2^31, so at most kMaxFramePixels pixels; a side of at most
// kMaxFrameSide keeps the block stages' band buffers (a few block rows of
// 192 floats per block) in range; a device frame's rows (rowBytes / 16
// pixels of four floats) need 4 x rowBytes / 16 x height below 2^31 as
// well. Products are formed in 64 bits.
constexpr std::int64_t kMaxFramePixels = 429496729; // (2^31 - 1) / 5
constexpr std::int32_t kMaxFrameSide = 1 << 20;
bool frameFitsKernels(const HostFrame& frame);

// Renders one frame on backend. Returns true when the output was written;
// on false the backend's error text holds the first failure's message. A
// frame that does not fit the kernels' offsets is refused before anything
// is allocated, with "frame too large".
// Only host-memory exhaustion travels as an exception.
bool renderFrame(VNBackend* backend, const RenderSettings& settings, const HostFrames& frames,
                 RenderResult* result);
