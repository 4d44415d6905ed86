#!/usr/bin/env bash
# The generator refuses a kernel list that disagrees with the kernel source
# or with itself, and accepts the real one:
#   check_gen_kernels.sh GEN_KERNELS KERNEL_DIR
# Each case copies the kernel directory, breaks one thing and expects
# gen_kernels to fail with a message naming the fault.
set -euo pipefail
gen="$1"
src="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "gen_kernels_check: $*" >&2; exit 1; }

# expect_failure NAME PATTERN FILE SED-SCRIPT: PATTERN must appear in the
# generator's message.
expect_failure() {
  local name="$1" pattern="$2" file="$3" script="$4"
  rm -rf "$work/k" "$work/out"
  cp -r "$src" "$work/k"
  mkdir "$work/out"
  sed -i -e "$script" "$work/k/$file"
  cmp -s "$src/$file" "$work/k/$file" && fail "$name: the edit changed nothing"
  if "$gen" "$work/k" "$work/out" 2>"$work/err"; then fail "$name: accepted"; fi
  grep -q -- "$pattern" "$work/err" || fail "$name: unexpected message: $(cat "$work/err")"
  [ -z "$(ls "$work/out")" ] || fail "$name: wrote files although it failed"
}

expect_failure "gap in the ids" "missing id 13" kernel_list.txt 's/^13 /24 /'
expect_failure "repeated id" "repeated id 5" kernel_list.txt 's/^5  k_blk2/4  k_blk2/'
expect_failure "body listed twice" "k_down2 twice" kernel_list.txt 's/^2  k_subdown     fine:R coarse:R delta:W/2  k_down2 src:R dst:W/'
expect_failure "read-only in the list, written in the source" "disagree on k_tluma" kernel_list.txt 's/img:R out:W/img:R out:R/'
expect_failure "buffer missing from the list" "disagree on k_tfin" kernel_list.txt 's/acc:R out:W/acc:R/'
expect_failure "buffer renamed" "disagree on k_usm" kernel_list.txt 's/img:RW blur:R/img:RW mask:R/'
expect_failure "body not in the source" "defined 0 times" kernel_list.txt 's/k_warp /k_warp2 /'
expect_failure "kernel without an id" "defines k_tacc" kernel_list.txt '/^21 /d; s/^22 /21 /'
expect_failure "more buffers than a launch carries" "needs 1 to 8 buffers" kernel_list.txt 's/^0  k_load_bgra   src:R dst:W/0 k_load_bgra a:R b:R c:R d:R e:R f:R g:R h:R i:R/'
expect_failure "body part left out" "k_blur1d is defined 0 times" vn_body.h '/body_finishing.h/d'
expect_failure "limit not defined" "does not define VN_MAX_BUFFERS" vn_types.h 's/#define VN_MAX_BUFFERS/#define VN_MAX_BUFFERZ/'

rm -rf "$work/out" && mkdir "$work/out"
"$gen" "$src" "$work/out" || fail "the real kernel list was refused"
grep -q '^#define VN_K_TFIN 22$' "$work/out/vn_kernel_ids.h" || fail "VN_K_TFIN is not 22"
grep -q '^#define VN_KERNEL_COUNT 23$' "$work/out/vn_kernel_ids.h" || fail "VN_KERNEL_COUNT is not 23"
echo "gen_kernels_check: ok"
