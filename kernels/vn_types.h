/*
 * Shared types of the kernel source and the host code: the launch parameter
 * block, the layout of the noise profile buffer and of the records that the
 * kernels exchange with the host, flags, view modes and limits.
 *
 * This header is compiled by every backend compiler (C++, OpenCL C, CUDA,
 * Metal), so it uses nothing but plain C: 4-byte scalars, no gaps, no
 * language-specific keywords outside the host-only section at the end.
 */
#ifndef VN_TYPES_H
#define VN_TYPES_H

/* Limits. */
#define VN_MAX_LEVELS 8
#define VN_NLF_BINS 16
#define VN_MAX_SAMPLES 512
/* Buffers a launch passes before the parameter block: the backend interface,
 * the CPU handlers and the generator of the entry points take at most this
 * many. */
#define VN_MAX_BUFFERS 8

/* Flags of the `flags` field. */
#define VNF_RHO 1
#define VNF_RGB 2
#define VNF_ALPHA 4

/* View modes: "Viewing Mode" popup value - 1. */
#define VN_VIEW_PREVIEW 0
#define VN_VIEW_SAMPLES 1
#define VN_VIEW_MATTE 2
#define VN_VIEW_FINAL 3
#define VN_VIEW_NOISE 4

/* Profile buffer, float offsets. */
#define VN_PROF_A 0
#define VN_PROF_G 1536
#define VN_PROF_K 1584
#define VN_PROF_TV 1592
#define VN_PROF_GAUSS 1600
#define VN_GAUSS_MAX 1024
#define VN_PROF_SIZE 2624

/* Records exchanged with the sampling kernels. */
#define VN_SPEC_STRIDE 200
#define VN_CAND_STRIDE 4

/* The parameter block of every launch: 41 four-byte fields, 164 bytes,
 * passed by value. The GPU backends hand it over as raw bytes, so the
 * offsets below are part of the contract. */
typedef struct VNKP {
    int gw;      /*   0 launch grid width */
    int gh;      /*   4 launch grid height */
    int w;       /*   8 primary image width */
    int h;       /*  12 primary image height */
    int pitch;   /*  16 primary row pitch, elements */
    int ps;      /*  20 primary plane stride, elements */
    int w2;      /*  24 secondary image width */
    int h2;      /*  28 secondary image height */
    int pitch2;  /*  32 secondary row pitch */
    int ps2;     /*  36 secondary plane stride */
    int stride;  /*  40 block grid: distance between block origins */
    int ox;      /*  44 block grid: x of the first block column */
    int oy;      /*  48 block grid: y of block row 0 */
    int by0;     /*  52 first block row of the band */
    int nbx;     /*  56 blocks per block row */
    int nby;     /*  60 block rows of the band */
    int py0;     /*  64 first pixel row finished by the band */
    int py1;     /*  68 end of the pixel rows finished by the band */
    int level;   /*  72 pyramid level */
    int chmask;  /*  76 channels to process */
    int mode;    /*  80 view mode */
    int flags;   /*  84 VNF_* bits */
    int i0, i1, i2, i3, i4, i5, i6, i7; /* 88..116 kernel-specific */
    float kappa2; /* 120 stage-1 threshold, squared multiple of sigma */
    float tex;    /* 124 Texture share */
    float csa;    /* 128 Clean Solid Areas */
    float f0, f1, f2, f3, f4, f5, f6, f7; /* 132..160 kernel-specific */
} VNKP;

#if defined(__cplusplus) && !defined(VN_METAL) && !defined(VN_CUDA_DEVICE)
/* Kernel ids and their count, generated from kernels/kernel_list.txt. The
 * kernels themselves never name an id. */
#include "vn_kernel_ids.h"

#include <cstddef>
static_assert(sizeof(VNKP) == 164, "VNKP must be 164 bytes");
static_assert(offsetof(VNKP, gw) == 0 && offsetof(VNKP, gh) == 4, "VNKP grid");
static_assert(offsetof(VNKP, w) == 8 && offsetof(VNKP, h) == 12 && offsetof(VNKP, pitch) == 16 &&
              offsetof(VNKP, ps) == 20, "VNKP primary image");
static_assert(offsetof(VNKP, w2) == 24 && offsetof(VNKP, h2) == 28 && offsetof(VNKP, pitch2) == 32 &&
              offsetof(VNKP, ps2) == 36, "VNKP secondary image");
static_assert(offsetof(VNKP, stride) == 40 && offsetof(VNKP, ox) == 44 && offsetof(VNKP, oy) == 48 &&
              offsetof(VNKP, by0) == 52 && offsetof(VNKP, nbx) == 56 && offsetof(VNKP, nby) == 60,
              "VNKP block grid");
static_assert(offsetof(VNKP, py0) == 64 && offsetof(VNKP, py1) == 68 && offsetof(VNKP, level) == 72 &&
              offsetof(VNKP, chmask) == 76 && offsetof(VNKP, mode) == 80 && offsetof(VNKP, flags) == 84,
              "VNKP band and mode");
static_assert(offsetof(VNKP, i0) == 88 && offsetof(VNKP, i7) == 116, "VNKP integers");
static_assert(offsetof(VNKP, kappa2) == 120 && offsetof(VNKP, tex) == 124 && offsetof(VNKP, csa) == 128,
              "VNKP filter strengths");
static_assert(offsetof(VNKP, f0) == 132 && offsetof(VNKP, f7) == 160, "VNKP floats");
static_assert(VN_PROF_G == VN_PROF_A + 3 * VN_MAX_LEVELS * 64, "profile: G follows A");
static_assert(VN_PROF_K == VN_PROF_G + 3 * VN_NLF_BINS, "profile: K follows G");
static_assert(VN_PROF_TV == VN_PROF_K + 8, "profile: TV follows K");
static_assert(VN_PROF_GAUSS == VN_PROF_TV + 8, "profile: Gaussian taps follow TV");
static_assert(VN_PROF_SIZE == VN_PROF_GAUSS + VN_GAUSS_MAX && VN_PROF_SIZE * 4 == 10496,
              "profile size");
#endif

#endif /* VN_TYPES_H */
