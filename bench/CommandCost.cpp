// Driver cost per command, for counting under callgrind: a zero-latency
// controller model (each command completes inside its doorbell write, so no
// PM-timer wait runs), then phases of many identical commands, each phase
// collected and dumped on its own:
//
//   read-4k    NvmeReadWriteBlocks, 4 KiB read (8 blocks of 512)
//   read-128k  NvmeReadWriteBlocks, 128 KiB read (one command under MDTS 5)
//   int13-4k   software SMI 0x42, INT13 read of 8 blocks, aligned buffer
//   minimal    the least a command needs (bench/MinimalCommand.cpp)
//
// bench/callgrind-costs.py attributes each dump's instructions by source
// file and divides by the count. Outside valgrind the program just runs.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Legacy/Int13Request.h"
#include "Nvme/Registers.h"
#include "bench/BenchPlatform.h"
#include "bench/MinimalCommand.h"
#include "sim/LegacyCaller.h"
#include "transfer/BlockTransfer.h"

namespace {

template <typename F> void Phase(const char *name, unsigned count, F &&body) {
  for (unsigned i = 0; i < 16; i++)
    body(i);  // warm: caches, first-touch of store pages
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  for (unsigned i = 0; i < count; i++)
    body(i);
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT(name);
  printf("phase %s count %u\n", name, count);
}

}  // namespace

int main(int argc, char **argv) {
  const unsigned count = argc > 1 ? (unsigned)atoi(argv[1]) : 1000;
  bench::BenchPlatform platform(bench::CommandCostSetup());
  if (!platform.Error().empty()) {
    fprintf(stderr, "%s\n", platform.Error().c_str());
    return 1;
  }
  NVME_NAMESPACE_RECORD *ns = platform.Namespace();
  const UINT32 media = ns->NvmeBlockIO.Media->MediaId;
  uint8_t *buffer = platform.DxeBuffer(128 * 1024);
  bool ok = true;

  Phase("read-4k", count, [&](unsigned i) {
    ok &= NvmeReadWriteBlocks(ns, media, (i % 64) * 8, 4096, (UINT64)(uintptr_t)buffer, 0x02) == EFI_SUCCESS;
  });
  Phase("read-128k", count, [&](unsigned i) {
    ok &= NvmeReadWriteBlocks(ns, media, (i % 64) * 256, 128 * 1024, (UINT64)(uintptr_t)buffer, 0x02) == EFI_SUCCESS;
  });

  // INT13: through the boot phases, then SMI 0x42 for every request.
  platform.Platform().SetPresent(sim::PlatformProtocol::LegacyBios, true);
  platform.Platform().SignalEndOfDxe();
  platform.Platform().SignalReadyToBoot();
  platform.Platform().SignalLegacyBoot();
  sim::LegacyCaller caller(platform.Platform());
  uint8_t *low = caller.AllocateBuffer(4096);
  Phase("int13-4k", count, [&](unsigned i) { ok &= caller.Read(0x80, (i % 64) * 8, 8, low).statusCode == 0x00; });

  // The reference, on the same I/O queue pair, from where the driver left it.
  NVME_CONTROLLER_RECORD *c = platform.Controller();
  MINIMAL_QUEUE queue;
  queue.Submission = (volatile UINT64 *)c->Queue1SubmissionAligned;
  queue.Completion = (volatile UINT64 *)c->Queue1CompletionAligned;
  queue.SubmissionDoorbell = c->NvmeBarOffset + NvmeSubmissionDoorbell(1, c->DoorBellStride);
  queue.CompletionDoorbell = c->NvmeBarOffset + NvmeCompletionDoorbell(1, c->DoorBellStride);
  queue.Last = c->Queue1SubmissionQueueSize;
  queue.State = c->NvmeDxeSmmDataArea;
  NVME_COMMAND_REQUEST entry;
  memset(&entry, 0, sizeof entry);
  entry.Opcode = 0x02;
  entry.Nsid = ns->NamespaceId;
  entry.Prp1 = (UINT64)(uintptr_t)buffer;
  entry.Cdw12 = 7;  // 8 blocks
  UINT64 completion[2];
  Phase("minimal", count, [&](unsigned) {
    MinimalCommand(&queue, (const UINT64 *)&entry, completion);
    ok &= ((completion[1] >> 49) & 0x7FF) == 0;
  });

  for (const auto &v : platform.Model().Violations()) {
    fprintf(stderr, "model violation %s: %s\n", sim::NvmeViolationName(v.kind), v.detail.c_str());
    ok = false;
  }
  if (!ok)
    fprintf(stderr, "a command failed\n");
  return ok ? 0 : 1;
}
