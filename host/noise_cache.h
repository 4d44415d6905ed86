// Noise measurements kept between frames. A finished measurement is filed
// under a key made of everything that decides its outcome: the input layer's
// content over the sampled frame, the frame's time, the bit depth, the
// renderer path and the sampling settings. Renders with an equal key reuse it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine.h"
#include "host/host_sdk.h"

namespace vn::host {

// Compared byte for byte: zero-fill it before setting any field, and write
// every field in full.
struct NoiseCacheKey {
    PF_State inputState;
    std::int32_t sourceTime;
    std::uint32_t timeScale;
    std::int32_t bitDepth;
    std::int32_t gpuRender;
    float divisor;
    std::int32_t passes;
    std::int32_t singleChannel;
    std::int32_t manualSampling;
    std::int32_t sampleCount;
    float sampleSize;
    float samplePoints[10][2]; // all zero in automatic sampling
    std::int32_t noiseEstimate;
};
static_assert(sizeof(NoiseCacheKey) == 140, "the key is 140 bytes without padding");

// The key fields the pre-render knows: all but inputState and gpuRender,
// which the render adds. The result is zero-filled first.
NoiseCacheKey make_noise_cache_key(const RenderSettings& settings, std::int32_t sourceTime,
                                   std::uint32_t timeScale, std::int32_t bitDepth);

typedef std::shared_ptr<const VNNoiseSample> SharedNoiseSample;

class NoiseCache {
public:
    static constexpr std::size_t kCapacity = 48;
    // Bytes of kept measurements at most: 48 measurements of the default
    // 80 boxes on seven levels take about 22 MB; the largest (500 boxes on
    // seven levels, about 2.8 MB each) would take 134 MB without it.
    static constexpr std::size_t kByteBudget = 64u << 20;

    explicit NoiseCache(std::size_t byteBudget = kByteBudget) : byteBudget_(byteBudget) {}

    // The measurement kept under key, or empty. A hit marks the entry as
    // the most recently used.
    SharedNoiseSample lookup(const NoiseCacheKey& key);

    // Offers a measurement. A key already present keeps its entry as it is;
    // otherwise, while the table is full or the bytes would pass the
    // budget, the least recently used entry (the first of equals in table
    // order) makes room. A measurement larger than the whole budget is not
    // kept.
    void insert(const NoiseCacheKey& key, const VNNoiseSample& measurement);

    // For inspection: whether key is present (without marking it used), and
    // the number of entries.
    bool contains(const NoiseCacheKey& key) const;
    std::size_t size() const;
    std::size_t bytes() const;

    // What a measurement costs the budget: the record and its two arrays.
    static std::size_t bytes_of(const VNNoiseSample& m);

private:
    struct Entry {
        NoiseCacheKey key;
        SharedNoiseSample sample;
        std::uint64_t stamp;
        std::size_t bytes;
    };
    std::vector<Entry>::iterator find(const NoiseCacheKey& key);

    const std::size_t byteBudget_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_; // insertion order
    std::uint64_t useCounter_ = 0;
    std::size_t bytes_ = 0;
};

// The process's cache, made on first use and never destroyed.
NoiseCache& noise_cache();

} // namespace vn::host
