#!/bin/sh
# Builds the benchmarks, runs all of them and regenerates docs/PERFORMANCE.md.
#   bench/run-benchmarks.sh            (build tree: build-bench, or $NVMESMM_BENCH_BUILD)
# The real-firmware side-by-side in QEMU (bench/qemu-bench.sh) runs last when
# qemu-system-x86_64 is installed; NVMESMM_BENCH_NO_QEMU=1 leaves it out and
# keeps that section of the document as its last run left it.
# Needs cmake, ninja, g++, clang-16/lld-16 (for the image), valgrind and
# libbenchmark-dev; libunicorn-dev for the image's own count (left out
# without it). Takes a few minutes, and as long again for the QEMU boots.
#   NVMESMM_BENCH_REPEATS   runs of each counting benchmark (default 3)
#   NVMESMM_BENCH_ROUNDS    interleaved rounds of the copy benchmark (default 7)
#   BOOTS                   QEMU boots per MDTS value (default 3)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NVMESMM_BENCH_BUILD:-$root/build-bench}
out=$root/docs/PERFORMANCE.md
count=2000
repeats=${NVMESMM_BENCH_REPEATS:-3}      # runs of each counting benchmark
copy_rounds=${NVMESMM_BENCH_ROUNDS:-7}   # interleaved rounds of the copy benchmark

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The image's own count needs libunicorn-dev (CMake finds it the same way).
image_cost=
if pkg-config --exists unicorn 2>/dev/null; then
  image_cost=bench_image_cost
fi
cmake --build "$build" --target bench_commands bench_cost bench_dxe_cost bench_copy bench_footprint nvmesmm_image $image_cost

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
load_before=$(cut -d' ' -f1 /proc/loadavg)

# Counts (commands, instructions) are run $repeats times and must repeat
# exactly; a difference is printed into the document, not hidden.
same_each_time() {  # same_each_time NAME FILE...: a sentence on whether the files agree
  local name=$1 first=$2
  shift 2
  for other in "$@"; do
    if ! cmp -s "$first" "$other"; then
      echo "**The $name differed between the $repeats runs of this benchmark**; the table is the first run's."
      return
    fi
  done
  echo "The $name came out the same, figure for figure, in each of the $repeats runs of this benchmark."
}

echo "== commands per transfer ($repeats runs)" >&2
for run in $(seq 1 $repeats); do
  "$build/bench/bench_commands" >"$work/commands.$run.md"
done
cp "$work/commands.1.md" "$work/commands.md"
same_each_time "counts" "$work"/commands.*.md >"$work/commands-repeat.md"

echo "== driver instructions per command (callgrind, $repeats runs)" >&2
for run in $(seq 1 $repeats); do
  mkdir -p "$work/cg$run"
  (cd "$work/cg$run" && valgrind --tool=callgrind --collect-atstart=no --dump-instr=no \
    --callgrind-out-file="$work/cg$run/cg.out" "$build/bench/bench_cost" $count >/dev/null 2>"$work/valgrind.log") ||
    { cat "$work/valgrind.log" >&2; exit 1; }
done
python3 "$root/bench/callgrind-costs.py" $count $(for run in $(seq 1 $repeats); do echo "$work/cg$run"; done) \
  >"$work/cost.md"

echo "== NvmeDxe per 4 KiB Block I/O read (callgrind, $repeats runs)" >&2
for run in $(seq 1 $repeats); do
  mkdir -p "$work/dxe$run"
  (cd "$work/dxe$run" && valgrind --tool=callgrind --collect-atstart=no --dump-instr=no \
    --callgrind-out-file="$work/dxe$run/cg.out" "$build/bench/bench_dxe_cost" $count >"$work/dxe-calls.$run.md" \
    2>"$work/valgrind.log") || { cat "$work/valgrind.log" >&2; exit 1; }
done
cp "$work/dxe-calls.1.md" "$work/dxe-calls.md"
same_each_time "calls" "$work"/dxe-calls.*.md >"$work/dxe-calls-repeat.md"
python3 "$root/bench/dxe-costs.py" $count $(for run in $(seq 1 $repeats); do echo "$work/dxe$run"; done) \
  >"$work/dxe-cost.md"

echo "== image instructions per command (Unicorn, $repeats runs)" >&2
if [ -n "$image_cost" ]; then
  for run in $(seq 1 $repeats); do
    "$build/bench/bench_image_cost" "$build/image/NvmeSmm.efi" "$build/image/NvmeSmm.map" $count \
      "$build/image/NvmeSmm-minimal.efi" "$build/image/NvmeSmm-minimal.map" >"$work/image-cost.$run.md"
  done
  cp "$work/image-cost.1.md" "$work/image-cost.md"
  same_each_time "image's counts" "$work"/image-cost.*.md >"$work/image-repeat.md"
else
  echo "Not measured in this run: libunicorn-dev is not installed." >"$work/image-cost.md"
  : >"$work/image-repeat.md"
fi

echo "== copy paths (Google Benchmark, $copy_rounds interleaved rounds)" >&2
"$build/bench/bench_copy" $copy_rounds >"$work/copy.md" 2>"$work/copy.log"

echo "== footprint" >&2
"$build/bench/bench_footprint" "$build/image/NvmeSmm.efi" >"$work/footprint.md"

load_after=$(cut -d' ' -f1 /proc/loadavg)
cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
# The model name alone can hide which processor this is (virtual machines
# often show a family name only); copy timings and the C library's choice of
# copy routine depend on the exact processor, so its identity goes on record.
cpu_id=$(awk -F': ' '/^cpu family/ {f=$2} /^model\t/ {m=$2} /^stepping/ {s=$2} END {printf "family %s, model %s, stepping %s", f, m, s}' /proc/cpuinfo)
cpu_flags=$(grep -m1 '^flags' /proc/cpuinfo | tr ' ' '\n' | grep -x -E 'erms|fsrm|avx2|avx512f' | tr '\n' ' ' | sed 's/ $//')
cpus=$(nproc)
libc=$(ldd --version 2>/dev/null | head -1 | sed 's/^ldd //')
rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
compiler=$(c++ --version | head -1)

{
cat <<HEADER
# Performance

Regenerated by one command, from the top of the tree:

    bench/run-benchmarks.sh

(it also runs bench/qemu-bench.sh, the real-firmware side by side of section 5, when QEMU is installed)

Every table below is its output: tree at $rev, $compiler, $libc; processor
$cpu ($cpu_id; $cpu_flags), $cpus processors, one-minute load average $load_before
when the run began and $load_after after the copy benchmark.

Each figure is a ratio against a reference measured in the same run, and
each ratio comes with its spread over repeated runs: the counts of sections
1, 2 and 4 were taken $repeats times and must come out the same; the copy
timings of section 3 ran in $copy_rounds interleaved rounds, one ratio per round;
the QEMU boots of section 5 are interleaved and each gives its own ratio.

### Which claims hold across runs

- **Counts hold.** Commands per transfer (section 1) and instructions per
  command (section 2, callgrind on the host build and the Unicorn count of
  the image) do not depend on the machine's speed, its load or its
  processor: every run on every machine gives the same figures for the same
  tree, and the tables say so when they did not.
- **Copy timings hold per processor, not across processors.** Within one
  run the rounds of section 3 spread by the least and greatest the table
  gives (up to a fifth on a shared machine), and its last column says
  whether a ratio stayed on one side of 0.8 in every round. Between
  machines they do not: the bounce-read BS 4096 row was 9.10 at 1fcedf6,
  on a processor whose TSC ran at 2446 MHz, where the C library's memcpy
  for a 4096-byte copy 2 bytes past a page boundary took the string move
  and stalled (2.6 GB/s), and 0.45 on another checkout; on the processor
  of a family 26 (TSC 2597 MHz) machine the same memcpy runs that shape at
  full speed and the driver's general-register loop reaches about half of
  it. Which one a machine shows is decided by the processor and by the C
  library's choice of copy routine for it, which the header above names.
- **QEMU ratios depend on how the host runs QEMU.** Under TCG both drivers
  run as guest code, and every request also passes through QEMU's own
  threads (the vCPU thread, the main loop, the device model's I/O
  completions). Where the host places those threads changes both paths'
  times, in opposite directions: with all of QEMU on one host processor
  the INT13 path is the faster and the firmware's Block I/O the slower
  than when the host scheduler spreads the threads (section 5 has both:
  on a quiet machine at 4 KiB, MDTS 7, INT13 about 1.2 times the firmware
  path pinned and about half of it unpinned; earlier runs at MDTS 2 gave
  120 against 136 us pinned and 214 against 136 us unpinned). So
  bench/qemu-bench.sh makes its whole run
  twice, pinned and unpinned (CPU=last or CPU=any runs one), interleaves
  its boots across the MDTS values, prints each row's spread over boots
  and passes, and ends each placement with which way each row goes in
  every boot: those directions, under the placement each states, are the
  claims that hold; the figures are this run's. The directions do depend
  on the placement: at 4 KiB the firmware's path is the faster when the
  host spreads QEMU's threads, NvmeSmm's when QEMU has one processor; the
  largest requests go NvmeSmm's way under both. NvmeDxe against the
  firmware's driver (the last section) is ahead at every size under both
  placements; that section says why the placement moves the firmware's
  driver.

## 1. Commands per transfer

Each cell is *commands the controller model fetched / the least the limits
allow*, for a page-aligned caller buffer and for one 512 bytes past a page
boundary, reading (writes took the same counts; a cell shows both when they
differ). The least is worked out by the benchmark from the limits alone:
MDTS (MemoryPageSizeMin × 2^MDTS of host-side transfer, inline metadata
included; a controller reporting MDTS 0 sets none, and the driver's rule for
that case, 1024 blocks or BS × 1024 bytes of data per command, counts as the
limit instead), one PRP list per command (the first page's
remainder plus one page per slot of the 4096-byte list page, min(P/8, 512)
slots), 65536 blocks per command, and the 2 MiB metadata buffer (data plus
metadata for extended LBAs, the metadata for a separate buffer). With
protection information and MS 8 the controller inserts and strips the
protection bytes, so no metadata crosses and no buffer limits the step.
The last column is the worst ratio against a least that leaves MDTS 0
unlimited (no 1024-block rule), so what that rule costs stays in view.

HEADER
cat "$work/commands.md"
echo
cat "$work/commands-repeat.md"
cat <<'TEXT'

Every ratio is 1.00: the driver takes as few commands as its limits allow.
Against an unlimited MDTS 0 (last column) the MDTS 0 rows take more: a
controller that reports no transfer limit gets steps of BlockSize × 1024
bytes, the driver's defined rule for that case, not the PRP-list ceiling.

## 2. Driver instructions per command

Counted with valgrind's callgrind on the host build (g++ -O2) against the
zero-latency controller model, so every command completes inside its
doorbell write and no PM-timer wait runs. Each operation is repeated and
collected on its own; the driver's own code is what lies in core/, engine/,
transfer/, bootphase/, handoff/, diag/ (and what it inlines from include/).
The simulated device, the C library and the host backend of the hardware
seam are left out of *driver logic*: in the image a register access is one
instruction, which the call to the seam stands for here. The host backend's
own instructions (platform/host/, forwarding through gVorHostBus) are in the
*host seam* column. The reference is
bench/MinimalCommand.cpp: write the 64-byte entry, one tail doorbell, wait
for the phase tag and read the 16-byte completion, one head doorbell, built
with the driver's flags and counted the same way.

TEXT
cat "$work/cost.md"
cat <<'TEXT'

The least and greatest ratio come from the separate callgrind runs: the
counts repeat exactly, since nothing in these operations depends on time
(the model completes inside the doorbell write) or on where memory lies.

The 128 KiB read adds a 31-entry PRP list (transfer/Prp.cpp); the INT13
row adds the SMI handler's request copy, its two buffer checks and the
namespace search.

There is no per-command instruction target: an NVMe command costs
microseconds on any real device and tens of microseconds under QEMU, so the
command path is written to be read, and this table shows what it costs.
The routine table shows where the instructions go. The reference does the
four memory operations of a command and nothing else; the driver's read
does, besides those, what its callers and the shared queue state require of
it on every command:

- the Block I/O request tests, in their order (media identifier, empty
  request, IoAlign remainder, block-size quotient and remainder, the block
  range without a wrapping sum: NvmeReadWriteBlocks' first lines and
  BlocksInsideMedia), and whether the request goes in one command: the
  step limit (StepLimit, MdtsBytes) and the PRP entries (BuildPrpEntries,
  inline up to two pages; a longer buffer's list in transfer/Prp.cpp);
- the command built by field in the controller's scratch record
  (BuildReadWrite; the record is left holding the last command, and other
  SMM drivers pass the same 72-byte record), which the engine then copies
  whole into the slot;
- in the engine (RunNvmeCommandOnRecords, engine/CommandEngine.cpp): the
  failed-controller test, the queue identifier (only queues 0 and 1 have
  validated doorbells), the queue pair by AdminCommand (QueuePairOf), each
  shared position loaded once and checked against its queue before it
  places a slot or a watched entry (ReadShared, PositionsInsideQueues),
  the next slot and the queue-full test (NextSlot, QueueIsFull), and the
  Asynchronous Event Request test;
- the wait: the phase tag of the pass (PhaseOfPass), the entry read field
  by field, its phase tag first (CompletionPending, CompletionMatches), the
  status, the reported head checked against both queues before both heads
  take it (HeadInsideQueues, AdvanceHeads), the identifier counter and the
  head doorbell.

Every one of these is behaviour the driver must keep. The block transfer
calls the engine instead of running an inlined copy of it: one copy of the
command path, for a second prologue and the tests an inlined copy folded
away (the queue pair, the event-request test, the time-out load); about 40
instructions of the image's 4 KiB read when this shape was taken (261 with
the inlined copy). The poll loop and its state are out of line: a
completion already posted is consumed straight away, and only a wait that
has to poll gets the wait plan in memory.

### The image itself

Counted a second way, independently of the host build: bench/ImageCost.cpp
loads the shipped NvmeSmm.efi (headers, sections, base relocations; routine
addresses from its linker map) into the Unicorn CPU emulator and calls the
image's own NvmeReadWriteBlocks and RunNvmeCommand with the Microsoft x64
convention, on the records the same bench platform handed over (one
controller, zero-latency model, MDTS 5; the image's driver-wide cells hold
what the host driver's held after the hand-off). The emulator sees the SMRAM
ranges and the live DXE mappings at their host addresses and nothing else;
the controller's register window is emulated MMIO forwarded to the
simulator's MMIO bus, so a doorbell store completes the command as it does
above. Each figure is the instructions executed in the image's .text per
operation (a repeated string move counted once), averaged over the same
number of operations after 16 warm-up calls; every call must return
EFI_SUCCESS with the model's blocks in the buffer, touch no port (a PM-timer
wait would mean the completion was missing), run nothing outside the image
and leave the model's violation log empty. Here a register access is the one
move the image holds. The reference is bench/MinimalCommand.cpp built by the
image's compiler with the image's flags (NvmeSmm-minimal.efi) and run the
same way.

TEXT
cat "$work/image-cost.md"
echo
cat "$work/image-repeat.md"
cat <<'TEXT'

The image and the host build count about the same per command: the cost is
the driver's code, not the host seam, so the explanation above holds for
the shipped image as well.

### NvmeDxe's Block I/O read

bench/DxeReadCost.cpp runs NvmeDxe's Block I/O (the dxe/ code the image
holds) on the simulator's DXE environment behind a table that counts every
call the driver makes into it: in the image each one is a boot-services or
PCI I/O call (a register access through PCI I/O Mem.Read or Mem.Write, a
Stall, SetTimer, CheckEvent, Map, Unmap, RaiseTPL, RestoreTPL). Each 4 KiB
read goes through the protocol's ReadBlocks into one page-aligned buffer. In
the first column the controller model completes the command inside its
doorbell write; in the second it answers later than the driver watches the
completion entry in memory (the model posts only as its clock moves, and
only stalls move it), which shows what a command that outlasts the watch
costs. A read of one command needs one mapping and one unmapping, the TPL
raised and restored once, and two doorbell writes; a completion the driver
finds while it watches memory needs nothing more.

TEXT
cat "$work/dxe-calls.md"
echo
cat "$work/dxe-calls-repeat.md"
cat <<'TEXT'

Instructions of NvmeDxe's own code per read (callgrind, the first column's
model; g++ -O2 host build), by source file:

TEXT
cat "$work/dxe-cost.md"
cat <<'TEXT'

## 3. Copy paths

Google Benchmark, in interleaved rounds: each round runs every shape once,
the driver case and its reference one right after the other (which goes
first alternates), and gives one ratio per shape; the table shows the
median, least and greatest of those ratios and the MB/s medians. *driver* is core/Bytes.cpp
(CopyBytes, ZeroBytes) moving exactly what the INT13 bounce path (64 KiB
request, one block at a time between LegacyNvmeBuffer and a caller buffer 2
bytes past a page boundary) and the extended-LBA interleave (128 KiB of data
per step, stride BS + MS, metadata zeroed on a write) move; *memcpy* is the C
library's memcpy/memset over the same addresses and lengths, in the same run.

TEXT
cat "$work/copy.md"
cat <<'TEXT'

Copies of 512 bytes and more use `rep movsb`, fills of 2 KiB and more
`rep stosb`; shorter moves run an unrolled loop of 8-byte units on an
8-byte aligned destination, with unaligned first and last units. The string
move is skipped when the destination lies 1 to 63 bytes above the source
within a 4 KiB page, where it stalls on some processors: the bounce-read
path (caller buffer 2 bytes past a page boundary, page-aligned bounce
buffer) is such a case, so it runs the unit loop. Whether that beats the C
library depends on the processor: where memcpy takes the string move for
this shape and stalls the same way, the driver's loop is several times
faster (9.10 at 1fcedf6); where memcpy avoids the stall, as on the
processor of this run if its bounce-read BS 4096 row is below 1, the
general-register loop is the slower one.

**Below 0.8 for 512-byte blocks.** SMM code may use general registers only
(the image is built with -mgeneral-regs-only, and the host build of
core/Bytes.cpp is held to the same: the vector state belongs to the
interrupted code), while the memcpy it is compared with moves 32 bytes a
load and a store with AVX2. A general-register copy moves 8 bytes per load
and store, and the processor issues only a few memory operations a cycle;
the string move runs wider inside but pays a start-up cost on every block.
For 4096-byte blocks that cost is spread thin and the ratio is near 1
(bounce-write, interleave); for 512-byte blocks neither the string move nor
any general-register loop tried (loops of 1, 4 and 8 units, aligned or not,
`rep movsq`, prefetching the destination) reaches 0.8. The cause is the
register set SMM may use, not the driver's copy; how far below 0.8 a row
lies differs between processors (0.48 at 1fcedf6, lower on a processor
whose memcpy moves 64 bytes at a time).

## 4. Image footprint and SMRAM

TEXT
cat "$work/footprint.md"
cat <<'TEXT'

SMRAM figures are the requested bytes of the driver's live pool allocations
(the simulator's PoolStats), before and after the hand-off of each
controller; the per-namespace cost is the difference between a controller
handed over with two namespaces and one with one.

## 5. Real firmware in QEMU

Measured by its own command, bench/qemu-bench.sh (three boots at each of
two MDTS values, interleaved; a few minutes), which replaces only the marked
section below; this script runs it last and otherwise keeps that section as
the last run of it left it.

TEXT
  if [ -f "$out" ]; then
    sed -n '/<!-- qemu-bench:begin -->/,/<!-- qemu-bench:end -->/p' "$out"
    # NvmeDxe against the firmware's NVMe driver: bench/qemu-dxe-bench.sh's own section.
    sed -n '/<!-- qemu-dxe-bench:begin -->/,/<!-- qemu-dxe-bench:end -->/p' "$out"
  fi
} >"$out.new"
mv "$out.new" "$out"
echo "wrote $out" >&2

if [ -z "${NVMESMM_BENCH_NO_QEMU:-}" ] && command -v qemu-system-x86_64 >/dev/null 2>&1; then
  echo "== real firmware in QEMU (bench/qemu-bench.sh)" >&2
  "$root/bench/qemu-bench.sh"
fi
