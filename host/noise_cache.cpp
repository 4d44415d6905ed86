// The noise measurement cache: a small table scanned linearly, entries
// compared byte for byte, least recently used entry evicted.
#include "host/noise_cache.h"

#include <algorithm>
#include <cstring>

namespace vn::host {

namespace {

bool same_key(const NoiseCacheKey& a, const NoiseCacheKey& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

NoiseCacheKey make_noise_cache_key(const RenderSettings& settings, std::int32_t sourceTime,
                                   std::uint32_t timeScale, std::int32_t bitDepth)
{
    NoiseCacheKey key;
    std::memset(&key, 0, sizeof key);
    key.sourceTime = sourceTime;
    key.timeScale = timeScale;
    key.bitDepth = bitDepth;
    key.divisor = settings.divisor;
    key.passes = settings.passes;
    key.singleChannel = settings.singleChannel ? 1 : 0;
    key.manualSampling = settings.manualSampling ? 1 : 0;
    key.sampleCount = settings.sampleCount;
    key.sampleSize = settings.sampleSize;
    key.noiseEstimate = settings.noiseEstimate;
    // Automatic sampling never reads the points, so moving them keeps the key.
    if (settings.manualSampling) std::memcpy(key.samplePoints, settings.samplePoints, sizeof key.samplePoints);
    return key;
}

std::vector<NoiseCache::Entry>::iterator NoiseCache::find(const NoiseCacheKey& key)
{
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return same_key(e.key, key); });
}

SharedNoiseSample NoiseCache::lookup(const NoiseCacheKey& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = find(key);
    if (it == entries_.end()) return nullptr;
    it->stamp = ++useCounter_;
    return it->sample;
}

std::size_t NoiseCache::bytes_of(const VNNoiseSample& m)
{
    return sizeof(VNNoiseSample) + m.spectra.size() * sizeof(float) + m.boxes.size() * sizeof(VNSampleBox);
}

void NoiseCache::insert(const NoiseCacheKey& key, const VNNoiseSample& measurement)
{
    const std::size_t need = bytes_of(measurement);
    if (need > byteBudget_) return;
    // The copy is made before the lock so that other renders do not wait on it.
    SharedNoiseSample copy = std::make_shared<const VNNoiseSample>(measurement);
    std::vector<SharedNoiseSample> evicted; // released after the lock, like an unused copy
    std::lock_guard<std::mutex> lock(mutex_);
    if (find(key) != entries_.end()) return;
    evicted.reserve(entries_.size());
    entries_.reserve(kCapacity);
    while (!entries_.empty() && (entries_.size() >= kCapacity || bytes_ + need > byteBudget_)) {
        // min_element keeps the first of equal stamps.
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const Entry& a, const Entry& b) { return a.stamp < b.stamp; });
        bytes_ -= oldest->bytes;
        evicted.push_back(std::move(oldest->sample));
        entries_.erase(oldest);
    }
    entries_.push_back(Entry{key, std::move(copy), ++useCounter_, need});
    bytes_ += need;
}

bool NoiseCache::contains(const NoiseCacheKey& key) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return same_key(e.key, key); });
}

std::size_t NoiseCache::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::size_t NoiseCache::bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

NoiseCache& noise_cache()
{
    // Never destroyed: renders on host threads may still use it while the
    // process exits.
    static NoiseCache* cache = new NoiseCache;
    return *cache;
}

} // namespace vn::host
