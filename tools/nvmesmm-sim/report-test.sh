#!/usr/bin/env bash
# The simulated boot's exit status and the lines its report must hold, for
# the default run, a chosen format with chosen requests, and a named image.
# usage: report-test.sh NVMESMM-SIM
set -uo pipefail
sim=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

expect() {  # expect NAME OUTPUT PATTERN...
  local name=$1 out=$2
  shift 2
  for want in "$@"; do
    grep -Eq -- "$want" <<<"$out" || { echo "$name: missing: $want"; fail=1; }
  done
}

out=$("$sim") || { echo "default run: exit status $?"; echo "$out"; exit 1; }
expect default "$out" \
  'ModuleEntry answered Success' \
  'gVorSmmNvmeCommunicationGuid +-> NvmeInitSmmData' \
  'gEdkiiSmmReadyToBootProtocolGuid +-> NvmeSmmReadyToBootCallback' \
  'gEfiSmmEndOfDxeProtocolGuid +-> NvmeSmmEndOfDxeCallback' \
  'gEdkiiSmmLegacyBootProtocolGuid +-> NvmeSmmLegacyBootCallback' \
  'RunningInSmm +1' 'namespace 1 .*the controller.s handle' \
  '2 records sent .*all accepted' \
  'namespace 1: 2048 blocks of 512 bytes' 'format: plain, no metadata' \
  'software SMI 0x42 -> NvmeInt13SwSmiHandler' \
  'ExecuteNvmeCommand -> RunNvmeCommand; hand-off handler unregistered' \
  'Identify controller through ExecuteNvmeCommand: Success, 1 NVMe command, data matched' \
  '1 read  LBA 0, 1 block +0x00 done +matched +1 +yes$' \
  'MBR signature 55 AA, partition 1 type 0x83 at LBA 64, 1984 blocks' \
  '2 read  LBA 64, 8 blocks, unaligned +0x00 done +matched +8 +yes$' \
  '4 write LBA 200, 3 blocks, unaligned +0x00 done +matched +3 +yes$' \
  '5 read  LBA 0, 384 blocks +0x00 done +matched +2 +yes$' \
  '6 read  LBA 2047, 2 blocks +0x04 read failed +- +0 +yes$' \
  'slot 0  current +GUID 3F6A9C12  checksum 0x90  05/15 18:42' \
  'slot 1  earlier 1 of 1 +GUID D0C3A1F2' \
  'the controller saw no protocol violation' 'SMRAM outside the driver.s allocations is intact'

out=$("$sim" --format extended --mdts 3 --read 0:100 --write 5:3:unaligned) || { echo "extended run: exit $?"; fail=1; }
expect extended "$out" '8 bytes of metadata inline' 'MDTS 3 \(32 KiB a command\)' \
  '1 read  LBA 0, 100 blocks +0x00 done +matched +2 +yes$' '2 write LBA 5, 3 blocks, unaligned +0x00 done +matched +3 +yes$'

# A named image: writes go to a private copy unless asked otherwise.
head -c $((512 * 300)) /dev/urandom >"$tmp/disk.img"
cp "$tmp/disk.img" "$tmp/orig.img"
out=$("$sim" --image "$tmp/disk.img" --write 10:2 --read 10:2) || { echo "image run: exit $?"; fail=1; }
expect image "$out" 'namespace 1: 300 blocks of 512 bytes' 'no MBR signature|1 write LBA 10, 2 blocks +0x00 done +matched'
cmp -s "$tmp/disk.img" "$tmp/orig.img" || { echo "image run: the named image was changed"; fail=1; }
"$sim" --image "$tmp/disk.img" --write-through --write 10:2 >/dev/null || { echo "write-through run failed"; fail=1; }
grep -q "INT13 WRITE LBA 0000000A" "$tmp/disk.img" || { echo "write-through: the write did not reach the image"; fail=1; }

"$sim" --read nonsense >/dev/null 2>&1
[ $? -eq 2 ] || { echo "bad argument: exit status is not 2"; fail=1; }
exit $fail
