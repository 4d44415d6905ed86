// The threads around the renders of velnor denoise: frames are read ahead
// of the render that needs them and written behind it, so that decoding,
// rendering and encoding overlap. Each side holds a bounded number of
// frames, frames are written in the order they were rendered, and the
// first failure stops the run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/layer.h"
#include "app/media.h"
#include "app/pixels.h"

namespace velnor {

// Converts and writes rendered frames on a thread of its own. At most
// kQueued frames wait besides the one being written. written is called on
// that thread with the number of frames written so far. After a write
// fails nothing more is written, and the failure is thrown by the next
// push, check or drain.
class AsyncWriter {
public:
    static constexpr std::size_t kQueued = 2;

    AsyncWriter(FrameSink& sink, PF_PixelFormat format, SampleType type, std::function<void(int)> written);
    ~AsyncWriter();
    AsyncWriter(const AsyncWriter&) = delete;
    AsyncWriter& operator=(const AsyncWriter&) = delete;

    // Queues the frame with this number; waits while the queue is full.
    void push(int number, std::shared_ptr<HostWorld> world);
    // Throws a write failure, if there was one.
    void check();
    // Waits until everything is written; throws a write failure.
    void drain();

private:
    void loop();
    void rethrow();

    FrameSink& sink_;
    PF_PixelFormat format_;
    SampleType type_;
    std::function<void(int)> written_;
    int count_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<int, std::shared_ptr<HostWorld>>> queue_;
    std::exception_ptr error_;
    bool closing_ = false;
    bool busy_ = false;
    std::thread thread_;
};

// Reads frames of layers ahead of the renders on a thread of its own.
// A render is expected to use the frames around its own index as the one
// before it did (the same neighbours, one frame on), so after each render
// the frames the next one will use are read, in order, unless cached. A
// read that fails is kept by the layer for the render that needs the
// frame; frames no render asks for are never waited for.
class FramePrefetcher {
public:
    explicit FramePrefetcher(std::vector<Layer*> layers);
    ~FramePrefetcher();
    FramePrefetcher(const FramePrefetcher&) = delete;
    FramePrefetcher& operator=(const FramePrefetcher&) = delete;

    // Frame index is about to render, and next (-1: none) renders after
    // it: reads the frames of next's neighbourhood, as index's predecessor
    // used them, instead of whatever was still to be read.
    void rendering(int index, int next);

private:
    void loop();

    struct Request {
        Layer* layer;
        int index;
        std::uint64_t round; // the rendering() call that asked for it
    };
    std::vector<Layer*> layers_;
    std::vector<std::vector<int>> offsets_; // per layer: the last render's frames, relative to it
    std::vector<std::size_t> cacheNeed_;    // per layer: the frames its cache keeps
    int previous_ = -1;                     // the index of the last render
    // Counts the rendering() calls. A request of an earlier call is no
    // longer read: its frame may have been used and dropped from the
    // cache since, and reading it again would only take time and memory.
    std::atomic<std::uint64_t> round_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Request> pending_;
    bool closing_ = false;
    std::thread thread_;
};

// The frames of a layer a render at next will use when the render at index
// used these: the same offsets from next that lie within reach (other frames,
// such as one the noise is measured on, stay where they are and are cached),
// existing and in ascending order.
std::vector<int> frames_ahead(const Layer& layer, const std::vector<int>& offsets, int next);

} // namespace velnor
