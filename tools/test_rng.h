// A small deterministic generator for seeded test images and noise, shared
// by the tests and the evaluation tools.
#pragma once

#include <cstdint>

// Deterministic pseudo-random floats in [lo, hi).
struct TestRng {
    std::uint64_t s;
    explicit TestRng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (std::uint32_t)(s >> 16);
    }
    float uniform(float lo, float hi) { return lo + (hi - lo) * (float)(next() & 0xFFFFFF) / 16777216.0f; }
};
