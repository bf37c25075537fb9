// What NvmeDxe's Block I/O does per 4 KiB read, counted: the calls it makes
// into its environment (each one a boot-services or PCI I/O call in the
// image: register reads and writes, stalls, timer calls, mappings, TPL
// changes), the commands the controller model fetched, and, under callgrind,
// the instructions of the DXE driver's own code.
//
// The peer runs on the simulator's environment behind a counting table; the
// controller model completes each command inside its doorbell write (as the
// instruction counts of bench_cost), or, with a latency, a few microseconds
// later, as a real device does: the completion then lands while the peer
// watches memory, and what the wait costs shows.
//
//   bench_dxe_cost [COUNT]          prints the Markdown table of calls per read
//   valgrind --tool=callgrind --collect-atstart=no bench_dxe_cost [COUNT]
//                                   also dumps one phase (read-4k) of COUNT reads
#include <valgrind/callgrind.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Nvme/Command.h"
#include "dxe/DxeBlockIo.h"
#include "dxe/DxeNvmePeer.h"
#include "sim/NvmeController.h"
#include "sim/SimPeerEnvironment.h"
#include "sim/SmmPlatform.h"

namespace {

enum Call { kMmioRead, kMmioWrite, kStall, kStartTimer, kTimerExpired, kMap, kUnmap, kEnter, kLeave, kCalls };
const char *const kCallNames[kCalls] = {
    "controller register reads (PCI I/O Mem.Read)",
    "controller register writes: doorbells (PCI I/O Mem.Write)",
    "stalls (Stall)",
    "timer starts (SetTimer)",
    "timer looks (CheckEvent)",
    "mappings of the caller's buffer (PCI I/O Map)",
    "unmappings (PCI I/O Unmap)",
    "TPL raises (RaiseTPL)",
    "TPL restores (RestoreTPL)",
};

// The simulator's table, every call counted on its way through.
struct CountingEnvironment {
  NVME_PEER_ENVIRONMENT table;
  NVME_PEER_ENVIRONMENT *inner;
  uint64_t calls[kCalls];
};
CountingEnvironment &Self(NVME_PEER_ENVIRONMENT *This) { return *static_cast<CountingEnvironment *>(This->Context); }
NVME_PEER_ENVIRONMENT *Inner(NVME_PEER_ENVIRONMENT *This, Call call) {
  Self(This).calls[call]++;
  return Self(This).inner;
}

struct CountingThunks {
  static UINT32 EFIAPI MmioRead32(NVME_PEER_ENVIRONMENT *This, UINT64 Address) {
    NVME_PEER_ENVIRONMENT *In = Inner(This, kMmioRead);
    return In->MmioRead32(In, Address);
  }
  static VOID EFIAPI MmioWrite32(NVME_PEER_ENVIRONMENT *This, UINT64 Address, UINT32 Value) {
    NVME_PEER_ENVIRONMENT *In = Inner(This, kMmioWrite);
    In->MmioWrite32(In, Address, Value);
  }
  static VOID EFIAPI Stall(NVME_PEER_ENVIRONMENT *This, UINTN Microseconds) {
    NVME_PEER_ENVIRONMENT *In = Inner(This, kStall);
    In->Stall(In, Microseconds);
  }
  static VOID EFIAPI StartTimer(NVME_PEER_ENVIRONMENT *This, UINT64 Microseconds) {
    NVME_PEER_ENVIRONMENT *In = Inner(This, kStartTimer);
    In->StartTimer(In, Microseconds);
  }
  static BOOLEAN EFIAPI TimerExpired(NVME_PEER_ENVIRONMENT *This) {
    NVME_PEER_ENVIRONMENT *In = Inner(This, kTimerExpired);
    return In->TimerExpired(In);
  }
  static EFI_STATUS EFIAPI Map(NVME_PEER_ENVIRONMENT *This, BOOLEAN DeviceWrites, UINT64 HostAddress, UINTN *Bytes,
                               UINT64 *DeviceAddress, VOID **Mapping) {
    NVME_PEER_ENVIRONMENT *In = Inner(This, kMap);
    return In->Map(In, DeviceWrites, HostAddress, Bytes, DeviceAddress, Mapping);
  }
  static VOID EFIAPI Unmap(NVME_PEER_ENVIRONMENT *This, VOID *Mapping) {
    NVME_PEER_ENVIRONMENT *In = Inner(This, kUnmap);
    In->Unmap(In, Mapping);
  }
  static UINTN EFIAPI Enter(NVME_PEER_ENVIRONMENT *This) {
    NVME_PEER_ENVIRONMENT *In = Inner(This, kEnter);
    return In->Enter(In);
  }
  static VOID EFIAPI Leave(NVME_PEER_ENVIRONMENT *This, UINTN Token) {
    NVME_PEER_ENVIRONMENT *In = Inner(This, kLeave);
    In->Leave(In, Token);
  }
  // The rest (pages, messages, hand-off) run before the reads: passed on.
  static EFI_STATUS EFIAPI AllocatePages(NVME_PEER_ENVIRONMENT *This, UINTN Pages, UINT64 *Address) {
    return Self(This).inner->AllocatePages(Self(This).inner, Pages, Address);
  }
  static EFI_STATUS EFIAPI Communicate(NVME_PEER_ENVIRONMENT *This, const EFI_GUID *Guid, VOID *Buffer, UINTN Size) {
    return Self(This).inner->Communicate(Self(This).inner, Guid, Buffer, Size);
  }
  static VOID EFIAPI FreePages(NVME_PEER_ENVIRONMENT *This, UINT64 Address, UINTN Pages) {
    Self(This).inner->FreePages(Self(This).inner, Address, Pages);
  }
  static VOID EFIAPI Report(NVME_PEER_ENVIRONMENT *This, UINT32 Event, UINT32 Nsid, UINT64 Detail) {
    Self(This).inner->Report(Self(This).inner, Event, Nsid, Detail);
  }
};

struct Rig {
  std::unique_ptr<sim::SmmPlatform> platform;
  std::unique_ptr<sim::NvmeController> model;
  std::unique_ptr<sim::SimPeerEnvironment> env;
  CountingEnvironment counting{};
  NVME_DXE_PEER peer{};
  NVME_PEER_BLOCK_DEVICE device{};
};

// One controller (MDTS 5, one namespace of 512-byte blocks) brought up by
// the peer, its namespace's Block I/O ready; the model answers each command
// LatencyUs after its doorbell.
bool Build(Rig &rig, uint64_t latencyUs) {
  rig.platform = std::make_unique<sim::SmmPlatform>(sim::PlatformConfig{});
  sim::NvmeControllerConfig config;
  config.mdts = 5;
  config.completionLatencyTicks = sim::VirtualClock::MicrosecondsToTicks(latencyUs);
  rig.model = std::make_unique<sim::NvmeController>(rig.platform->Clock(), config);
  sim::NvmeNamespaceConfig ns;
  ns.capacityBlocks = 1 << 16;
  if (!rig.model->AddNamespace(ns))
    return false;
  const uint64_t bar = rig.platform->ReserveMmioRange(rig.model->RegisterSpaceSize());
  rig.platform->Mmio().Attach(bar, rig.model->RegisterSpaceSize(), rig.model.get());
  rig.env = std::make_unique<sim::SimPeerEnvironment>(*rig.platform);
  CountingEnvironment &c = rig.counting;
  c.inner = rig.env->Env();
  c.table = *c.inner;
  c.table.Context = &c;
  c.table.MmioRead32 = CountingThunks::MmioRead32;
  c.table.MmioWrite32 = CountingThunks::MmioWrite32;
  c.table.Stall = CountingThunks::Stall;
  c.table.StartTimer = c.inner->StartTimer ? CountingThunks::StartTimer : nullptr;
  c.table.TimerExpired = c.inner->TimerExpired ? CountingThunks::TimerExpired : nullptr;
  c.table.Map = CountingThunks::Map;
  c.table.Unmap = CountingThunks::Unmap;
  c.table.Enter = CountingThunks::Enter;
  c.table.Leave = CountingThunks::Leave;
  c.table.AllocatePages = CountingThunks::AllocatePages;
  c.table.Communicate = CountingThunks::Communicate;
  c.table.FreePages = c.inner->FreePages ? CountingThunks::FreePages : nullptr;
  c.table.Report = c.inner->Report ? CountingThunks::Report : nullptr;
  // Pages at their host addresses: the simulator's common-buffer mappings
  // would take this table's context for their own.
  c.table.MapCommon = nullptr;
  c.table.AllocatePool = nullptr;
  c.table.SignalEvent = nullptr;
  NVME_PEER_OPTIONS options;
  NvmePeerDefaultOptions(&options);
  return NvmePeerStart(&rig.peer, &c.table, bar, &options) == EFI_SUCCESS &&
         NvmePeerInitBlockDevice(&rig.device, &rig.peer, 0) == EFI_SUCCESS;
}

constexpr unsigned kSlowReads = 8;

bool Read4k(Rig &rig, uint8_t *buffer, unsigned i) {
  EFI_BLOCK_IO_PROTOCOL *io = &rig.device.BlockIo;
  auto read = (EFI_STATUS(EFIAPI *)(EFI_BLOCK_IO_PROTOCOL *, UINT32, UINT64, UINTN, VOID *))io->ReadBlocks;
  return read(io, io->Media->MediaId, (i % 64) * 8, 4096, buffer) == EFI_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
  const unsigned count = argc > 1 ? (unsigned)atoi(argv[1]) : 1000;
  struct Shape {
    const char *name;
    uint64_t latencyUs;
  };
  const Shape shapes[] = {{"completes inside the doorbell write", 0}, {"outlasts the watch in memory, 20 us", 20}};
  uint64_t perRead[2][kCalls] = {};
  uint64_t commands[2] = {};
  unsigned readsDone[2] = {};
  bool ok = true;
  for (int s = 0; s < 2; s++) {
    Rig rig;
    if (!Build(rig, shapes[s].latencyUs)) {
      fprintf(stderr, "the peer did not come up\n");
      return 1;
    }
    uint8_t *buffer = (uint8_t *)rig.platform->AllocateDxe(4096, {.align = 4096});
    for (unsigned i = 0; i < 16; i++)
      ok &= Read4k(rig, buffer, i);  // warm
    std::memset(rig.counting.calls, 0, sizeof rig.counting.calls);
    const uint64_t commandsBefore = rig.model->CommandsSeen();
    const bool collect = s == 0;  // the instruction count: the zero-latency model, as bench_cost
    if (collect) {
      CALLGRIND_ZERO_STATS;
      CALLGRIND_TOGGLE_COLLECT;
    }
    // A read that outlasts the watch first reads the entry a million times:
    // a few such reads give the same figures per read.
    const unsigned reads = collect ? count : kSlowReads;
    for (unsigned i = 0; i < reads; i++)
      ok &= Read4k(rig, buffer, i);
    if (collect) {
      CALLGRIND_TOGGLE_COLLECT;
      CALLGRIND_DUMP_STATS_AT("read-4k");
    }
    for (int k = 0; k < kCalls; k++)
      perRead[s][k] = rig.counting.calls[k];
    commands[s] = rig.model->CommandsSeen() - commandsBefore;
    readsDone[s] = reads;
    for (auto &v : rig.model->Violations()) {
      fprintf(stderr, "model: %s: %s\n", sim::NvmeViolationName(v.kind), v.detail.c_str());
      ok = false;
    }
    rig.platform->Mmio().Detach(rig.model.get());
  }
  printf("| per 4 KiB Block I/O read | %s (%u reads) | %s (%u reads) |\n|---|---:|---:|\n", shapes[0].name,
         readsDone[0], shapes[1].name, readsDone[1]);
  printf("| NVMe commands the controller fetched | %.2f | %.2f |\n", (double)commands[0] / readsDone[0],
         (double)commands[1] / readsDone[1]);
  for (int k = 0; k < kCalls; k++)
    printf("| %s | %.2f | %.2f |\n", kCallNames[k], (double)perRead[0][k] / readsDone[0],
           (double)perRead[1][k] / readsDone[1]);
  if (!ok) {
    fprintf(stderr, "a read failed\n");
    return 1;
  }
  return 0;
}
