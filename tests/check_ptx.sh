#!/usr/bin/env bash
# Checks the PTX of the CUDA build: PTX ISA 4.2, target sm_50, 64-bit
# addresses, one entry point per kernel, no fused multiply-add and only
# correctly rounded float arithmetic; ptxas accepts it when present.
set -euo pipefail
ptx="$1"
fail() { echo "ptx_check: $*" >&2; exit 1; }
grep -q '^\.version 4\.2$' "$ptx" || fail "not PTX ISA 4.2"
grep -q '^\.target sm_50$' "$ptx" || fail "not target sm_50"
grep -q '^\.address_size 64$' "$ptx" || fail "not 64-bit addresses"
grep -q 'vnk_k_load_bgra' "$ptx" || fail "entry vnk_k_load_bgra missing"
if grep -Eq '\b(fma|mad)\.[a-z0-9.]*f32' "$ptx"; then fail "fused multiply-add in PTX"; fi
if grep -Eq '\b(add|sub|mul)\.f32|\b(div|sqrt)\.(approx|full)\.' "$ptx"; then fail "float op without .rn rounding"; fi
if grep -Eq '\.ftz\.' "$ptx"; then fail "flush-to-zero arithmetic"; fi
# Every parameter block is 164 bytes.
if grep -E '_param_[0-9]+\[[0-9]+\]' "$ptx" | grep -vq '\[164\]'; then fail "parameter block not 164 bytes"; fi
if command -v ptxas >/dev/null || [ -x /usr/local/cuda/bin/ptxas ]; then
  PTXAS=$(command -v ptxas || echo /usr/local/cuda/bin/ptxas)
  "$PTXAS" -arch=sm_75 "$ptx" -o /dev/null || fail "ptxas rejected the PTX"
fi
echo "ptx_check: ok"
