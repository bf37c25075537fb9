// Block I/O throughput of the NVMe namespace the application was booted
// from, for the side by side of NvmeDxe and the firmware's own NVMe driver
// (run_dxe_bench.py boots each in turn with this same application and disk).
// Its first line marks the moment the boot reached an application; then it
// reads the namespace through the Block I/O protocol on its handle, at three
// request sizes taking turns over several passes, and prints TSC ticks per
// pass (the TSC calibrated against the ACPI PM timer). The runner does the
// arithmetic.
#include "firmware/qemu/DxeBootKit.h"
#include "firmware/qemu/KitSupport.h"

namespace {

constexpr UINT16 kPmTimerPort = 0x608;
constexpr UINT32 kPmTimerHz = 3579545;
constexpr UINT32 kPmTimerMask = 0xFFFFFF;
constexpr UINT32 kPasses = 5;
constexpr UINT64 kFirstLba = 2048;  // reads stay inside the disk whatever its layout
struct Size {
  UINT32 Bytes;
  UINT32 Requests;  // per pass
};
constexpr Size kSizes[] = {{4096, 512}, {65536, 96}, {1048576, 12}};
constexpr UINT32 kLargest = 1048576;

inline UINT64 ReadTsc() { return __builtin_ia32_rdtsc(); }
inline UINT32 ReadPmTimer() { return IoRead32(kPmTimerPort) & kPmTimerMask; }

UINT64 CalibrateTsc(UINT32 PmTicks) {
  const UINT32 Start = ReadPmTimer();
  const UINT64 TscStart = ReadTsc();
  UINT32 Elapsed = 0;
  while (Elapsed < PmTicks) {
    Elapsed = (ReadPmTimer() - Start) & kPmTimerMask;
  }
  return (ReadTsc() - TscStart) * kPmTimerHz / Elapsed;
}

bool EndsInNamespace(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path))) {
    return false;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  for (UINTN Guard = 0; Guard < 64 && Path->Type != EFI_DEVICE_PATH_TYPE_END; Guard++) {
    Last = Path;
    const UINT16 Length = (UINT16)(Path->Length[0] | (Path->Length[1] << 8));
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return false;
    }
    Path = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)Path + Length);
  }
  return Last != nullptr && Last->Type == EFI_DEVICE_PATH_TYPE_MESSAGING &&
         Last->SubType == EFI_DEVICE_PATH_SUBTYPE_NVME_NAMESPACE;
}

EFI_BLOCK_IO_PROTOCOL *FindNamespace(EFI_BOOT_SERVICES *Bs) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_BLOCK_IO_PROTOCOL *Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    if (!EFI_ERROR(Bs->HandleProtocol(Handles[I], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) &&
        !BlockIo->Media->LogicalPartition && EndsInNamespace(Bs, Handles[I])) {
      Found = BlockIo;
    }
  }
  Bs->FreePool(Handles);
  return Found;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KitDxeBenchAppEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  KitPrint("VorQemuDxeBench: application started\n");
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  ((EFI_SET_WATCHDOG_TIMER)Bs->SetWatchdogTimer)(0, 0, 0, nullptr);
  EFI_BLOCK_IO_PROTOCOL *Disk = FindNamespace(Bs);
  EFI_PHYSICAL_ADDRESS Buffer = 0xFFFFFFFFULL;
  if (Disk == nullptr || EFI_ERROR(Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData,
                                                      kLargest / EFI_PAGE_SIZE, &Buffer))) {
    KitPrint("VorQemuDxeBench: FAIL no namespace Block I/O or no buffer\n");
    KitExitQemu(1);
  }
  const UINT64 Hz = CalibrateTsc(kPmTimerHz / 10);
  KitPrint("VorQemuDxeBench: tsc %lu Hz, block %u, last block %lu\n", Hz, Disk->Media->BlockSize,
           Disk->Media->LastBlock);
  const EFI_BLOCK_READ_WRITE Read = (EFI_BLOCK_READ_WRITE)Disk->ReadBlocks;
  UINT32 Failures = 0;
  for (UINT32 Pass = 0; Pass < kPasses; Pass++) {
    for (const Size &S : kSizes) {
      const UINT64 Blocks = S.Bytes / Disk->Media->BlockSize;
      const UINT64 Span = 64ULL * 1024 * 1024 / Disk->Media->BlockSize / 2;  // 32 MiB window
      const UINT64 Start = ReadTsc();
      for (UINT32 R = 0; R < S.Requests; R++) {
        const UINT64 Lba = kFirstLba + (R * Blocks) % Span;
        if (EFI_ERROR(Read(Disk, Disk->Media->MediaId, Lba, S.Bytes, (VOID *)(UINTN)Buffer))) {
          Failures++;
        }
      }
      const UINT64 Ticks = ReadTsc() - Start;
      KitPrint("VorQemuDxeBench: pass %u size %u requests %u ticks %lu\n", Pass, S.Bytes, S.Requests, Ticks);
    }
  }
  KitPrint("VorQemuDxeBench: done, %u failed reads\n", Failures);
  KitExitQemu(Failures == 0 ? 0 : 1);
}
