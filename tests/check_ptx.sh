#!/usr/bin/env bash
# Checks the PTX of the CUDA build and the build step that embeds it:
#   check_ptx.sh PTX GEN_KERNELS KERNEL_DIR
# The PTX is ISA 4.2 for sm_50 with 64-bit addresses and ptxas (when
# present) accepts it for a current architecture. The embedding step
# records the parameter-block size of the real PTX and refuses a PTX with a
# fused, approximate or flush-to-zero instruction, or with an entry that
# disagrees with the kernel list.
set -euo pipefail
ptx="$1"
gen="$2"
kdir="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "ptx_check: $*" >&2; exit 1; }
grep -q '^\.version 4\.2$' "$ptx" || fail "not PTX ISA 4.2"
grep -q '^\.target sm_50$' "$ptx" || fail "not target sm_50"
grep -q '^\.address_size 64$' "$ptx" || fail "not 64-bit addresses"
if grep -Eq '\b(add|sub|mul)\.f32|\b(div|sqrt)\.full\.' "$ptx"; then fail "float op without .rn rounding"; fi

"$gen" --embed-ptx "$kdir" "$ptx" "$work/ok.cpp" || fail "the real PTX was refused"
grep -q 'vn_ptx_kp_size = 164;' "$work/ok.cpp" || fail "the parameter-block size of the real PTX is not 164"

# expect_refusal NAME PATTERN SED-SCRIPT: the edited PTX is refused with a
# message holding PATTERN.
expect_refusal() {
  local name="$1" pattern="$2" script="$3"
  sed -e "$script" "$ptx" >"$work/bad.ptx"
  cmp -s "$ptx" "$work/bad.ptx" && fail "$name: the edit changed nothing"
  rm -f "$work/bad.cpp"
  if "$gen" --embed-ptx "$kdir" "$work/bad.ptx" "$work/bad.cpp" 2>"$work/err"; then fail "$name: accepted"; fi
  grep -q -- "$pattern" "$work/err" || fail "$name: unexpected message: $(cat "$work/err")"
  [ ! -e "$work/bad.cpp" ] || fail "$name: wrote the program although it failed"
}
expect_refusal "fused multiply-add" "fused multiply-add" '0,/mul\.rn\.f32/s/mul\.rn\.f32/fma.rn.f32/'
expect_refusal "float mad" "fused multiply-add" '0,/mul\.rn\.f32/s/mul\.rn\.f32/mad.rn.f32/'
expect_refusal "approximate division" "approximate operation" '0,/div\.rn\.f32/s/div\.rn\.f32/div.approx.f32/'
expect_refusal "flush to zero" "flush-to-zero" '0,/add\.rn\.f32/s/add\.rn\.f32/add.rn.ftz.f32/'
expect_refusal "entry missing" "no entry vnk_k_tfin" 's/\.entry vnk_k_tfin(/.entry vnk_k_tfix(/'
expect_refusal "another parameter block" "disagree on the parameter block size" 's/vnk_k_tfin_param_2\[164\]/vnk_k_tfin_param_2[160]/'
expect_refusal "a buffer of another width" "not a 64-bit pointer" 's/\.param \.u64 vnk_k_down2_param_1/.param .u32 vnk_k_down2_param_1/'

if command -v ptxas >/dev/null || [ -x /usr/local/cuda/bin/ptxas ]; then
  PTXAS=$(command -v ptxas || echo /usr/local/cuda/bin/ptxas)
  "$PTXAS" -arch=sm_75 "$ptx" -o /dev/null || fail "ptxas rejected the PTX"
else
  echo "ptx_check: no ptxas here; the PTX was not assembled"
fi
echo "ptx_check: ok"
