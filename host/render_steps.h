// What the two smart-render paths share once the pre-render is done: the
// worlds checked out for one render, the measurement offered to the noise
// cache, and the render log line.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "host/host_sdk.h"
#include "host/render_entry.h"

namespace vn::host {

// The worlds of one render. Whatever was obtained is checked in when the
// render leaves, on every path; the output is the host's and is not.
class Checkouts {
public:
    Checkouts(PF_ProgPtr ref, const PF_SmartRenderCallbacks* cb) : ref_(ref), cb_(cb) {}
    ~Checkouts()
    {
        for (int i = 0; i < kSlots; ++i)
            if (worlds_[i]) cb_->checkin_layer_pixels(ref_, ids_[i]);
    }
    Checkouts(const Checkouts&) = delete;
    Checkouts& operator=(const Checkouts&) = delete;

    PF_Err checkout_all(const PreRenderData& pd)
    {
        PF_Err err = take(0, kCheckoutInput);
        if (err == PF_Err_NONE) err = cb_->checkout_output(ref_, &output);
        for (int k = 0; k < pd.neighbourIdCount && err == PF_Err_NONE; ++k) err = take(1 + k, pd.neighbourIds[k]);
        if (err == PF_Err_NONE && pd.useSourceFrame) err = take(5, kCheckoutSourceFrame);
        if (err == PF_Err_NONE && pd.maskPresent) err = take(6, kCheckoutMask);
        return err;
    }

    PF_EffectWorld* input() const { return worlds_[0]; }
    PF_EffectWorld* neighbour(int k) const { return worlds_[1 + k]; }
    PF_EffectWorld* sourceFrame() const { return worlds_[5]; }
    PF_EffectWorld* mask() const { return worlds_[6]; }
    PF_EffectWorld* output = nullptr;

private:
    static constexpr int kSlots = 7;
    PF_Err take(int slot, std::int32_t id)
    {
        PF_EffectWorld* w = nullptr;
        const PF_Err err = cb_->checkout_layer_pixels(ref_, id, &w);
        if (err == PF_Err_NONE) {
            worlds_[slot] = w;
            ids_[slot] = id;
        }
        return err;
    }

    PF_ProgPtr ref_;
    const PF_SmartRenderCallbacks* cb_;
    PF_EffectWorld* worlds_[kSlots] = {};
    std::int32_t ids_[kSlots] = {};
};


// Offers a fresh measurement to the noise cache when it was taken on the
// very frame the render's key describes.
void offer_measurement(const PreRenderData& pd, const HostFrames& frames, const RenderResult& result);

// The render log line: renders 1 to 24 of the process are logged, then
// every hundredth (101, 201, ...).
void log_render(const HostFrames& frames, const RenderSettings& s, const std::string& label, double ms,
                const RenderResult& r);

// Milliseconds since t0 on the monotonic clock.
double ms_since(std::uint64_t t0);

} // namespace vn::host
