// velnor's frame cache and reading ahead: a layer keeps the frames most
// recently used, and once the renders have shown which frames they use,
// the cache keeps about that many, so that a run reads every frame once
// and holds no more frames than its renders need.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "app/layer.h"
#include "app/pipeline.h"

using namespace velnor;

namespace {

// Frames of 4 x 2 pixels whose reads are counted per index.
class CountingSource : public FrameSource {
public:
    explicit CountingSource(int frames)
    {
        info_.width = 4;
        info_.height = 2;
        info_.frameCount = frames;
        info_.kind = "sequence";
    }
    const ClipInfo& info() const override { return info_; }
    Image read(int index) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++reads_[index];
        }
        Image img;
        img.allocate(info_.width, info_.height, SampleType::U8);
        for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = (std::uint8_t)(index + i);
        return img;
    }
    int reads(int index)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_[index];
    }

private:
    ClipInfo info_;
    std::mutex mutex_;
    std::map<int, int> reads_;
};

struct Fixture {
    CountingSource* source;
    std::unique_ptr<Layer> layer;
    explicit Fixture(int frames, int cacheFrames)
    {
        auto s = std::make_unique<CountingSource>(frames);
        source = s.get();
        layer = std::make_unique<Layer>(std::move(s), PF_PixelFormat_ARGB32, nullptr, cacheFrames);
    }
};

} // namespace

TEST(FrameCache, KeepsTheMostRecentlyUsedFramesWithinItsLimit)
{
    Fixture f(10, 8);
    for (int i = 0; i < 6; ++i) f.layer->frame(i);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(f.layer->cached(i)) << i;
    // The two used last and frame 5 stay; the rest go.
    f.layer->frame(1);
    f.layer->limit_cache(3);
    EXPECT_EQ(f.layer->capacity(), 3u);
    for (int i : {1, 4, 5}) EXPECT_TRUE(f.layer->cached(i)) << i;
    for (int i : {0, 2, 3}) EXPECT_FALSE(f.layer->cached(i)) << i;
    f.layer->frame(6);
    EXPECT_FALSE(f.layer->cached(4));
    EXPECT_EQ(f.source->reads(1), 1);
    f.layer->frame(2);
    EXPECT_EQ(f.source->reads(2), 2);
    // Never more than the layer was made with, never fewer than one.
    f.layer->limit_cache(100);
    EXPECT_EQ(f.layer->capacity(), 8u);
    f.layer->limit_cache(0);
    EXPECT_EQ(f.layer->capacity(), 1u);
}

// Renders as velnor's loop runs them: the read-ahead is told which frame
// renders next, then the render asks for its frames. A spatial run uses one
// frame, a temporal one the frames up to reach either side; every frame is
// read once, and the cache settles at the frames a render uses, the one
// read ahead and one more.
TEST(FrameCache, ReadingAheadKeepsWhatTheRendersUseAndReadsEachFrameOnce)
{
    for (int reach : {0, 1, 2}) {
        SCOPED_TRACE("reach " + std::to_string(reach));
        const int frames = 12;
        Fixture f(frames, 8);
        {
            FramePrefetcher prefetcher({f.layer.get()});
            for (int k = 0; k < frames; ++k) {
                prefetcher.rendering(k, k + 1 < frames ? k + 1 : -1);
                for (int d = -reach; d <= reach; ++d) {
                    const int i = k + d;
                    if (i >= 0 && i < frames) f.layer->frame(i);
                }
            }
        }
        for (int i = 0; i < frames; ++i) EXPECT_EQ(f.source->reads(i), 1) << "frame " << i;
        EXPECT_EQ(f.layer->capacity(), (std::size_t)(2 * reach + 1 + 2));
    }
}
