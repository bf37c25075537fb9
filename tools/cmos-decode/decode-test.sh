#!/usr/bin/env bash
# cmos-decode against a hand-made bank and against the bank the simulated
# boot writes. usage: decode-test.sh CMOS-DECODE NVMESMM-SIM
set -uo pipefail
decode=$1 sim=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
bank=$tmp/bank.bin
head -c 256 /dev/zero >"$bank"
poke() {  # poke INDEX BYTE...
  local at=$(($1))
  shift
  for b in "$@"; do
    printf "$(printf '\\x%02x' $((b)))" | dd of="$bank" bs=1 seek=$at conv=notrunc status=none
    at=$((at + 1))
  done
}
poke 0x98 1 5                                          # set up; a count above 3
poke 0xA0 0x01 0x02 0x03 0x04 0x88 0x0C 0xFD 0xFB      # 12/31 23:59
poke 0xCF 0x77                                         # slot 0's spare byte
poke 0xA8 0xDE 0xAD 0xBE 0xEF 0x10 0x01 0x0A 0x80      # 01/01 10:00
poke 0xB8 0xCA 0xFE 0x00 0x01 0x22 0x06 0x7C 0x9E      # 06/15 18:30
out=$("$decode" "$bank") || { echo "decode: exit $?"; fail=1; }
for want in 'marker 1\); 3 earlier checkpoints kept \(count byte 5, taken as 3\)' \
  'slot 0  current +GUID 01020304  checksum 0x88  12/31 23:59' \
  'slot 1  earlier 1 of 3 +GUID DEADBEEF  checksum 0x10  01/01 10:00' \
  'slot 2  earlier 2 of 3 +\(blank\)' \
  'slot 3  earlier 3 of 3 +GUID CAFE0001  checksum 0x22  06/15 18:30'; do
  grep -Eq -- "$want" <<<"$out" || { echo "hand-made bank: missing: $want"; echo "$out"; fail=1; }
done

# Marker 0: the history counts for nothing, slot 0 still shows.
poke 0x98 0
out=$("$decode" - <"$bank")
grep -q 'not set up (marker 0)' <<<"$out" && grep -Eq 'slot 1  unused' <<<"$out" &&
  grep -q 'GUID 01020304' <<<"$out" || { echo "marker 0: $out"; fail=1; }

# The simulator's own bank decodes to what its report showed.
report=$("$sim" --dump-cmos "$tmp/sim.bin" --read 0:1) || { echo "nvmesmm-sim --dump-cmos: exit $?"; fail=1; }
decoded=$("$decode" "$tmp/sim.bin" | grep 'slot ')
[ -n "$decoded" ] && grep -qF -- "$decoded" <<<"$report" || { echo "simulator bank: $decoded"; fail=1; }

head -c 100 /dev/zero >"$tmp/short.bin"
"$decode" "$tmp/short.bin" >/dev/null 2>&1
[ $? -eq 2 ] || { echo "short dump: exit status is not 2"; fail=1; }
exit $fail
