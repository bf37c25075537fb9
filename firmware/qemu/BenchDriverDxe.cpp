// Throughput bench in real firmware: the same reads, side by side in one
// boot, through two paths to two identical QEMU NVMe controllers.
//
//  - INT13 path: the first NVMe controller on bus 0 belongs to the DXE peer
//    and NvmeSmm; each request is one LEGACY_NVME_REQUEST raised as software
//    SMI 0x42, served in SMM.
//  - Firmware path: the next NVMe controller is connected here, explicitly,
//    to the firmware's own NVMe driver (ConnectController on its PCI handle
//    only), and read through the EFI_BLOCK_IO_PROTOCOL that driver installs
//    on namespace 1.
//
// Both paths read into the same reserved, page-aligned buffer below 4 GiB
// (the INT13 path needs memory SMM still maps after ready-to-lock), from the
// same LBAs, timed by the same clock: the TSC, calibrated against the ACPI PM
// timer. The paths take turns in short runs of requests. The driver prints raw
// ticks per pass on the debug console; the runner turns them into MB/s and
// ratios.
// Also timed: the round trip of a software SMI that moves no data (INT13
// sub-function 5, and a value no handler claims), the floor of the INT13 path.
#include "Legacy/Int13Request.h"
#include "firmware/qemu/KitGuids.h"
#include "firmware/qemu/KitSupport.h"
#include "firmware/qemu/PeerReport.h"

namespace {

typedef EFI_STATUS(EFIAPI *SetTimerFn)(EFI_EVENT Event, UINT32 Type, UINT64 TriggerTime);
typedef EFI_STATUS(EFIAPI *SetWatchdogTimerFn)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *ConnectControllerFn)(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                                                VOID *RemainingDevicePath, BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *ReadBlocksFn)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Lba, UINTN BufferSize,
                                         VOID *Buffer);
constexpr UINT32 kEvtTimer = 0x80000000U;
constexpr UINT32 kTimerRelative = 2;
constexpr UINT64 kTickDelay = 1000000;  // 100 ms in 100 ns units

inline constexpr EFI_GUID gEfiBlockIoProtocolGuid =
    VOR_GUID(0x964E5B21, 0x6459, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid =
    VOR_GUID(0x09576E91, 0x6D3F, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);

// Device path nodes: a 4-byte header, then the node's own fields.
struct DevicePathNode {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
constexpr UINT8 kPathHardware = 0x01, kPathPci = 0x01;
constexpr UINT8 kPathAcpi = 0x02;
constexpr UINT8 kPathMessaging = 0x03, kPathNvmeNamespace = 0x17;
constexpr UINT8 kPathEnd = 0x7F;

constexpr UINT16 kPmTimerPort = 0x608;
constexpr UINT32 kPmTimerHz = 3579545;
constexpr UINT32 kPmTimerMask = 0xFFFFFF;  // 24 bits on this chipset

constexpr UINT32 kBlockSize = 512;
constexpr UINT32 kLargestBlocks = 0xFFFF;  // the 16-bit block count of the request block
constexpr UINTN kAreaPages = 1 + (kLargestBlocks * kBlockSize + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
constexpr UINT64 kDataOffset = EFI_PAGE_SIZE;  // the request block sits in the first page
// The host stamps the first 8 bytes of every sector with its LBA XOR this.
constexpr UINT64 kStampMagic = 0x5642454E43480000ULL;

// (blocks per request, requests per pass)
struct Size {
  UINT32 Blocks;
  UINT32 Requests;
};
constexpr Size kSizes[] = {{8, 1024}, {128, 512}, {kLargestBlocks, 4}};
constexpr UINT32 kPasses = 7;
constexpr UINT32 kSmiRounds = 1000;
constexpr UINT8 kUnclaimedSwSmi = 0x44;

// The two read paths, and the INT13 round trip that moves no data
// (sub-function 5) timed alongside them as the floor of the first.
enum Path : UINT32 { kInt13 = 0, kBlockIo = 1, kInt13NoTransfer = 2, kPathCount = 3 };
const CHAR8 *const kPathNames[] = {"int13", "blockio", "int13-nop"};

struct BenchState {
  EFI_BOOT_SERVICES *Bs;
  VOR_QEMU_PEER_REPORT *Report;
  EFI_EVENT Timer;
  UINT32 Step;
  UINT32 Failed;
  UINT64 Area;  // request block page, then the data buffer
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  UINT8 Device;    // INT13 device number of the peer's namespace 1
  UINT64 LastLba;  // the smaller of the two namespaces' last blocks
};
BenchState gBench;

inline UINT64 ReadTsc() { return __builtin_ia32_rdtsc(); }
inline UINT32 ReadPmTimer() { return IoRead32(kPmTimerPort) & kPmTimerMask; }

// TSC ticks per second, over PmTicks of the PM timer (less than one wrap).
UINT64 CalibrateTsc(UINT32 PmTicks) {
  UINT32 Start = ReadPmTimer();
  UINT64 TscStart = ReadTsc();
  UINT32 Elapsed = 0;
  while (Elapsed < PmTicks) {
    Elapsed = (ReadPmTimer() - Start) & kPmTimerMask;
  }
  UINT64 TscElapsed = ReadTsc() - TscStart;
  return TscElapsed * kPmTimerHz / Elapsed;
}

// The second NVMe function on bus 0 (the DXE peer takes the first); false if none.
bool FindFirmwareController(UINT32 *DeviceOut, UINT32 *FunctionOut) {
  UINT32 Seen = 0;
  for (UINT32 Device = 0; Device < 32; Device++) {
    for (UINT32 Function = 0; Function < 8; Function++) {
      UINT32 Id = KitPciRead32(0, Device, Function, KIT_PCI_VENDOR_ID_OFFSET);
      if ((Id & 0xFFFF) == 0xFFFF) {
        if (Function == 0) {
          break;
        }
        continue;
      }
      if ((KitPciRead32(0, Device, Function, KIT_PCI_CLASS_OFFSET) >> 8) == KIT_PCI_CLASS_NVME && Seen++ == 1) {
        *DeviceOut = Device;
        *FunctionOut = Function;
        return true;
      }
    }
  }
  return false;
}

const DevicePathNode *NextNode(const DevicePathNode *Node) {
  return (const DevicePathNode *)((const UINT8 *)Node + (Node->Length[0] | (Node->Length[1] << 8)));
}

bool IsPciNode(const DevicePathNode *Node, UINT32 Device, UINT32 Function) {
  const UINT8 *Bytes = (const UINT8 *)Node;
  return Node->Type == kPathHardware && Node->SubType == kPathPci && Bytes[4] == Function && Bytes[5] == Device;
}

// PciRoot(..)/Pci(Device,Function) and nothing more: the controller's own handle.
bool IsControllerPath(const DevicePathNode *Node, UINT32 Device, UINT32 Function) {
  if (Node->Type != kPathAcpi) {
    return false;
  }
  Node = NextNode(Node);
  return IsPciNode(Node, Device, Function) && NextNode(Node)->Type == kPathEnd;
}

// PciRoot(..)/Pci(Device,Function)/NVMe(0x1,..): namespace 1, the whole disk.
bool IsNamespaceOnePath(const DevicePathNode *Node, UINT32 Device, UINT32 Function) {
  if (Node->Type != kPathAcpi) {
    return false;
  }
  Node = NextNode(Node);
  if (!IsPciNode(Node, Device, Function)) {
    return false;
  }
  Node = NextNode(Node);
  const UINT8 *Bytes = (const UINT8 *)Node;
  UINT32 Nsid = Bytes[4] | (Bytes[5] << 8) | (Bytes[6] << 16) | ((UINT32)Bytes[7] << 24);
  return Node->Type == kPathMessaging && Node->SubType == kPathNvmeNamespace && Nsid == 1 &&
         NextNode(Node)->Type == kPathEnd;
}

// The first handle with Protocol whose device path passes Match; nullptr if none.
template <typename MatchFn> EFI_HANDLE FindHandle(const EFI_GUID *Protocol, MatchFn Match) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBench.Bs->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_HANDLE Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; Index++) {
    VOID *Path = nullptr;
    if (!EFI_ERROR(gBench.Bs->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid, &Path)) &&
        Match((const DevicePathNode *)Path)) {
      Found = Handles[Index];
    }
  }
  gBench.Bs->FreePool(Handles);
  return Found;
}

// Binds the firmware's NVMe driver to the second controller only and answers
// the Block I/O protocol of its namespace 1.
EFI_BLOCK_IO_PROTOCOL *ConnectFirmwareDriver() {
  UINT32 Device = 0, Function = 0;
  if (!FindFirmwareController(&Device, &Function)) {
    KitPrint("VorQemuBench: FAIL no second NVMe controller on bus 0\n");
    return nullptr;
  }
  EFI_HANDLE Controller = FindHandle(&gEfiDevicePathProtocolGuid, [&](const DevicePathNode *Node) {
    return IsControllerPath(Node, Device, Function);
  });
  if (Controller == nullptr) {
    KitPrint("VorQemuBench: FAIL no handle for the controller at 00:%02x.%u\n", Device, Function);
    return nullptr;
  }
  EFI_STATUS Status = ((ConnectControllerFn)gBench.Bs->ConnectController)(Controller, nullptr, nullptr, TRUE);
  KitPrint("VorQemuBench: firmware NVMe driver connected to 00:%02x.%u %r\n", Device, Function, Status);
  EFI_HANDLE Disk = FindHandle(&gEfiBlockIoProtocolGuid,
                               [&](const DevicePathNode *Node) { return IsNamespaceOnePath(Node, Device, Function); });
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  if (Disk == nullptr || EFI_ERROR(gBench.Bs->HandleProtocol(Disk, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo))) {
    KitPrint("VorQemuBench: FAIL no Block I/O on namespace 1 of 00:%02x.%u\n", Device, Function);
    return nullptr;
  }
  KitPrint("VorQemuBench: firmware Block I/O: block size %u, last block %lu, IoAlign %u\n", BlockIo->Media->BlockSize,
           BlockIo->Media->LastBlock, BlockIo->Media->IoAlign);
  return BlockIo;
}

LEGACY_NVME_REQUEST *RequestBlock() { return (LEGACY_NVME_REQUEST *)(UINTN)gBench.Area; }
UINT8 *Data() { return (UINT8 *)(UINTN)(gBench.Area + kDataOffset); }

// One INT13 request through software SMI 0x42; answers the block's StatusCode.
UINT8 Int13(UINT8 SubFunction, UINT64 Lba, UINT16 Count) {
  LEGACY_NVME_REQUEST *Request = RequestBlock();
  Request->Function = LEGACY_NVME_FUNCTION;
  Request->SubFunction = SubFunction;
  Request->StatusCode = 0xEE;
  Request->DeviceNumber = gBench.Device;
  Request->Lba = Lba;
  Request->BlockCount = Count;
  Request->BufferAddress = (UINT32)(gBench.Area + kDataOffset);
  KitRaiseSoftwareSmi(LEGACY_NVME_SW_SMI);
  return ((volatile LEGACY_NVME_REQUEST *)Request)->StatusCode;
}

// One read of Blocks blocks from Lba through Which; true on success.
bool ReadOnce(Path Which, UINT64 Lba, UINT32 Blocks) {
  if (Which == kInt13) {
    return Int13(LEGACY_NVME_SUBFUNCTION_READ, Lba, (UINT16)Blocks) == INT13_STATUS_SUCCESS;
  }
  if (Which == kInt13NoTransfer) {
    return Int13(5, 0, 0) == INT13_STATUS_SUCCESS;
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo = gBench.BlockIo;
  return !EFI_ERROR(
      ((ReadBlocksFn)BlockIo->ReadBlocks)(BlockIo, BlockIo->Media->MediaId, Lba, (UINTN)Blocks * kBlockSize, Data()));
}

// Request Index of a pass starts here: sequential, wrapping inside the disk.
UINT64 RequestLba(UINT32 Index, UINT32 Blocks) { return (UINT64)Index * Blocks % (gBench.LastLba + 1 - Blocks); }

// The host's stamp is in the first and the last block read.
bool StampsMatch(UINT64 Lba, UINT32 Blocks) {
  const UINT64 First = *(const UINT64 *)Data();
  const UINT64 Last = *(const UINT64 *)(Data() + (UINTN)(Blocks - 1) * kBlockSize);
  return First == (Lba ^ kStampMagic) && Last == ((Lba + Blocks - 1) ^ kStampMagic);
}

VOID Fail(const CHAR8 *What, UINT32 Blocks, Path Which) {
  gBench.Failed++;
  KitPrint("VorQemuBench: FAIL %a, %u blocks, %a\n", What, Blocks, kPathNames[Which]);
}

// Checks that Which reads the host's data at Lba; warms the path up.
bool CheckedRead(Path Which, const Size &S) {
  KitFill(Data(), 0, (UINTN)S.Blocks * kBlockSize);
  UINT64 Lba = RequestLba(1, S.Blocks);
  if (!ReadOnce(Which, Lba, S.Blocks)) {
    Fail("read", S.Blocks, Which);
    return false;
  }
  if (!StampsMatch(Lba, S.Blocks)) {
    Fail("data check", S.Blocks, Which);
    return false;
  }
  return true;
}

// One timed pass of S.Requests reads on each path, and as many INT13
// round trips without a transfer. They take turns in runs of kRun requests
// (which goes first rotates), so a change in the load of the machine falls
// on all alike, while each request still follows mostly its own kind, as it
// would in a caller that reads a disk through one path. Prints the ticks of
// each.
constexpr UINT32 kRun = 8;

VOID TimedPass(UINT32 Pass, const Size &S) {
  if (!CheckedRead(kInt13, S) || !CheckedRead(kBlockIo, S)) {
    return;
  }
  const UINT32 Run = S.Requests < kRun ? S.Requests : kRun;
  UINT64 Ticks[kPathCount] = {0, 0, 0};
  for (UINT32 First = 0; First < S.Requests; First += Run) {
    for (UINT32 Turn = 0; Turn < kPathCount; Turn++) {
      const Path Which = (Path)((First / Run + Pass + Turn) % kPathCount);
      const UINT64 Start = ReadTsc();
      for (UINT32 Index = First; Index < First + Run; Index++) {
        if (!ReadOnce(Which, RequestLba(Index, S.Blocks), S.Blocks)) {
          Fail("timed read", S.Blocks, Which);
          return;
        }
      }
      Ticks[Which] += ReadTsc() - Start;
    }
  }
  for (UINT32 Which = 0; Which < kPathCount; Which++) {
    KitPrint("VorQemuBench: pass %u %a bytes %u requests %u ticks %lu\n", Pass, kPathNames[Which],
             S.Blocks * kBlockSize, S.Requests, Ticks[Which]);
  }
}

// Software SMIs that move no data, the two kinds taking turns; prints the
// ticks of each.
VOID TimedSmis() {
  UINT64 Ticks[2] = {0, 0};
  for (UINT32 Round = 0; Round < kSmiRounds; Round++) {
    for (UINT32 Turn = 0; Turn < 2; Turn++) {
      const UINT32 Kind = (Round + Turn) & 1;
      const UINT64 Start = ReadTsc();
      if (Kind == 0) {
        if (Int13(5, 0, 0) != INT13_STATUS_SUCCESS) {
          gBench.Failed++;
          KitPrint("VorQemuBench: FAIL INT13 sub-function 5\n");
          return;
        }
      } else {
        KitRaiseSoftwareSmi(kUnclaimedSwSmi);
      }
      Ticks[Kind] += ReadTsc() - Start;
    }
  }
  KitPrint("VorQemuBench: smi int13-subfunction-5 rounds %u ticks %lu\n", kSmiRounds, Ticks[0]);
  KitPrint("VorQemuBench: smi unclaimed rounds %u ticks %lu\n", kSmiRounds, Ticks[1]);
}

VOID RunBench() {
  KitPrint("VorQemuBench: tsc %lu\n", CalibrateTsc(kPmTimerHz / 4));
  for (UINT32 Pass = 0; Pass < kPasses && gBench.Failed == 0; Pass++) {
    TimedSmis();
    for (const Size &S : kSizes) {
      TimedPass(Pass, S);
    }
  }
  KitPrint("VorQemuBench: tsc %lu\n", CalibrateTsc(kPmTimerHz / 4));
  KitPrint("VorQemuBench: done, %u failed\n", gBench.Failed);
  KitExitQemu(gBench.Failed == 0 ? 0 : 1);
}

VOID EFIAPI OnTimer(EFI_EVENT, VOID *) {
  if (gBench.Step++ == 0) {
    if (EFI_ERROR(gBench.Bs->LocateProtocol(&gVorQemuPeerReportGuid, nullptr, (VOID **)&gBench.Report)) ||
        EFI_ERROR(gBench.Report->HandOffStatus) || gBench.Report->Peer->NamespaceCount == 0) {
      KitPrint("VorQemuBench: FAIL the DXE peer did not hand the controller over\n");
      KitExitQemu(1);
    }
    // The bench runs inside this notification for a minute or more.
    ((SetWatchdogTimerFn)gBench.Bs->SetWatchdogTimer)(0, 0, 0, nullptr);
    gBench.BlockIo = ConnectFirmwareDriver();
    NVME_DXE_PEER *Peer = gBench.Report->Peer;
    if (gBench.BlockIo == nullptr || gBench.BlockIo->Media->BlockSize != kBlockSize ||
        Peer->Media[0]->BlockSize != kBlockSize) {
      KitPrint("VorQemuBench: FAIL both namespaces must have %u-byte blocks\n", kBlockSize);
      KitExitQemu(1);
    }
    gBench.Device = Peer->Namespaces[0]->LegacyDeviceNumber;
    gBench.LastLba = Peer->Media[0]->LastBlock < gBench.BlockIo->Media->LastBlock ? Peer->Media[0]->LastBlock
                                                                                  : gBench.BlockIo->Media->LastBlock;
    volatile UINT32 *Pointer =
        (volatile UINT32 *)(UINTN)(gBench.Report->EbdaAddress + LEGACY_EBDA_REQUEST_POINTER_OFFSET);
    *Pointer = (UINT32)gBench.Area;
    // INT13 requests are served once legacy boot has been signalled; its
    // notifications run when this callback returns.
    EFI_EVENT Legacy = nullptr;
    gBench.Bs->CreateEventEx(
        EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) EFIAPI {}, nullptr, &gEfiEventLegacyBootGuid, &Legacy);
    gBench.Bs->SignalEvent(Legacy);
    KitPrint("VorQemuBench: legacy boot signalled\n");
    ((SetTimerFn)gBench.Bs->SetTimer)(gBench.Timer, kTimerRelative, kTickDelay);
    return;
  }
  if (gBench.Step == 2) {
    RunBench();
  }
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *) {
  gBench.Bs->CloseEvent(Event);
  KitPrint("VorQemuBench: ready to boot\n");
  if (!EFI_ERROR(
          gBench.Bs->CreateEvent(kEvtTimer | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTimer, nullptr, &gBench.Timer))) {
    ((SetTimerFn)gBench.Bs->SetTimer)(gBench.Timer, kTimerRelative, kTickDelay);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KitBenchDriverDxeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  gBench.Bs = SystemTable->BootServices;
  // Reserved memory below 4 GiB, allocated long before ready-to-lock: SMM
  // still maps it afterwards, and the request block holds a 32-bit address.
  EFI_PHYSICAL_ADDRESS Area = 0xFFFFFFFFULL;
  EFI_STATUS Status = gBench.Bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, kAreaPages, &Area);
  KitPrint("VorQemuBench: reserved buffer 0x%lx, %u pages %r\n", Area, (UINT32)kAreaPages, Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBench.Area = Area;
  KitFill((VOID *)(UINTN)Area, 0, EFI_PAGE_SIZE);
  EFI_EVENT Event = nullptr;
  return gBench.Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid,
                                  &Event);
}
