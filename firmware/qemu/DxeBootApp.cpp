// The UEFI application booted from the NVMe namespace through NvmeDxe: the
// firmware's own partition and FAT drivers found it on the EFI system
// partition through NvmeDxe's Block I/O. It checks what it was booted
// through, then reads and writes files while NvmeSmm moves blocks of the
// same namespace through its INT13 service (software SMI 0x42, which runs
// NvmeReadWriteBlocks), raised in turn from the boot processor and from
// each application processor through MP Services, interleaved on the same
// I/O queue pair. Then it disconnects NvmeDxe from the controller, has
// NvmeSmm move blocks while no DXE driver holds it, connects it again and
// checks that Block I/O and the file system come back on the same queues.
// Last, NvmeDxe as a bus driver: a child stopped on its own and started
// again, starts with a RemainingDevicePath, and a child whose protocols
// cannot be installed. First of all, what NvmeDxe offers beside
// Block I/O, as tools and the firmware's own consumers use it: NVM Express
// Pass Thru (Identify, the SMART / health log and Get Features compared
// with what QEMU's device reports), the boot options the boot manager named
// after the controller, Disk Info, no Storage Security on a device without
// security commands, and the names of Component Name.
// One line per case on the debug console; the host checks the disk
// afterwards.
//
// SMIs are raised only between the application's own Block I/O calls: the
// boot processor waits in StartupThisAP while an application processor
// raises one, so the two drivers never have commands in flight together.
#include "Legacy/Int13Request.h"
#include "Nvme/Identify.h"
#include "Nvme/Registers.h"
#include "Uefi/StorageProtocols.h"
#include "firmware/qemu/DxeBootKit.h"
#include "firmware/qemu/KitGuids.h"
#include "firmware/qemu/KitSupport.h"
#include "firmware/qemu/TestProtocol.h"

namespace {

constexpr UINT32 kBlockSize = 512;
constexpr UINT64 kDiskLastBlock = (64ULL << 20) / kBlockSize - 1;
constexpr UINT64 kRequestOffset = 0;
constexpr UINT64 kSmmDataOffset = 0x1000;  // 8 KiB
constexpr UINT64 kSmmReadOffset = 0x4000;  // 8 KiB
// An application processor runs one INT13 request; on a loaded host it may
// be scheduled late, and a request that hangs shows as a silent console.
constexpr UINTN kApTimeoutUs = 60000000;
constexpr UINTN kExpectedProcessors = 4;

struct AppState {
  EFI_BOOT_SERVICES *Bs;
  EFI_RUNTIME_SERVICES_HEAD *Rt;
  EFI_FILE_PROTOCOL *Root;
  EFI_BLOCK_IO_PROTOCOL *Disk;
  EFI_MP_SERVICES_PROTOCOL *Mp;
  VOR_QEMU_LEGACY_STUB_REPORT *Legacy;
  UINTN Processors;
  UINT8 *FileBuffer;
  UINT8 *ReadBuffer;
  UINT8 *BlockBuffer;
  EFI_HANDLE BootController;  // the PCI I/O handle of the controller booted from
  UINT32 Passed;
  UINT32 Failed;
};
AppState gApp;

VOID Report(bool Ok, const CHAR8 *Name, UINT64 Detail) {
  if (Ok) {
    gApp.Passed++;
    KitPrint("VorQemuDxeBoot: PASS %a\n", Name);
  } else {
    gApp.Failed++;
    KitPrint("VorQemuDxeBoot: FAIL %a (0x%lx)\n", Name, Detail);
  }
}

UINT8 *Area(UINT64 Offset) { return (UINT8 *)(UINTN)(gApp.Legacy->Area + Offset); }

// The pattern of Seed in Blocks blocks from Lba (512-byte blocks unless the
// namespace's are larger).
VOID FillBlocks(UINT8 *Buffer, UINT32 Seed, UINT64 Lba, UINT32 Blocks, UINT32 BlockSize = kBlockSize) {
  for (UINT32 B = 0; B < Blocks; B++) {
    for (UINT32 I = 0; I < BlockSize; I++) {
      Buffer[B * BlockSize + I] = VorDxeBootBlockByte(Seed, Lba + B, I);
    }
  }
}
bool BlocksHold(const UINT8 *Buffer, UINT32 Seed, UINT64 Lba, UINT32 Blocks, UINT32 BlockSize = kBlockSize) {
  for (UINT32 B = 0; B < Blocks; B++) {
    for (UINT32 I = 0; I < BlockSize; I++) {
      if (Buffer[B * BlockSize + I] != VorDxeBootBlockByte(Seed, Lba + B, I)) {
        return false;
      }
    }
  }
  return true;
}
VOID FillFile(UINT8 *Buffer, UINT32 Seed, UINT32 Bytes) {
  for (UINT32 I = 0; I < Bytes; I++) {
    Buffer[I] = VorDxeBootFileByte(Seed, I);
  }
}
bool FileHolds(const UINT8 *Buffer, UINT32 Seed, UINT32 Bytes) {
  for (UINT32 I = 0; I < Bytes; I++) {
    if (Buffer[I] != VorDxeBootFileByte(Seed, I)) {
      return false;
    }
  }
  return true;
}

// ---- files through the firmware's FAT driver -----------------------------------------------
VOID RoundFileName(CHAR16 *Name, UINT32 Round) {
  const CHAR16 Base[] = {'\\', 'O', 'U', 'T', '\\', 'R', '0', '.', 'B', 'I', 'N', 0};
  for (UINT32 I = 0; I < sizeof(Base) / sizeof(Base[0]); I++) {
    Name[I] = Base[I];
  }
  Name[6] = (CHAR16)('0' + Round);
}

EFI_STATUS WriteFile(const CHAR16 *Name, UINT8 *Data, UINTN Bytes) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status =
      gApp.Root->Open(gApp.Root, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Size = Bytes;
  Status = File->Write(File, &Size, Data);
  if (!EFI_ERROR(Status) && Size != Bytes) {
    Status = EFI_VOLUME_FULL;
  }
  EFI_STATUS Flushed = File->Flush(File);
  File->Close(File);
  return EFI_ERROR(Status) ? Status : Flushed;
}

EFI_STATUS ReadFile(const CHAR16 *Name, UINT8 *Data, UINTN *Bytes) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = gApp.Root->Open(gApp.Root, &File, Name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = File->Read(File, Bytes, Data);
  File->Close(File);
  return Status;
}

// ---- blocks through NvmeSmm's INT13 service, from a chosen processor ------------------------
struct SmiJob {
  UINT8 Device;
  UINT8 SubFunction;
  UINT64 Lba;
  UINT16 Blocks;
  UINT64 Buffer;
  UINT8 Status;
  UINTN RanOn;
};

// Runs on the processor the job was given to: no boot services here, only
// memory and the APM port.
VOID EFIAPI RunSmiJob(VOID *Argument) {
  SmiJob *Job = (SmiJob *)Argument;
  gApp.Mp->WhoAmI(gApp.Mp, &Job->RanOn);
  volatile UINT32 *Pointer = (volatile UINT32 *)(UINTN)(gApp.Legacy->EbdaAddress + LEGACY_EBDA_REQUEST_POINTER_OFFSET);
  LEGACY_NVME_REQUEST *Request = (LEGACY_NVME_REQUEST *)Area(kRequestOffset);
  *Pointer = (UINT32)(UINTN)Request;
  KitFill(Request, 0, sizeof(*Request));
  Request->Function = LEGACY_NVME_FUNCTION;
  Request->SubFunction = Job->SubFunction;
  Request->StatusCode = 0xEE;
  Request->DeviceNumber = Job->Device;
  Request->Lba = Job->Lba;
  Request->BlockCount = Job->Blocks;
  Request->BufferAddress = (UINT32)Job->Buffer;
  KitRaiseSoftwareSmi(LEGACY_NVME_SW_SMI);
  Job->Status = ((volatile LEGACY_NVME_REQUEST *)Request)->StatusCode;
}

// One INT13 request raised on processor Cpu (0: this one). Answers the
// request's status byte, or 0xFF when the processor never ran it.
UINT8 SmmTransfer(UINTN Cpu, UINT8 SubFunction, UINT64 Lba, UINT16 Blocks, UINT64 Buffer, UINT8 Device = 0x80) {
  SmiJob Job = {Device, SubFunction, Lba, Blocks, Buffer, 0xFF, ~(UINTN)0};
  if (Cpu == 0) {
    RunSmiJob(&Job);
  } else if (EFI_ERROR(gApp.Mp->StartupThisAP(gApp.Mp, RunSmiJob, Cpu, nullptr, kApTimeoutUs, &Job, nullptr))) {
    return 0xFF;
  }
  return Job.RanOn == Cpu ? Job.Status : 0xFE;
}

// ---- set-up ----------------------------------------------------------------------------------
// The last node of a device path and the path's size up to its end node;
// nullptr for a path with no nodes or a malformed one.
const EFI_DEVICE_PATH_PROTOCOL *LastNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size = nullptr) {
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  const UINT8 *Start = (const UINT8 *)Path;
  for (UINTN Guard = 0; Guard < 64 && Path->Type != EFI_DEVICE_PATH_TYPE_END; Guard++) {
    Last = Path;
    const UINT16 Length = (UINT16)(Path->Length[0] | (Path->Length[1] << 8));
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return nullptr;
    }
    Path = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Path + Length);
  }
  if (Size != nullptr) {
    *Size = (UINTN)((const UINT8 *)Path - Start);
  }
  return Last;
}

// A handle whose device path ends in an NVMe namespace node: its NSID.
bool PathEndsInNamespace(EFI_HANDLE Handle, UINT32 *Nsid = nullptr) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (EFI_ERROR(gApp.Bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path))) {
    return false;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Last = LastNode(Path);
  if (Last == nullptr || Last->Type != EFI_DEVICE_PATH_TYPE_MESSAGING ||
      Last->SubType != EFI_DEVICE_PATH_SUBTYPE_NVME_NAMESPACE) {
    return false;
  }
  if (Nsid != nullptr) {
    *Nsid = ((const NVME_NAMESPACE_DEVICE_PATH *)Last)->NamespaceId;
  }
  return true;
}

// The controller's handle: the PCI I/O handle on the namespace's device path.
EFI_HANDLE ControllerOf(EFI_HANDLE Namespace) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_HANDLE Controller = nullptr;
  if (EFI_ERROR(gApp.Bs->HandleProtocol(Namespace, &gEfiDevicePathProtocolGuid, (VOID **)&Path)) ||
      EFI_ERROR(((EFI_LOCATE_DEVICE_PATH)gApp.Bs->LocateDevicePath)(&gEfiPciIoProtocolGuid, &Path, &Controller))) {
    return nullptr;
  }
  return Controller;
}

// A namespace's own Block I/O: not a partition, and a device path that ends
// in the NVMe namespace node of that NSID, on the controller booted from
// unless another is named. Its handle goes to *Handle when asked.
EFI_BLOCK_IO_PROTOCOL *FindNamespaceBlockIo(EFI_HANDLE *Handle = nullptr, UINT32 WantedNsid = VOR_DXE_BOOT_NSID,
                                            EFI_HANDLE Controller = nullptr) {
  if (Controller == nullptr) {
    Controller = gApp.BootController;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gApp.Bs->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_BLOCK_IO_PROTOCOL *Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    UINT32 Nsid = 0;
    if (!EFI_ERROR(gApp.Bs->HandleProtocol(Handles[I], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) &&
        !BlockIo->Media->LogicalPartition && PathEndsInNamespace(Handles[I], &Nsid) && Nsid == WantedNsid &&
        ControllerOf(Handles[I]) == Controller) {
      Found = BlockIo;
      if (Handle != nullptr) {
        *Handle = Handles[I];
      }
    }
  }
  gApp.Bs->FreePool(Handles);
  return Found;
}

// Handles whose device path ends in an NVMe namespace node of the controller
// booted from, whatever they carry.
UINTN CountNamespaceHandles() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gApp.Bs->LocateHandleBuffer(ByProtocol, &gEfiDevicePathProtocolGuid, nullptr, &Count, &Handles))) {
    return 0;
  }
  UINTN Found = 0;
  for (UINTN I = 0; I < Count; I++) {
    Found += PathEndsInNamespace(Handles[I]) && ControllerOf(Handles[I]) == gApp.BootController ? 1 : 0;
  }
  gApp.Bs->FreePool(Handles);
  return Found;
}

// A file system on a partition of an NVMe namespace: a device path with the
// namespace node somewhere before its end.
bool PathHasNamespaceNode(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (EFI_ERROR(gApp.Bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path))) {
    return false;
  }
  for (UINTN Guard = 0; Guard < 64 && Path->Type != EFI_DEVICE_PATH_TYPE_END; Guard++) {
    if (Path->Type == EFI_DEVICE_PATH_TYPE_MESSAGING && Path->SubType == EFI_DEVICE_PATH_SUBTYPE_NVME_NAMESPACE) {
      return true;
    }
    const UINT16 Length = (UINT16)(Path->Length[0] | (Path->Length[1] << 8));
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return false;
    }
    Path = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)Path + Length);
  }
  return false;
}
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FindNamespaceFileSystem() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(
          gApp.Bs->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    if (PathHasNamespaceNode(Handles[I]) && ControllerOf(Handles[I]) == gApp.BootController) {
      gApp.Bs->HandleProtocol(Handles[I], &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Found);
    }
  }
  gApp.Bs->FreePool(Handles);
  return Found;
}

bool SetUp(EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_HEAD *Loaded = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  if (EFI_ERROR(gApp.Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
      EFI_ERROR(gApp.Bs->HandleProtocol(Loaded->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs)) ||
      EFI_ERROR(Fs->OpenVolume(Fs, &gApp.Root))) {
    Report(false, "the boot device has a file system", 0);
    return false;
  }
  Report(true, "the boot device has a file system", 0);
  gApp.BootController = ControllerOf(Loaded->DeviceHandle);
  gApp.Disk = FindNamespaceBlockIo();
  if (gApp.Disk == nullptr) {
    Report(false, "the NVMe namespace has a Block I/O with a namespace device path", 0);
    return false;
  }
  const EFI_BLOCK_IO_MEDIA *M = gApp.Disk->Media;
  Report(M->BlockSize == kBlockSize && M->LastBlock == kDiskLastBlock && M->IoAlign == 4 && !M->ReadOnly &&
             M->MediaPresent && !M->RemovableMedia && gApp.Disk->Revision == EFI_BLOCK_IO_PROTOCOL_REVISION3,
         "the namespace's Block I/O media: 512-byte blocks, last block, IoAlign 4, writable, revision 2.31",
         M->LastBlock);
  if (EFI_ERROR(gApp.Bs->LocateProtocol(&gVorQemuLegacyStubGuid, nullptr, (VOID **)&gApp.Legacy)) ||
      EFI_ERROR(gApp.Bs->LocateProtocol(&gEfiMpServiceProtocolGuid, nullptr, (VOID **)&gApp.Mp))) {
    Report(false, "the legacy stub and MP Services are there", 0);
    return false;
  }
  UINTN Enabled = 0;
  gApp.Mp->GetNumberOfProcessors(gApp.Mp, &gApp.Processors, &Enabled);
  Report(gApp.Processors == kExpectedProcessors && Enabled == kExpectedProcessors, "four processors, all enabled",
         gApp.Processors);
  if (EFI_ERROR(
          gApp.Bs->AllocatePool(EfiBootServicesData, VOR_DXE_BOOT_HOST_FILE_BYTES + 4096, (VOID **)&gApp.FileBuffer)) ||
      EFI_ERROR(
          gApp.Bs->AllocatePool(EfiBootServicesData, VOR_DXE_BOOT_HOST_FILE_BYTES + 4096, (VOID **)&gApp.ReadBuffer)) ||
      EFI_ERROR(gApp.Bs->AllocatePool(EfiBootServicesData, 64 * kBlockSize, (VOID **)&gApp.BlockBuffer))) {
    Report(false, "buffers", 0);
    return false;
  }
  return true;
}

// ---- the interleaved rounds -------------------------------------------------------------------
VOID Round(UINT32 R) {
  const UINTN Cpu = R % gApp.Processors;
  const UINTN OtherCpu = (R + 1) % gApp.Processors;
  const UINT64 Base = VOR_DXE_BOOT_SCRATCH_LBA + R * VOR_DXE_BOOT_ROUND_STRIDE;
  const UINT64 SmmLba = Base + VOR_DXE_BOOT_SMM_OFFSET;
  const UINT64 DxeLba = Base + VOR_DXE_BOOT_DXE_OFFSET;
  const UINT32 N = VOR_DXE_BOOT_ROUND_BLOCKS;
  CHAR16 Name[16];
  RoundFileName(Name, R);
  KitPrint("VorQemuDxeBoot: round %u, SMIs from processors %u and %u\n", R, (UINT32)Cpu, (UINT32)OtherCpu);

  FillFile(gApp.FileBuffer, R, VOR_DXE_BOOT_FILE_BYTES);
  EFI_STATUS Status = WriteFile(Name, gApp.FileBuffer, VOR_DXE_BOOT_FILE_BYTES);
  Report(!EFI_ERROR(Status), "file written and flushed through FAT and NvmeDxe", Status);

  FillBlocks(Area(kSmmDataOffset), VOR_DXE_BOOT_SMM_SEED(R), SmmLba, N);
  UINT8 Int13 = SmmTransfer(Cpu, LEGACY_NVME_SUBFUNCTION_WRITE, SmmLba, (UINT16)N, gApp.Legacy->Area + kSmmDataOffset);
  Report(Int13 == INT13_STATUS_SUCCESS, "SMM writes blocks through INT13 (NvmeReadWriteBlocks)", Int13);

  FillBlocks(gApp.BlockBuffer, VOR_DXE_BOOT_DXE_SEED(R), DxeLba, N);
  Status = ((EFI_BLOCK_READ_WRITE)gApp.Disk->WriteBlocks)(gApp.Disk, gApp.Disk->Media->MediaId, DxeLba, N * kBlockSize,
                                                          gApp.BlockBuffer);
  Report(!EFI_ERROR(Status), "DXE writes blocks through NvmeDxe's Block I/O", Status);

  KitFill(Area(kSmmReadOffset), 0, N * kBlockSize);
  Int13 = SmmTransfer(OtherCpu, LEGACY_NVME_SUBFUNCTION_READ, DxeLba, (UINT16)N, gApp.Legacy->Area + kSmmReadOffset);
  Report(Int13 == INT13_STATUS_SUCCESS && BlocksHold(Area(kSmmReadOffset), VOR_DXE_BOOT_DXE_SEED(R), DxeLba, N),
         "SMM reads back what DXE wrote", Int13);

  KitFill(gApp.BlockBuffer, 0, N * kBlockSize);
  Status = ((EFI_BLOCK_READ_WRITE)gApp.Disk->ReadBlocks)(gApp.Disk, gApp.Disk->Media->MediaId, SmmLba, N * kBlockSize,
                                                         gApp.BlockBuffer);
  Report(!EFI_ERROR(Status) && BlocksHold(gApp.BlockBuffer, VOR_DXE_BOOT_SMM_SEED(R), SmmLba, N),
         "DXE reads back what SMM wrote", Status);

  UINTN Bytes = VOR_DXE_BOOT_FILE_BYTES + 4096;
  KitFill(gApp.ReadBuffer, 0, Bytes);
  Status = ReadFile(Name, gApp.ReadBuffer, &Bytes);
  Report(!EFI_ERROR(Status) && Bytes == VOR_DXE_BOOT_FILE_BYTES &&
             FileHolds(gApp.ReadBuffer, R, VOR_DXE_BOOT_FILE_BYTES),
         "file reads back whole after the SMM traffic", Bytes);
}

// ---- the controller disconnected and connected again -----------------------------------------
// The controller as NvmeSmm's records describe it: enabled and ready on the
// admin queues NvmeDxe gave it (a second bring-up from scratch would take
// new pages from NvmeDxe's arena), and what its admin completion queue
// holds (a bring-up on the same pages rewrites it).
constexpr UINTN kAdminSnapshotBytes = 64 * 16;  // the admin queue's first 64 completions
struct ControllerState {
  UINT32 Cc;
  UINT32 Csts;
  UINT64 Asq;
  UINT64 Acq;
  UINT8 AdminCompletions[kAdminSnapshotBytes];
};
VOID ReadState(EFI_PCI_IO_PROTOCOL *PciIo, ControllerState *S) {
  UINT32 Raw[4] = {0, 0, 0, 0};
  PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 0, NVME_REG_CC, 1, &S->Cc);
  PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 0, NVME_REG_CSTS, 1, &S->Csts);
  PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 0, NVME_REG_ASQ_LO, 4, Raw);
  S->Asq = Raw[0] | ((UINT64)Raw[1] << 32);
  S->Acq = Raw[2] | ((UINT64)Raw[3] << 32);
  KitCopy(S->AdminCompletions, (const VOID *)(UINTN)S->Acq, kAdminSnapshotBytes);
}
bool OnTheSameAdminQueues(const ControllerState &Now, const ControllerState &Before) {
  return (Now.Cc & NVME_CC_EN) != 0 && (Now.Csts & NVME_CSTS_RDY) != 0 && (Now.Csts & NVME_CSTS_CFS) == 0 &&
         Now.Cc == Before.Cc && Now.Asq == Before.Asq && Now.Acq == Before.Acq;
}
bool AdminQueueUntouched(const ControllerState &Now, const ControllerState &Before) {
  return KitCompare(Now.AdminCompletions, Before.AdminCompletions, kAdminSnapshotBytes) == 0;
}

struct NvmeController {
  EFI_HANDLE Handle;
  EFI_PCI_IO_PROTOCOL *PciIo;
};
bool FindController(NvmeController *C) {
  EFI_HANDLE Namespace = nullptr;
  FindNamespaceBlockIo(&Namespace);
  C->Handle = Namespace != nullptr ? ControllerOf(Namespace) : nullptr;
  C->PciIo = nullptr;
  return C->Handle != nullptr &&
         !EFI_ERROR(gApp.Bs->HandleProtocol(C->Handle, &gEfiPciIoProtocolGuid, (VOID **)&C->PciIo));
}

// NvmeDxe let go of the controller: its namespace handle went, and the
// partitions and file system on it with it.
VOID Disconnect(const NvmeController &C) {
  KitPrint("VorQemuDxeBoot: disconnecting the controller\n");
  const EFI_STATUS Status = ((EFI_DISCONNECT_CONTROLLER)gApp.Bs->DisconnectController)(C.Handle, nullptr, nullptr);
  Report(!EFI_ERROR(Status), "DisconnectController on the NVMe controller", Status);
  gApp.Disk = nullptr;
  const UINTN Left = CountNamespaceHandles();
  Report(Left == 0 && FindNamespaceBlockIo() == nullptr && FindNamespaceFileSystem() == nullptr,
         "no namespace handle, Block I/O or file system is left", Left);
}

// NvmeDxe started again, and the drivers above it on its new child.
VOID Connect(const NvmeController &C) {
  KitPrint("VorQemuDxeBoot: connecting the controller\n");
  const EFI_STATUS Status = ((EFI_CONNECT_CONTROLLER)gApp.Bs->ConnectController)(C.Handle, nullptr, nullptr, TRUE);
  Report(!EFI_ERROR(Status), "ConnectController on the NVMe controller, recursive", Status);
  EFI_HANDLE Namespace = nullptr, Second = nullptr;
  gApp.Disk = FindNamespaceBlockIo(&Namespace);
  FindNamespaceBlockIo(&Second, VOR_DXE_BOOT_SECOND_NSID);
  Report(gApp.Disk != nullptr && Second != nullptr && CountNamespaceHandles() == 2 &&
             ControllerOf(Namespace) == C.Handle && ControllerOf(Second) == C.Handle,
         "both namespaces' Block I/O are back on children of the same controller", CountNamespaceHandles());
}

bool DiskHolds(UINT64 Lba, UINT32 Seed) {
  const UINT32 N = VOR_DXE_BOOT_ROUND_BLOCKS;
  KitFill(gApp.BlockBuffer, 0, N * kBlockSize);
  return gApp.Disk != nullptr &&
         !EFI_ERROR(((EFI_BLOCK_READ_WRITE)gApp.Disk->ReadBlocks)(gApp.Disk, gApp.Disk->Media->MediaId, Lba,
                                                                  N * kBlockSize, gApp.BlockBuffer)) &&
         BlocksHold(gApp.BlockBuffer, Seed, Lba, N);
}
bool SmmReadHolds(UINTN Cpu, UINT64 Lba, UINT32 Seed) {
  const UINT32 N = VOR_DXE_BOOT_ROUND_BLOCKS;
  KitFill(Area(kSmmReadOffset), 0, N * kBlockSize);
  return SmmTransfer(Cpu % gApp.Processors, LEGACY_NVME_SUBFUNCTION_READ, Lba, (UINT16)N,
                     gApp.Legacy->Area + kSmmReadOffset) == INT13_STATUS_SUCCESS &&
         BlocksHold(Area(kSmmReadOffset), Seed, Lba, N);
}

const CHAR16 kAfterName[] = {'\\', 'O', 'U', 'T', '\\', 'A', 'F', 'T', 'E', 'R', '.', 'B', 'I', 'N', 0};
bool FileReadsBack(const CHAR16 *Name, UINT32 Seed, UINT32 Expected) {
  UINTN Bytes = Expected + 4096;
  KitFill(gApp.ReadBuffer, 0, Bytes);
  return !EFI_ERROR(ReadFile(Name, gApp.ReadBuffer, &Bytes)) && Bytes == Expected &&
         FileHolds(gApp.ReadBuffer, Seed, Expected);
}

// The firmware's drivers found the file system on the new child.
bool MountAgain() {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = FindNamespaceFileSystem();
  const bool Mounted = Fs != nullptr && !EFI_ERROR(Fs->OpenVolume(Fs, &gApp.Root));
  Report(Mounted, "the file system mounts again", 0);
  if (Mounted) {
    const CHAR16 HostName[] = {'\\', 'H', 'O', 'S', 'T', '.', 'B', 'I', 'N', 0};
    Report(FileReadsBack(HostName, VOR_DXE_BOOT_HOST_SEED, VOR_DXE_BOOT_HOST_FILE_BYTES),
           "the host's file reads back whole after the reconnect", 0);
  }
  return Mounted;
}

// Disconnects NvmeDxe from the controller, has NvmeSmm write and read
// blocks through INT13 meanwhile, connects it again, and checks that Block
// I/O, NvmeSmm and the file system carry on where they were, on queues no
// one rebuilt.
VOID ReconnectUntouched(const NvmeController &C) {
  const UINT64 SmmLba = VOR_DXE_BOOT_RECONNECT_LBA + VOR_DXE_BOOT_SMM_OFFSET;
  const UINT64 DxeLba = VOR_DXE_BOOT_RECONNECT_LBA + VOR_DXE_BOOT_DXE_OFFSET;
  const UINT32 N = VOR_DXE_BOOT_ROUND_BLOCKS;
  ControllerState Before, Now;
  ReadState(C.PciIo, &Before);

  Disconnect(C);
  ReadState(C.PciIo, &Now);
  Report(OnTheSameAdminQueues(Now, Before), "the controller stays enabled on its queues for NvmeSmm", Now.Csts);
  FillBlocks(Area(kSmmDataOffset), VOR_DXE_BOOT_RECONNECT_SMM_SEED, SmmLba, N);
  const UINT8 Int13 = SmmTransfer(1 % gApp.Processors, LEGACY_NVME_SUBFUNCTION_WRITE, SmmLba, (UINT16)N,
                                  gApp.Legacy->Area + kSmmDataOffset);
  Report(Int13 == INT13_STATUS_SUCCESS && SmmReadHolds(0, SmmLba, VOR_DXE_BOOT_RECONNECT_SMM_SEED),
         "NvmeSmm writes and reads blocks through INT13 while NvmeDxe is disconnected", Int13);

  Connect(C);
  ReadState(C.PciIo, &Now);
  Report(OnTheSameAdminQueues(Now, Before) && AdminQueueUntouched(Now, Before),
         "the controller was taken back without a reset or a bring-up", Now.Asq);
  Report(DiskHolds(SmmLba, VOR_DXE_BOOT_RECONNECT_SMM_SEED), "Block I/O reads what NvmeSmm wrote while disconnected",
         0);
  FillBlocks(gApp.BlockBuffer, VOR_DXE_BOOT_RECONNECT_DXE_SEED, DxeLba, N);
  const EFI_STATUS Status =
      gApp.Disk == nullptr ? EFI_NOT_FOUND
                           : ((EFI_BLOCK_READ_WRITE)gApp.Disk->WriteBlocks)(gApp.Disk, gApp.Disk->Media->MediaId,
                                                                            DxeLba, N * kBlockSize, gApp.BlockBuffer);
  Report(!EFI_ERROR(Status) && SmmReadHolds(2, DxeLba, VOR_DXE_BOOT_RECONNECT_DXE_SEED),
         "Block I/O writes after the reconnect and NvmeSmm reads them on the same queues", Status);

  if (MountAgain()) {
    FillFile(gApp.FileBuffer, VOR_DXE_BOOT_RECONNECT_FILE_SEED, VOR_DXE_BOOT_FILE_BYTES);
    const EFI_STATUS Written = WriteFile(kAfterName, gApp.FileBuffer, VOR_DXE_BOOT_FILE_BYTES);
    Report(!EFI_ERROR(Written) && FileReadsBack(kAfterName, VOR_DXE_BOOT_RECONNECT_FILE_SEED, VOR_DXE_BOOT_FILE_BYTES),
           "a file written after the reconnect reads back whole", Written);
    gApp.Root->Close(gApp.Root);
    gApp.Root = nullptr;
  }
}

// The same, but while NvmeDxe is disconnected the controller is reset, as
// another driver taking it over would: NvmeDxe must find its queues gone
// and put the controller back onto the pages NvmeSmm's records name, or
// neither side gets a command through afterwards.
VOID ReconnectAfterReset(const NvmeController &C) {
  const UINT64 SmmLba = VOR_DXE_BOOT_RECONNECT_LBA + VOR_DXE_BOOT_SMM_OFFSET;
  const UINT64 DxeLba = VOR_DXE_BOOT_RECONNECT_LBA + VOR_DXE_BOOT_DXE_OFFSET;
  ControllerState Before, Now;
  ReadState(C.PciIo, &Before);

  Disconnect(C);
  UINT32 Disabled = 0;
  C.PciIo->Mem.Write(C.PciIo, EfiPciIoWidthUint32, 0, NVME_REG_CC, 1, &Disabled);
  UINT32 Csts = NVME_CSTS_RDY;
  for (UINTN Ms = 0; Ms < 10000 && (Csts & NVME_CSTS_RDY) != 0; Ms++) {
    gApp.Bs->Stall(1000);
    C.PciIo->Mem.Read(C.PciIo, EfiPciIoWidthUint32, 0, NVME_REG_CSTS, 1, &Csts);
  }
  Report((Csts & NVME_CSTS_RDY) == 0, "the controller is reset behind NvmeDxe's back", Csts);

  Connect(C);
  ReadState(C.PciIo, &Now);
  Report(OnTheSameAdminQueues(Now, Before) && !AdminQueueUntouched(Now, Before),
         "NvmeDxe brought the controller up again on the same admin queues", Now.Csts);
  Report(DiskHolds(SmmLba, VOR_DXE_BOOT_RECONNECT_SMM_SEED) && DiskHolds(DxeLba, VOR_DXE_BOOT_RECONNECT_DXE_SEED),
         "Block I/O reads the blocks both sides wrote before the reset", 0);
  Report(SmmReadHolds(3, DxeLba, VOR_DXE_BOOT_RECONNECT_DXE_SEED) &&
             SmmReadHolds(0, SmmLba, VOR_DXE_BOOT_RECONNECT_SMM_SEED),
         "NvmeSmm reads them through INT13 on the queues rebuilt where its records say", 0);
  if (MountAgain()) {
    Report(FileReadsBack(kAfterName, VOR_DXE_BOOT_RECONNECT_FILE_SEED, VOR_DXE_BOOT_FILE_BYTES),
           "the file written after the first reconnect reads back whole", 0);
    gApp.Root->Close(gApp.Root);
    gApp.Root = nullptr;
  }
}

// ---- NvmeDxe as a bus driver ------------------------------------------------------------------
// Who holds the controller's PCI I/O, as the firmware's handle database
// records it: NvmeDxe's binding by driver, each of its children by child
// controller.
struct Holders {
  EFI_HANDLE Driver;  // the agent holding it by driver (NvmeDxe), or nullptr
  UINTN Children;     // opens by child controller of that agent
};
Holders HoldersOf(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  Holders H = {nullptr, 0};
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(((EFI_OPEN_PROTOCOL_INFORMATION)gApp.Bs->OpenProtocolInformation)(Controller, &gEfiPciIoProtocolGuid,
                                                                                  &Entries, &Count))) {
    return H;
  }
  for (UINTN I = 0; I < Count; I++) {
    if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
        (Agent == nullptr || Entries[I].AgentHandle == Agent)) {
      H.Driver = Entries[I].AgentHandle;
    }
    if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 && Entries[I].AgentHandle == Agent) {
      H.Children++;
    }
  }
  gApp.Bs->FreePool(Entries);
  return H;
}

EFI_HANDLE NamespaceChild(UINT32 Nsid) {
  EFI_HANDLE Handle = nullptr;
  FindNamespaceBlockIo(&Handle, Nsid);
  return Handle;
}

// The second namespace's child reads what the host wrote there.
bool SecondNamespaceReads() {
  EFI_HANDLE Handle = nullptr;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = FindNamespaceBlockIo(&Handle, VOR_DXE_BOOT_SECOND_NSID);
  const UINT32 N = VOR_DXE_BOOT_ROUND_BLOCKS;
  KitFill(gApp.BlockBuffer, 0, N * kBlockSize);
  return BlockIo != nullptr && BlockIo->Media->LastBlock == VOR_DXE_BOOT_SECOND_LAST_BLOCK &&
         !EFI_ERROR(((EFI_BLOCK_READ_WRITE)BlockIo->ReadBlocks)(
             BlockIo, BlockIo->Media->MediaId, VOR_DXE_BOOT_SECOND_PATTERN_LBA, N * kBlockSize, gApp.BlockBuffer)) &&
         BlocksHold(gApp.BlockBuffer, VOR_DXE_BOOT_SECOND_SEED, VOR_DXE_BOOT_SECOND_PATTERN_LBA, N);
}

// Remaining device paths: an end node alone, and an NVMe namespace node
// followed by one.
#pragma pack(push, 1)
struct NamespacePath {
  NVME_NAMESPACE_DEVICE_PATH Node;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
const EFI_DEVICE_PATH_PROTOCOL kEndPath = {EFI_DEVICE_PATH_TYPE_END, EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE, {4, 0}};
NamespacePath NamespaceNode(UINT32 Nsid, UINT8 Length = sizeof(NVME_NAMESPACE_DEVICE_PATH)) {
  NamespacePath P;
  KitFill(&P, 0, sizeof P);
  P.Node.Header.Type = EFI_DEVICE_PATH_TYPE_MESSAGING;
  P.Node.Header.SubType = EFI_DEVICE_PATH_SUBTYPE_NVME_NAMESPACE;
  P.Node.Header.Length[0] = Length;
  P.Node.NamespaceId = Nsid;
  P.End = kEndPath;
  return P;
}

EFI_STATUS ConnectWith(const NvmeController &C, const VOID *Remaining, BOOLEAN Recursive) {
  return ((EFI_CONNECT_CONTROLLER)gApp.Bs->ConnectController)(C.Handle, nullptr, (VOID *)Remaining, Recursive);
}
EFI_STATUS DisconnectChild(const NvmeController &C, EFI_HANDLE Agent, EFI_HANDLE Child) {
  return ((EFI_DISCONNECT_CONTROLLER)gApp.Bs->DisconnectController)(C.Handle, Agent, Child);
}

// A child stopped on its own goes alone, and a later connect creates it
// again: the controller stays NvmeDxe's all along.
VOID ChildStoppedAlone(const NvmeController &C, EFI_HANDLE Agent, EFI_DRIVER_BINDING_PROTOCOL *Binding) {
  const EFI_HANDLE Boot = NamespaceChild(VOR_DXE_BOOT_NSID);
  EFI_STATUS Status = DisconnectChild(C, Agent, NamespaceChild(VOR_DXE_BOOT_SECOND_NSID));
  Holders H = HoldersOf(C.Handle, Agent);
  Report(!EFI_ERROR(Status) && NamespaceChild(VOR_DXE_BOOT_SECOND_NSID) == nullptr &&
             NamespaceChild(VOR_DXE_BOOT_NSID) == Boot && H.Driver == Agent && H.Children == 1,
         "DisconnectController of one child stops that child only", Status);
  Status = ConnectWith(C, nullptr, FALSE);
  H = HoldersOf(C.Handle, Agent);
  Report(!EFI_ERROR(Status) && SecondNamespaceReads() && NamespaceChild(VOR_DXE_BOOT_NSID) == Boot && H.Children == 2,
         "ConnectController creates the stopped child again, beside the one that stayed", Status);
  Status = Binding->Supported(Binding, C.Handle, nullptr);
  Report(Status == EFI_ALREADY_STARTED, "with every child there, Supported answers EFI_ALREADY_STARTED", Status);
}

// An end node starts the controller with no child; a namespace node
// creates that namespace's child only; nodes that name nothing of ours are
// not supported.
VOID StartedByRemainingPath(const NvmeController &C, EFI_HANDLE Agent, EFI_DRIVER_BINDING_PROTOCOL *Binding) {
  EFI_STATUS Status = ((EFI_DISCONNECT_CONTROLLER)gApp.Bs->DisconnectController)(C.Handle, nullptr, nullptr);
  Report(!EFI_ERROR(Status) && HoldersOf(C.Handle, Agent).Driver == nullptr && CountNamespaceHandles() == 0,
         "DisconnectController lets go of the controller and every child", Status);
  Status = ConnectWith(C, &kEndPath, FALSE);
  Holders H = HoldersOf(C.Handle, Agent);
  Report(!EFI_ERROR(Status) && H.Driver == Agent && H.Children == 0 && CountNamespaceHandles() == 0,
         "an end-node RemainingDevicePath starts the controller and creates no child", CountNamespaceHandles());
  const NamespacePath Second = NamespaceNode(VOR_DXE_BOOT_SECOND_NSID);
  Status = ConnectWith(C, &Second, FALSE);
  H = HoldersOf(C.Handle, Agent);
  Report(!EFI_ERROR(Status) && SecondNamespaceReads() && NamespaceChild(VOR_DXE_BOOT_NSID) == nullptr &&
             H.Children == 1 && CountNamespaceHandles() == 1,
         "a namespace node creates that namespace's child only", CountNamespaceHandles());

  struct Refusal {
    const CHAR8 *Name;
    NamespacePath Path;
  };
  NamespacePath Usb = NamespaceNode(1, 6);
  Usb.Node.Header.SubType = 0x05;  // a USB node: another bus's child
  const Refusal Refusals[] = {
      {"a node of another bus", Usb},
      {"a namespace node of the wrong length", NamespaceNode(1, 12)},
      {"NSID 0", NamespaceNode(0)},
      {"the broadcast NSID", NamespaceNode(0xFFFFFFFFU)},
      {"an NSID the controller does not have", NamespaceNode(7)},
  };
  bool AllRefused = true;
  for (const Refusal &R : Refusals) {
    Status = Binding->Supported(Binding, C.Handle, (EFI_DEVICE_PATH_PROTOCOL *)&R.Path);
    if (Status != EFI_UNSUPPORTED) {
      KitPrint("VorQemuDxeBoot: Supported answers %r for %a\n", Status, R.Name);
      AllRefused = false;
    }
  }
  Report(AllRefused, "Supported refuses remaining paths that name no child of NvmeDxe", 0);

  Status = ConnectWith(C, nullptr, TRUE);
  Report(!EFI_ERROR(Status) && NamespaceChild(VOR_DXE_BOOT_NSID) != nullptr && SecondNamespaceReads() &&
             HoldersOf(C.Handle, Agent).Children == 2,
         "a connect without a remaining path creates the child left out", Status);
  if (MountAgain()) {
    gApp.Root->Close(gApp.Root);
    gApp.Root = nullptr;
  }
}

// A handle with the second namespace's device path already exists: the
// child's protocols cannot be installed (a device path is unique), and the
// start fails whole, leaving no child, no open protocol and no binding.
VOID ChildThatCannotBeInstalled(const NvmeController &C, EFI_HANDLE Agent, EFI_DRIVER_BINDING_PROTOCOL *Binding) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  UINTN Size = 0;
  gApp.Bs->HandleProtocol(NamespaceChild(VOR_DXE_BOOT_SECOND_NSID), &gEfiDevicePathProtocolGuid, (VOID **)&Path);
  VOID *Copy = nullptr;
  if (Path == nullptr || LastNode(Path, &Size) == nullptr ||
      EFI_ERROR(gApp.Bs->AllocatePool(EfiBootServicesData, Size + sizeof(EFI_DEVICE_PATH_PROTOCOL), &Copy))) {
    Report(false, "the second namespace's device path copied", 0);
    return;
  }
  KitCopy(Copy, Path, Size + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  EFI_STATUS Status = ((EFI_DISCONNECT_CONTROLLER)gApp.Bs->DisconnectController)(C.Handle, nullptr, nullptr);
  EFI_HANDLE Decoy = nullptr;
  const EFI_STATUS Installed = ((EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)gApp.Bs->InstallMultipleProtocolInterfaces)(
      &Decoy, &gEfiDevicePathProtocolGuid, Copy, nullptr);
  Report(!EFI_ERROR(Status) && !EFI_ERROR(Installed), "another handle takes the second namespace's device path",
         Installed);

  Status = Binding->Start(Binding, C.Handle, nullptr);
  const Holders H = HoldersOf(C.Handle, Agent);
  Report(EFI_ERROR(Status) && H.Driver == nullptr && H.Children == 0 && NamespaceChild(VOR_DXE_BOOT_NSID) == nullptr,
         "Start fails when a child cannot be installed and leaves nothing of itself", Status);

  ((EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)gApp.Bs->UninstallMultipleProtocolInterfaces)(
      Decoy, &gEfiDevicePathProtocolGuid, Copy, nullptr);
  gApp.Bs->FreePool(Copy);
  Status = ConnectWith(C, nullptr, TRUE);
  Report(!EFI_ERROR(Status) && NamespaceChild(VOR_DXE_BOOT_NSID) != nullptr && SecondNamespaceReads() &&
             HoldersOf(C.Handle, Agent).Children == 2,
         "with the path free again, ConnectController creates both children", Status);
  if (MountAgain()) {
    gApp.Root->Close(gApp.Root);
    gApp.Root = nullptr;
  }
}

VOID AsBusDriver(const NvmeController &C) {
  const EFI_HANDLE Agent = HoldersOf(C.Handle, nullptr).Driver;
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  if (Agent == nullptr ||
      EFI_ERROR(gApp.Bs->HandleProtocol(Agent, &gEfiDriverBindingProtocolGuid, (VOID **)&Binding))) {
    Report(false, "NvmeDxe's driver binding holds the controller", 0);
    return;
  }
  ChildStoppedAlone(C, Agent, Binding);
  StartedByRemainingPath(C, Agent, Binding);
  ChildThatCannotBeInstalled(C, Agent, Binding);
}

// ---- what NvmeDxe offers beside Block I/O ------------------------------------------------------
struct PassThruCall {
  EFI_STATUS Status;
  EFI_NVM_EXPRESS_COMPLETION Completion;
};
// One command through the controller's Pass Thru, Dwords[0] being CDW10.
PassThruCall SendPassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *P, UINT8 Queue, UINT32 Nsid, UINT8 Opcode,
                          const UINT32 (&Dwords)[3], VOID *Data, UINT32 Length) {
  EFI_NVM_EXPRESS_COMMAND Command;
  KitFill(&Command, 0, sizeof Command);
  Command.Cdw0 = Opcode;
  Command.Flags = EFI_NVME_CDW10_VALID | EFI_NVME_CDW11_VALID | EFI_NVME_CDW12_VALID;
  Command.Cdw10 = Dwords[0], Command.Cdw11 = Dwords[1], Command.Cdw12 = Dwords[2];
  PassThruCall Call;
  KitFill(&Call.Completion, 0, sizeof Call.Completion);
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
  KitFill(&Packet, 0, sizeof Packet);
  Packet.CommandTimeout = 5ULL * 10000000;  // 5 s in 100 ns units
  Packet.TransferBuffer = Data;
  Packet.TransferLength = Length;
  Packet.QueueType = Queue;
  Packet.NvmeCmd = &Command;
  Packet.NvmeCompletion = &Call.Completion;
  Call.Status = P->PassThru(P, Nsid, &Packet, nullptr);
  return Call;
}

UINT64 Le(const UINT8 *P, UINT32 Bytes) {
  UINT64 V = 0;
  for (UINT32 I = Bytes; I-- != 0;) {
    V = (V << 8) | P[I];
  }
  return V;
}
// An Identify field as QEMU's device was told to fill it: the text, then spaces.
bool FieldHolds(const CHAR8 *Field, UINTN Size, const CHAR8 *Text) {
  UINTN I = 0;
  for (; Text[I] != '\0'; I++) {
    if (I == Size || Field[I] != Text[I]) {
      return false;
    }
  }
  for (; I < Size; I++) {
    if (Field[I] != ' ') {
      return false;
    }
  }
  return true;
}
bool SameText(const CHAR16 *A, const CHAR8 *B) {
  if (A == nullptr) {
    return false;
  }
  UINTN I = 0;
  for (; B[I] != '\0'; I++) {
    if (A[I] != (CHAR16)B[I]) {
      return false;
    }
  }
  return A[I] == 0;
}

// The SMART / health log of the whole controller, and its count of host
// read commands (bytes 64..79, of which the low eight are enough here).
bool HealthLog(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *P, UINT8 *Log, UINT64 *HostReads) {
  const UINT32 Dwords[3] = {0x02 | ((512 / 4 - 1) << 16), 0, 0};
  KitFill(Log, 0, 512);
  const PassThruCall Call =
      SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0xFFFFFFFF, NVME_ADMIN_GET_LOG_PAGE, Dwords, Log, 512);
  *HostReads = Le(Log + 64, 8);
  return !EFI_ERROR(Call.Status);
}

// The controller's Pass Thru: one handle has it, the controller's.
EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThruOf(const NvmeController &C) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *P = nullptr;
  if (!EFI_ERROR(
          gApp.Bs->LocateHandleBuffer(ByProtocol, &gEfiNvmExpressPassThruProtocolGuid, nullptr, &Count, &Handles))) {
    // On controllers' handles (which carry PCI I/O), never on a namespace's.
    bool OnController = false, OnlyControllers = true;
    for (UINTN I = 0; I < Count; I++) {
      VOID *PciIo = nullptr;
      OnController = OnController || Handles[I] == C.Handle;
      OnlyControllers =
          OnlyControllers && !EFI_ERROR(gApp.Bs->HandleProtocol(Handles[I], &gEfiPciIoProtocolGuid, &PciIo));
    }
    if (OnController && OnlyControllers) {
      gApp.Bs->HandleProtocol(C.Handle, &gEfiNvmExpressPassThruProtocolGuid, (VOID **)&P);
    }
    gApp.Bs->FreePool(Handles);
  }
  return P;
}

// Identify, the health log and Get Features through Pass Thru, against
// what QEMU's device was configured with and reports elsewhere (PCI
// configuration space, the registers, Block I/O).
VOID PassThruAdmin(const NvmeController &C, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *P, UINT8 *Controller,
                   UINT8 *Namespace) {
  UINT32 Version = 0;
  C.PciIo->Mem.Read(C.PciIo, EfiPciIoWidthUint32, 0, NVME_REG_VS, 1, &Version);
  Report(P->Mode->Attributes ==
                 (EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM) &&
             P->Mode->IoAlign == 4 && P->Mode->NvmeVersion == Version,
         "Pass Thru's mode: namespaces addressed directly, the NVM command set, IoAlign 4, the VS register", Version);

  const UINT32 IdentifyController[3] = {0x01, 0, 0};
  PassThruCall Call =
      SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0, NVME_ADMIN_IDENTIFY, IdentifyController, Controller, 4096);
  const NVME_IDENTIFY_CONTROLLER_DATA *Id = (const NVME_IDENTIFY_CONTROLLER_DATA *)Controller;
  UINT16 Pci[2] = {0, 0};
  C.PciIo->Pci.Read(C.PciIo, EfiPciIoWidthUint16, 0x00, 1, &Pci[0]);  // vendor
  C.PciIo->Pci.Read(C.PciIo, EfiPciIoWidthUint16, 0x2C, 1, &Pci[1]);  // subsystem vendor
  Report(!EFI_ERROR(Call.Status) && Le(Controller, 2) == Pci[0] && Le(Controller + 2, 2) == Pci[1] &&
             FieldHolds(Id->Sn, sizeof Id->Sn, VOR_DXE_BOOT_SERIAL) &&
             FieldHolds(Id->Mn, sizeof Id->Mn, VOR_DXE_BOOT_MODEL) && (Call.Completion.DW2 >> 16) == 0,
         "Identify Controller through Pass Thru: PCI vendor IDs, QEMU's model number and the serial given",
         Call.Status);
  Report((Id->Oacs & NVME_IDCTRL_OACS_SECURITY) == 0, "QEMU's device reports no security commands (OACS bit 0)",
         Id->Oacs);

  const UINT32 IdentifyNamespace[3] = {0x00, 0, 0};
  Call =
      SendPassThru(P, EFI_NVME_ADMIN_QUEUE, VOR_DXE_BOOT_NSID, NVME_ADMIN_IDENTIFY, IdentifyNamespace, Namespace, 4096);
  Report(!EFI_ERROR(Call.Status) && Le(Namespace, 8) == kDiskLastBlock + 1,
         "Identify Namespace through Pass Thru: NSZE is the Block I/O size", Le(Namespace, 8));

  // QEMU counts the read commands it completes: Block I/O reads between two
  // looks at the log show up one by one.
  UINT8 *Log = gApp.BlockBuffer;
  UINT64 Before = 0, After = 0;
  const bool First = HealthLog(P, Log, &Before);
  constexpr UINT32 kReads = 5;
  bool Read = true;
  for (UINT32 I = 0; I < kReads; I++) {
    Read = Read && !EFI_ERROR(((EFI_BLOCK_READ_WRITE)gApp.Disk->ReadBlocks)(gApp.Disk, gApp.Disk->Media->MediaId, I,
                                                                            kBlockSize, Log + 1024));
  }
  const bool Second = HealthLog(P, Log, &After);
  const UINT64 Kelvin = Le(Log + 1, 2);
  Report(First && Read && Second && After - Before == kReads && Kelvin > 273 && Kelvin < 373,
         "the SMART / health log through Pass Thru counts each Block I/O read, at a temperature", After - Before);

  // Two answers of the device that must agree: the temperature threshold in
  // force and the warning threshold Identify reports (WCTEMP, bytes 266..267);
  // the volatile write cache feature and the cache Identify reports.
  const UINT32 Threshold[3] = {0x04, 0, 0}, Cache[3] = {0x06, 0, 0}, Queues[3] = {0x07, 0, 0};
  const PassThruCall T = SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0, NVME_ADMIN_GET_FEATURES, Threshold, nullptr, 0);
  const PassThruCall W = SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0, NVME_ADMIN_GET_FEATURES, Cache, nullptr, 0);
  const PassThruCall Q = SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0, NVME_ADMIN_GET_FEATURES, Queues, nullptr, 0);
  Report(!EFI_ERROR(T.Status) && !EFI_ERROR(W.Status) && !EFI_ERROR(Q.Status) &&
             (T.Completion.DW0 & 0xFFFF) == Le(Controller + 266, 2) && (W.Completion.DW0 & 1) == (Id->Vwc & 1),
         "Get Features through Pass Thru: the temperature threshold is WCTEMP, the write cache as Identify says",
         T.Completion.DW0);

  const UINT32 NoSuchLog[3] = {0x7F | (127U << 16), 0, 0};
  Call = SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0, NVME_ADMIN_GET_LOG_PAGE, NoSuchLog, Log, 512);
  const UINT32 NoDwords[3] = {0, 0, 0};
  const PassThruCall Aer =
      SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0, NVME_ADMIN_ASYNC_EVENT_REQUEST, NoDwords, nullptr, 0);
  Report(Call.Status == EFI_DEVICE_ERROR && ((Call.Completion.DW3 >> 17) & 0x3FF) != 0 && Aer.Status == EFI_UNSUPPORTED,
         "a log page QEMU lacks comes back with its status; an Asynchronous Event Request is refused", Call.Status);
}

// NVM commands, the namespace walk and the device path services.
VOID PassThruNamespaces(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *P) {
  UINT8 *ThroughPassThru = gApp.BlockBuffer, *ThroughBlockIo = gApp.BlockBuffer + 8 * kBlockSize;
  const UINT32 Read[3] = {0, 0, 7};  // LBA 0, eight blocks
  const PassThruCall Call =
      SendPassThru(P, EFI_NVME_IO_QUEUE, VOR_DXE_BOOT_NSID, NVME_IO_READ, Read, ThroughPassThru, 8 * kBlockSize);
  const EFI_STATUS Status = ((EFI_BLOCK_READ_WRITE)gApp.Disk->ReadBlocks)(gApp.Disk, gApp.Disk->Media->MediaId, 0,
                                                                          8 * kBlockSize, ThroughBlockIo);
  Report(!EFI_ERROR(Call.Status) && !EFI_ERROR(Status) &&
             KitCompare(ThroughPassThru, ThroughBlockIo, 8 * kBlockSize) == 0 && ThroughPassThru[510] == 0x55 &&
             ThroughPassThru[511] == 0xAA && (Call.Completion.DW2 >> 16) == 1,
         "a Read through Pass Thru's I/O queue brings what Block I/O reads", Call.Status);

  UINT32 Walk[3] = {0, 0, 0}, Count = 0, Id = 0xFFFFFFFF;
  while (Count < 3 && !EFI_ERROR(P->GetNextNamespace(P, &Id))) {
    Walk[Count++] = Id;
  }
  Report(Count == 2 && Walk[0] == VOR_DXE_BOOT_NSID && Walk[1] == VOR_DXE_BOOT_SECOND_NSID,
         "GetNextNamespace walks both namespaces", Count);

  bool Paths = true;
  for (UINT32 Nsid = VOR_DXE_BOOT_NSID; Nsid <= VOR_DXE_BOOT_SECOND_NSID; Nsid++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr, *Built = nullptr;
    UINT32 Found = 0;
    const EFI_HANDLE Child = NamespaceChild(Nsid);
    const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
    if (Child == nullptr || EFI_ERROR(gApp.Bs->HandleProtocol(Child, &gEfiDevicePathProtocolGuid, (VOID **)&Path)) ||
        (Last = LastNode(Path)) == nullptr || EFI_ERROR(P->BuildDevicePath(P, Nsid, &Built))) {
      Paths = false;
      continue;
    }
    Paths = Paths && KitCompare(Built, Last, sizeof(NVME_NAMESPACE_DEVICE_PATH)) == 0 &&
            !EFI_ERROR(P->GetNamespace(P, (EFI_DEVICE_PATH_PROTOCOL *)Last, &Found)) && Found == Nsid;
    gApp.Bs->FreePool(Built);
  }
  Report(Paths, "BuildDevicePath makes each child's NVMe node, GetNamespace reads it back", 0);
}

// Disk Info on each namespace's child, against what Pass Thru brought, and no
// Storage Security on a device without security commands.
VOID NamespaceProtocols(const UINT8 *Controller, const UINT8 *Namespace) {
  bool DiskInfo = true, NoSecurity = true;
  UINT8 *Data = gApp.BlockBuffer;
  for (UINT32 Nsid = VOR_DXE_BOOT_NSID; Nsid <= VOR_DXE_BOOT_SECOND_NSID; Nsid++) {
    const EFI_HANDLE Child = NamespaceChild(Nsid);
    EFI_DISK_INFO_PROTOCOL *Info = nullptr;
    VOID *Security = nullptr;
    UINT32 InquirySize = 4096, IdentifySize = 4096;
    DiskInfo = DiskInfo && Child != nullptr &&
               !EFI_ERROR(gApp.Bs->HandleProtocol(Child, &gEfiDiskInfoProtocolGuid, (VOID **)&Info)) &&
               VorGuidEqual(Info->Interface, gEfiDiskInfoNvmeInterfaceGuid) &&
               !EFI_ERROR(Info->Inquiry(Info, Data, &InquirySize)) && InquirySize == 4096 &&
               KitCompare(Data, Controller, 4096) == 0 && !EFI_ERROR(Info->Identify(Info, Data, &IdentifySize)) &&
               IdentifySize == 4096 && (Nsid != VOR_DXE_BOOT_NSID || KitCompare(Data, Namespace, 4096) == 0);
    NoSecurity = NoSecurity && Child != nullptr &&
                 gApp.Bs->HandleProtocol(Child, &gEfiStorageSecurityCommandProtocolGuid, &Security) == EFI_UNSUPPORTED;
  }
  Report(DiskInfo, "Disk Info on each namespace: the NVMe interface, Identify Controller and Namespace data", 0);
  Report(NoSecurity, "no Storage Security Command on a controller without security commands", 0);
}

// The boot manager named each namespace's boot option after the
// controller, "UEFI <model> <serial> <NSID>": this firmware's boot manager
// reads Identify Controller through the controller's Pass Thru for an
// NVMe path (without Pass Thru the options are "UEFI Misc Device", with
// Pass Thru and no Disk Info they are still named). Read before legacy
// boot: from then on the SMM core takes no more communication, and the
// variable services go through it.
VOID BootOptionsNamed() {
  UINT16 Order[64];
  UINTN Size = sizeof Order;
  const CHAR16 OrderName[] = {'B', 'o', 'o', 't', 'O', 'r', 'd', 'e', 'r', 0};
  const EFI_STATUS Status = gApp.Rt->GetVariable(OrderName, &gEfiGlobalVariableGuid, nullptr, &Size, Order);
  bool Named[2] = {false, false};
  for (UINTN I = 0; !EFI_ERROR(Status) && I < Size / sizeof(UINT16); I++) {
    const CHAR16 Hex[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    const CHAR16 Name[] = {'B',
                           'o',
                           'o',
                           't',
                           Hex[(Order[I] >> 12) & 15],
                           Hex[(Order[I] >> 8) & 15],
                           Hex[(Order[I] >> 4) & 15],
                           Hex[Order[I] & 15],
                           0};
    UINT8 *Option = gApp.BlockBuffer;
    KitFill(Option, 0, 64 * kBlockSize);
    UINTN OptionSize = 64 * kBlockSize - sizeof(CHAR16);  // a description cut short still ends in a null
    if (EFI_ERROR(gApp.Rt->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &OptionSize, Option))) {
      continue;
    }
    const CHAR16 *Description = (const CHAR16 *)(Option + sizeof(EFI_LOAD_OPTION_HEAD));
    CHAR8 Ascii[80];
    UINTN N = 0;
    for (; N + 1 < sizeof Ascii && Description[N] != 0; N++) {
      Ascii[N] = Description[N] < 0x80 ? (CHAR8)Description[N] : '?';
    }
    Ascii[N] = '\0';
    KitPrint("VorQemuDxeBoot: boot option %04x \"%a\"\n", Order[I], Ascii);
    Named[0] = Named[0] || SameText(Description, VOR_DXE_BOOT_OPTION_PREFIX "1");
    Named[1] = Named[1] || SameText(Description, VOR_DXE_BOOT_OPTION_PREFIX "2");
  }
  Report(Named[0] && Named[1],
         "the boot manager named both namespaces' boot options \"" VOR_DXE_BOOT_OPTION_PREFIX "<NSID>\"", Status);
}

// Component Name 2, Component Name and Driver Supported EFI Version on
// NvmeDxe's image handle.
VOID DriverNames(const NvmeController &C, EFI_HANDLE Agent) {
  EFI_COMPONENT_NAME2_PROTOCOL *Name2 = nullptr;
  EFI_COMPONENT_NAME_PROTOCOL *Name = nullptr;
  EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL *Version = nullptr;
  const CHAR16 *Controller2 = nullptr, *Child2 = nullptr, *Controller = nullptr, *Driver = nullptr;
  const bool Found =
      !EFI_ERROR(gApp.Bs->HandleProtocol(Agent, &gEfiComponentName2ProtocolGuid, (VOID **)&Name2)) &&
      !EFI_ERROR(gApp.Bs->HandleProtocol(Agent, &gEfiComponentNameProtocolGuid, (VOID **)&Name)) &&
      !EFI_ERROR(gApp.Bs->HandleProtocol(Agent, &gEfiDriverSupportedEfiVersionProtocolGuid, (VOID **)&Version));
  const CHAR16 *Other = nullptr;
  Report(Found && !EFI_ERROR(Name2->GetControllerName(Name2, C.Handle, nullptr, "en", &Controller2)) &&
             !EFI_ERROR(
                 Name2->GetControllerName(Name2, C.Handle, NamespaceChild(VOR_DXE_BOOT_SECOND_NSID), "en", &Child2)) &&
             !EFI_ERROR(Name->GetControllerName(Name, C.Handle, nullptr, "eng", &Controller)) &&
             !EFI_ERROR(Name->GetDriverName(Name, "eng", &Driver)) &&
             SameText(Controller2, VOR_DXE_BOOT_MODEL " " VOR_DXE_BOOT_SERIAL) &&
             SameText(Child2, VOR_DXE_BOOT_MODEL " " VOR_DXE_BOOT_SERIAL " namespace 2") &&
             SameText(Controller, VOR_DXE_BOOT_MODEL " " VOR_DXE_BOOT_SERIAL) &&
             SameText(Driver, "NVMe DXE driver for NvmeSmm") &&
             Name2->GetControllerName(Name2, Agent, nullptr, "en", &Other) == EFI_UNSUPPORTED,
         "Component Name 2 and Component Name name the controller and its namespaces, and no other handle", 0);
  Report(Found && Version->Length == sizeof *Version && Version->FirmwareVersion == EFI_2_100_SYSTEM_TABLE_REVISION,
         "Driver Supported EFI Version: UEFI 2.10", Found ? Version->FirmwareVersion : 0);
}

// The UEFI memory type of the page holding Address (0xFFFFFFFF: not in the map).
struct MemoryDescriptorHead {
  UINT32 Type;
  UINT32 Pad;
  UINT64 PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
};
VOR_ASSERT_OFFSET(MemoryDescriptorHead, PhysicalStart, 8);
VOR_ASSERT_OFFSET(MemoryDescriptorHead, NumberOfPages, 24);
typedef EFI_STATUS(EFIAPI *GetMemoryMapFn)(UINTN *MapSize, VOID *Map, UINTN *MapKey, UINTN *DescriptorSize,
                                           UINT32 *DescriptorVersion);
UINT8 gMemoryMap[64 * 1024];
UINT32 MemoryTypeAt(UINT64 Address) {
  UINTN Size = sizeof gMemoryMap, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  if (EFI_ERROR(((GetMemoryMapFn)gApp.Bs->GetMemoryMap)(&Size, gMemoryMap, &Key, &DescriptorSize, &Version)) ||
      DescriptorSize < sizeof(MemoryDescriptorHead)) {
    return 0xFFFFFFFFU;
  }
  for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
    const MemoryDescriptorHead *Entry = (const MemoryDescriptorHead *)(gMemoryMap + Offset);
    if (Address >= Entry->PhysicalStart && Address - Entry->PhysicalStart < Entry->NumberOfPages * EFI_PAGE_SIZE) {
      return Entry->Type;
    }
  }
  return 0xFFFFFFFFU;
}

// The queues lie in the controller's common buffer from PCI I/O:
// runtime-services data below 4 GiB, which the OS preserves for NvmeSmm.
// (Without an IOMMU, as here, the addresses the controller is given are
// the host addresses.)
VOID QueuesInPreservedMemory(const NvmeController &C) {
  ControllerState S;
  ReadState(C.PciIo, &S);
  const UINT32 Sq = MemoryTypeAt(S.Asq), Cq = MemoryTypeAt(S.Acq);
  Report(Sq == EfiRuntimeServicesData && Cq == EfiRuntimeServicesData && S.Asq < (1ULL << 32) &&
             S.Acq < (1ULL << 32),
         "the admin queues lie in runtime-services data below 4 GiB", Sq);
}

VOID DriverProtocols() {
  BootOptionsNamed();
  NvmeController C;
  UINT8 *Identify = nullptr;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *P = nullptr;
  const EFI_HANDLE Agent = FindController(&C) ? HoldersOf(C.Handle, nullptr).Driver : nullptr;
  if (Agent == nullptr || (P = PassThruOf(C)) == nullptr ||
      EFI_ERROR(gApp.Bs->AllocatePool(EfiBootServicesData, 2 * 4096, (VOID **)&Identify))) {
    Report(false, "NVM Express Pass Thru on the controller's handle, and only there", 0);
    return;
  }
  Report(true, "NVM Express Pass Thru on the controller's handle, and only there", 0);
  QueuesInPreservedMemory(C);
  PassThruAdmin(C, P, Identify, Identify + 4096);
  PassThruNamespaces(P);
  NamespaceProtocols(Identify, Identify + 4096);
  DriverNames(C, Agent);
  gApp.Bs->FreePool(Identify);
}

// After the controller was let go and bound again, Pass Thru is back on its
// handle and sends commands.
VOID PassThruAfterReconnect(const NvmeController &C) {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *P = PassThruOf(C);
  const UINT32 IdentifyController[3] = {0x01, 0, 0};
  PassThruCall Call = {EFI_NOT_FOUND, {0, 0, 0, 0}};
  if (P != nullptr) {
    Call = SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0, NVME_ADMIN_IDENTIFY, IdentifyController, gApp.BlockBuffer, 4096);
  }
  const NVME_IDENTIFY_CONTROLLER_DATA *Id = (const NVME_IDENTIFY_CONTROLLER_DATA *)gApp.BlockBuffer;
  Report(!EFI_ERROR(Call.Status) && FieldHolds(Id->Sn, sizeof Id->Sn, VOR_DXE_BOOT_SERIAL),
         "Pass Thru is back on the controller's handle after the reconnects", Call.Status);
}

VOID Reconnect() {
  NvmeController C;
  if (!FindController(&C)) {
    Report(false, "the namespace's controller has PCI I/O", 0);
    return;
  }
  ReconnectUntouched(C);
  ReconnectAfterReset(C);
  AsBusDriver(C);
  PassThruAfterReconnect(C);
}

// ---- the second controller: protection information, metadata, a slow device ------------------
constexpr UINT16 kPmTimerPort = 0x608;  // q35's ACPI PM timer
constexpr UINT32 kPmTimerHz = 3579545;
constexpr UINT64 kTestMessageOffset = 0x30000;  // in the legacy area: the test client's mailbox
constexpr UINT64 kNvmRequestOffset = 0x31000;
constexpr UINT64 kCommOffset = 0x32000;                             // the SMM communication buffer naming the mailbox
constexpr UINT64 kNvmDataOffset = 0x34000;                          // 8 KiB
constexpr UINT32 kClientBlocks = 16;                                // what the client moves in one command (two pages)
constexpr UINT16 kReferenceTagCheckError = (0x84 << 1) | (2 << 9);  // SCT 2, SC 84h in the status field

inline UINT64 ReadTsc() { return __builtin_ia32_rdtsc(); }
UINT64 TscPerSecond() {
  const UINT32 Start = IoRead32(kPmTimerPort) & 0xFFFFFF;
  const UINT64 TscStart = ReadTsc();
  UINT32 Elapsed = 0;
  while (Elapsed < kPmTimerHz / 20) {  // 50 ms
    Elapsed = ((IoRead32(kPmTimerPort) & 0xFFFFFF) - Start) & 0xFFFFFF;
  }
  return (ReadTsc() - TscStart) * kPmTimerHz / Elapsed;
}

// The controller whose namespace NSID 1 is not the one booted from.
bool FindSecondController(NvmeController *C) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  C->Handle = nullptr;
  C->PciIo = nullptr;
  if (EFI_ERROR(gApp.Bs->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles))) {
    return false;
  }
  for (UINTN I = 0; I < Count && C->Handle == nullptr; I++) {
    UINT32 Nsid = 0;
    const EFI_HANDLE Controller = ControllerOf(Handles[I]);
    if (PathEndsInNamespace(Handles[I], &Nsid) && Controller != nullptr && Controller != gApp.BootController) {
      C->Handle = Controller;
    }
  }
  gApp.Bs->FreePool(Handles);
  return C->Handle != nullptr &&
         !EFI_ERROR(gApp.Bs->HandleProtocol(C->Handle, &gEfiPciIoProtocolGuid, (VOID **)&C->PciIo));
}

// NvmeDxe's driver binding holds the controller: the agent that opened its
// PCI I/O by driver is the image whose Component Name 2 names NvmeDxe.
bool HeldByNvmeDxe(EFI_HANDLE Controller) {
  const EFI_HANDLE Agent = HoldersOf(Controller, nullptr).Driver;
  EFI_COMPONENT_NAME2_PROTOCOL *Name2 = nullptr;
  const CHAR16 *Driver = nullptr;
  return Agent != nullptr &&
         !EFI_ERROR(gApp.Bs->HandleProtocol(Agent, &gEfiComponentName2ProtocolGuid, (VOID **)&Name2)) &&
         !EFI_ERROR(Name2->GetDriverName(Name2, "en", &Driver)) && SameText(Driver, "NVMe DXE driver for NvmeSmm");
}

// The register space of the controller, as its records give it to NvmeSmm.
UINT64 RegisterSpace(EFI_PCI_IO_PROTOCOL *PciIo) {
  UINT64 Supports = 0;
  VOID *Resources = nullptr;
  if (EFI_ERROR(PciIo->GetBarAttributes(PciIo, 0, &Supports, &Resources))) {
    return 0;
  }
  const UINT64 Base = ((const ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR *)Resources)->AddressRangeMin;
  gApp.Bs->FreePool(Resources);
  return Base;
}

// The SMM test client learns of its mailbox through SMM communication,
// which the firmware stops dispatching at legacy boot; later requests go
// through the mailbox and software SMI VOR_QEMU_TEST_SW_SMI.
bool NameTheClientsMailbox() {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  if (EFI_ERROR(gApp.Bs->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, (VOID **)&Communication))) {
    return false;
  }
  UINT8 *Comm = Area(kCommOffset);
  EFI_SMM_COMMUNICATE_HEADER *Header = (EFI_SMM_COMMUNICATE_HEADER *)Comm;
  Header->HeaderGuid = gVorQemuTestClientCommunicationGuid;
  Header->MessageLength = sizeof(VOR_QEMU_TEST_MESSAGE);
  VOR_QEMU_TEST_MESSAGE *Message = (VOR_QEMU_TEST_MESSAGE *)(Comm + EFI_SMM_COMMUNICATE_HEADER_SIZE);
  KitFill(Message, 0, sizeof(*Message));
  Message->DataAddress = gApp.Legacy->Area + kNvmRequestOffset;
  Message->MailboxAddress = gApp.Legacy->Area + kTestMessageOffset;
  UINTN Size = EFI_SMM_COMMUNICATE_HEADER_SIZE + sizeof(VOR_QEMU_TEST_MESSAGE);
  return !EFI_ERROR(Communication->Communicate(Communication, Comm, &Size));
}

// One Read or Write through the SMM client on the controller at Bar, with
// the PRINFO bits (PRACT, PRCHK) in Flags and the initial reference tag.
// Answers the completion's status field with DNR and More clear, 0xFFFF
// when the request never ran.
UINT16 SmmNvm(UINT64 Bar, UINT8 Opcode, UINT32 Nsid, UINT64 Lba, UINT32 Blocks, UINT32 Flags, UINT32 ReferenceTag) {
  VOR_QEMU_TEST_NVM_REQUEST *Nvm = (VOR_QEMU_TEST_NVM_REQUEST *)Area(kNvmRequestOffset);
  KitFill(Nvm, 0, sizeof(*Nvm));
  Nvm->Opcode = Opcode;
  Nvm->Nsid = Nsid;
  Nvm->Lba = Lba;
  Nvm->Blocks = Blocks;
  Nvm->Cdw12Flags = Flags;
  Nvm->Cdw14 = ReferenceTag;
  Nvm->DataAddress = gApp.Legacy->Area + kNvmDataOffset;
  Nvm->DataLength = (UINT64)Blocks * kBlockSize;
  Nvm->Bar = Bar;
  Nvm->CompletionStatus = 0xFFFF;
  VOR_QEMU_TEST_MESSAGE *Message = (VOR_QEMU_TEST_MESSAGE *)Area(kTestMessageOffset);
  KitFill(Message, 0, sizeof(*Message));
  Message->Command = VOR_QEMU_TEST_NVM_COMMAND;
  Message->DataAddress = gApp.Legacy->Area + kNvmRequestOffset;
  KitRaiseSoftwareSmi(VOR_QEMU_TEST_SW_SMI);
  if (!((volatile VOR_QEMU_TEST_MESSAGE *)Message)->Found) {
    return 0xFFFF;
  }
  return ((volatile VOR_QEMU_TEST_NVM_REQUEST *)Nvm)->CompletionStatus & 0x0FFF;
}
// A Read as an operating system makes it: the guard and reference tag
// checks on (PRCHK), the controller stripping the protection information
// (PRACT), tags counted from ReferenceTag.
UINT16 CheckedSmmRead(UINT64 Bar, UINT32 Nsid, UINT64 Lba, UINT32 Blocks, UINT32 ReferenceTag) {
  KitFill(Area(kNvmDataOffset), 0, kClientBlocks * kBlockSize);
  return SmmNvm(Bar, NVME_IO_READ, Nsid, Lba, Blocks, NVME_RW_CDW12_PRACT | (5U << 26), ReferenceTag);
}

EFI_STATUS BlockIoRw(EFI_BLOCK_IO_PROTOCOL *BlockIo, bool Write, UINT64 Lba, UINTN Bytes, VOID *Buffer) {
  const auto Rw = (EFI_BLOCK_READ_WRITE)(Write ? BlockIo->WriteBlocks : BlockIo->ReadBlocks);
  return Rw(BlockIo, BlockIo->Media->MediaId, Lba, Bytes, Buffer);
}

// One admin command through the SMM client on the controller at Bar, as
// another SMM driver sends it (ExecuteNvmeCommand, no data). Answers its
// status (EFI_NOT_FOUND when the client did not run it) and the identifier
// the command went out with.
EFI_STATUS SmmAdmin(UINT64 Bar, UINT8 Opcode, UINT32 Cdw10, UINT32 Cdw11, UINT16 *CommandId) {
  VOR_QEMU_TEST_ADMIN_REQUEST *Admin = (VOR_QEMU_TEST_ADMIN_REQUEST *)Area(kNvmRequestOffset);
  KitFill(Admin, 0, sizeof(*Admin));
  Admin->Opcode = Opcode;
  Admin->Cdw10 = Cdw10;
  Admin->Cdw11 = Cdw11;
  Admin->Bar = Bar;
  Admin->CompletionStatus = 0xFFFF;
  VOR_QEMU_TEST_MESSAGE *Message = (VOR_QEMU_TEST_MESSAGE *)Area(kTestMessageOffset);
  KitFill(Message, 0, sizeof(*Message));
  Message->Command = VOR_QEMU_TEST_ADMIN_COMMAND;
  Message->DataAddress = gApp.Legacy->Area + kNvmRequestOffset;
  KitRaiseSoftwareSmi(VOR_QEMU_TEST_SW_SMI);
  if (!((volatile VOR_QEMU_TEST_MESSAGE *)Message)->Found) {
    return EFI_NOT_FOUND;
  }
  *CommandId = ((volatile VOR_QEMU_TEST_ADMIN_REQUEST *)Admin)->CommandId;
  return ((volatile VOR_QEMU_TEST_MESSAGE *)Message)->Status;
}

// An SMM driver leaves an Asynchronous Event Request outstanding on the
// admin queue NvmeDxe shares, as it may from ready to boot on; NvmeDxe's
// Pass Thru and Block I/O go on around it over more than one pass through
// the admin queue, NvmeSmm's commands in between. Then QEMU's controller
// reports a temperature event (events of that kind enabled and a threshold
// of 0, both set through Pass Thru): the request completes into the slot
// NvmeDxe's command watches, NvmeDxe takes it off and finds its own, and
// both drivers go on. NvmeSmm, which sees the request's completion gone,
// gives the next request the same identifier. Every Pass Thru call has
// 5 s: a command watching the wrong slot would time out.
VOID EventRequestBetweenTheDrivers() {
  NvmeController C;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *P = nullptr;
  UINT64 Bar = 0;
  if (!FindController(&C) || (P = PassThruOf(C)) == nullptr || (Bar = RegisterSpace(C.PciIo)) == 0) {
    Report(false, "the boot controller's Pass Thru and register space for the event request cases", 0);
    return;
  }
  const UINT32 NumberOfQueues[3] = {0x07, 0, 0};
  constexpr UINT8 kAsyncEventRequest = 0x0C;
  UINT16 First = 0, Id = 0;
  EFI_STATUS Status = SmmAdmin(Bar, kAsyncEventRequest, 0, 0, &First);
  Report(Status == EFI_SUCCESS,
         "an SMM driver leaves an Asynchronous Event Request outstanding on NvmeDxe's controller", Status);

  UINT32 Failures = 0;
  EFI_STATUS Failed = EFI_SUCCESS;
  UINT8 *Block = gApp.BlockBuffer;
  for (UINT32 I = 0; I < 40; I++) {  // NvmeDxe's admin queue has 32 entries
    const PassThruCall Call =
        SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0, NVME_ADMIN_GET_FEATURES, NumberOfQueues, nullptr, 0);
    Status = Call.Status;
    if (!EFI_ERROR(Status) && I % 4 == 0) {
      Status = BlockIoRw(gApp.Disk, false, I, kBlockSize, Block);
    }
    if (!EFI_ERROR(Status) && I % 8 == 7) {
      Status = SmmAdmin(Bar, NVME_ADMIN_GET_FEATURES, NumberOfQueues[0], 0, &Id);
    }
    if (EFI_ERROR(Status)) {
      Failures++;
      Failed = Status;
    }
  }
  Report(Failures == 0,
         "with the request outstanding, Pass Thru admin commands, Block I/O and NvmeSmm's commands go on over 40 "
         "admin commands",
         (UINT32)Failed | (Failures << 16));

  const UINT32 TemperatureEvents[3] = {0x0B, 1U << 1, 0}, NoThreshold[3] = {0x04, 0, 0};
  const PassThruCall Enable =
      SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0, NVME_ADMIN_SET_FEATURES, TemperatureEvents, nullptr, 0);
  const PassThruCall Threshold =
      SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0, NVME_ADMIN_SET_FEATURES, NoThreshold, nullptr, 0);
  const UINT32 SmartLog[3] = {0x02 | (127U << 16), 0, 0};  // 512 bytes, the event's log page
  const PassThruCall Log =
      SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0xFFFFFFFFU, NVME_ADMIN_GET_LOG_PAGE, SmartLog, Block, 512);
  Report(!EFI_ERROR(Enable.Status) && !EFI_ERROR(Threshold.Status) && !EFI_ERROR(Log.Status) &&
             (Block[0] & (1U << 1)) != 0,
         "through Pass Thru: temperature events on, a threshold of 0, the warning in the SMART / health log",
         (UINT32)Enable.Status | (UINT32)Threshold.Status | (UINT32)Log.Status);

  Failures = 0;
  for (UINT32 I = 0; I < 8; I++) {
    const PassThruCall Call =
        SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0, NVME_ADMIN_GET_FEATURES, NumberOfQueues, nullptr, 0);
    Status = EFI_ERROR(Call.Status) ? Call.Status : SmmAdmin(Bar, NVME_ADMIN_GET_FEATURES, NumberOfQueues[0], 0, &Id);
    Failures += EFI_ERROR(Status) ? 1 : 0;
  }
  Report(Failures == 0, "after the event, Pass Thru and NvmeSmm's admin commands take turns", Failures);
  UINT16 Second = 0;
  Status = SmmAdmin(Bar, kAsyncEventRequest, 0, 0, &Second);
  Report(Status == EFI_SUCCESS && Second == First,
         "NvmeSmm saw the first request's completion gone: the next request goes out with its identifier",
         ((UINT32)First << 16) | Second);
  const UINT32 DefaultThreshold[3] = {0x04, 0x157, 0};
  const PassThruCall Back =
      SendPassThru(P, EFI_NVME_ADMIN_QUEUE, 0, NVME_ADMIN_SET_FEATURES, DefaultThreshold, nullptr, 0);
  Report(!EFI_ERROR(Back.Status), "the temperature threshold back to its default through Pass Thru", Back.Status);
}

// Blocks NvmeDxe writes on a namespace with protection information type 1
// pass a reader's checks: an SMM driver reads them with the guard and
// reference tag checks on, and gets them; the same read with a reference
// tag five off its LBA is refused, so the checks are really made. The host
// checks every block's protection information on the image afterwards.
VOID ProtectedBlocks(const NvmeController &C) {
  EFI_BLOCK_IO_PROTOCOL *Pi = FindNamespaceBlockIo(nullptr, VOR_DXE_BOOT_PI_NSID, C.Handle);
  if (Pi == nullptr) {
    Report(false, "the protection-information namespace has a Block I/O", 0);
    return;
  }
  const UINT64 Bar = RegisterSpace(C.PciIo);
  struct Range {
    UINT64 Lba;
    UINT32 Blocks;
  };
  const Range Ranges[] = VOR_DXE_BOOT_PI_RANGES;
  bool Written = true, ReadBack = true, Checked = true;
  for (const Range &R : Ranges) {
    FillBlocks(gApp.BlockBuffer, VOR_DXE_BOOT_PI_SEED, R.Lba, R.Blocks);
    Written = Written && !EFI_ERROR(BlockIoRw(Pi, true, R.Lba, R.Blocks * kBlockSize, gApp.BlockBuffer));
    KitFill(gApp.BlockBuffer, 0, R.Blocks * kBlockSize);
    ReadBack = ReadBack && !EFI_ERROR(BlockIoRw(Pi, false, R.Lba, R.Blocks * kBlockSize, gApp.BlockBuffer)) &&
               BlocksHold(gApp.BlockBuffer, VOR_DXE_BOOT_PI_SEED, R.Lba, R.Blocks);
    for (UINT32 Done = 0; Done < R.Blocks; Done += kClientBlocks) {
      const UINT32 N = R.Blocks - Done < kClientBlocks ? R.Blocks - Done : kClientBlocks;
      const UINT64 Lba = R.Lba + Done;
      const UINT16 Status = CheckedSmmRead(Bar, VOR_DXE_BOOT_PI_NSID, Lba, N, (UINT32)Lba);
      if (Status != 0 || !BlocksHold(Area(kNvmDataOffset), VOR_DXE_BOOT_PI_SEED, Lba, N)) {
        KitPrint("VorQemuDxeBoot: checked read of %u blocks at %lu: status 0x%x\n", N, Lba, (UINT32)Status);
        Checked = false;
      }
    }
  }
  Report(Written && ReadBack, "NvmeDxe writes and reads blocks of a namespace with protection information type 1", 0);
  Report(Checked, "an SMM driver reads every one of them with the guard and reference tag checks on", 0);
  // A block written with its tag five off its LBA (PRACT, no check) fails
  // the reader's check.
  const UINT64 Lba = VOR_DXE_BOOT_PI_WRONG_TAG_LBA;
  FillBlocks(Area(kNvmDataOffset), VOR_DXE_BOOT_PI_SEED, Lba, 1);
  const UINT16 Tagged = SmmNvm(Bar, NVME_IO_WRITE, VOR_DXE_BOOT_PI_NSID, Lba, 1, NVME_RW_CDW12_PRACT, (UINT32)Lba + 5);
  const UINT16 Wrong = CheckedSmmRead(Bar, VOR_DXE_BOOT_PI_NSID, Lba, 1, (UINT32)Lba);
  Report(Tagged == 0 && Wrong == kReferenceTagCheckError,
         "a block whose reference tag is five off its LBA fails the same read's check (SCT 2, SC 84h)", Wrong);
}

// Every namespace of the controller with metadata is served (the old fixed
// arena ran out at four of them and lost the whole controller): NvmeDxe
// writes and reads blocks, NvmeSmm reads them through INT13.
VOID MetadataNamespaces(const NvmeController &C) {
  for (UINT32 I = 0; I < VOR_DXE_BOOT_META_NAMESPACES; I++) {
    const UINT32 Nsid = VOR_DXE_BOOT_META_FIRST_NSID + I;
    const UINT32 Seed = VOR_DXE_BOOT_META_SEED + I;
    const UINT32 N = VOR_DXE_BOOT_ROUND_BLOCKS;
    EFI_BLOCK_IO_PROTOCOL *BlockIo = FindNamespaceBlockIo(nullptr, Nsid, C.Handle);
    FillBlocks(gApp.BlockBuffer, Seed, VOR_DXE_BOOT_META_LBA, N);
    const EFI_STATUS Status = BlockIo == nullptr
                                  ? EFI_NOT_FOUND
                                  : BlockIoRw(BlockIo, true, VOR_DXE_BOOT_META_LBA, N * kBlockSize, gApp.BlockBuffer);
    KitFill(Area(kSmmReadOffset), 0, N * kBlockSize);
    const UINT8 Int13 =
        SmmTransfer(I % gApp.Processors, LEGACY_NVME_SUBFUNCTION_READ, VOR_DXE_BOOT_META_LBA, (UINT16)N,
                    gApp.Legacy->Area + kSmmReadOffset, (UINT8)(VOR_DXE_BOOT_SECOND_CONTROLLER_DEVICE + Nsid - 1));
    KitPrint("VorQemuDxeBoot: metadata namespace %u: Block I/O %r, INT13 0x%x\n", Nsid, Status, (UINT32)Int13);
    Report(!EFI_ERROR(Status) && Int13 == INT13_STATUS_SUCCESS &&
               BlocksHold(Area(kSmmReadOffset), Seed, VOR_DXE_BOOT_META_LBA, N),
           "a namespace with metadata is served by NvmeDxe and by NvmeSmm", Nsid);
  }
}

// A slow device: a read of a MiB in one Block I/O call takes two commands
// of QEMU's 512 KiB, the second held back by the drive's throttling for
// seconds (longer than the second NvmeDxe used to allow). It completes;
// then, once the throttle has let the drive go (NvmeSmm's own commands get
// a second, as its contract says), NvmeSmm reads and writes the same
// namespace through INT13 and NvmeDxe reads again: the slow command ended
// neither driver's service.
VOID SlowDevice(const NvmeController &C) {
  EFI_BLOCK_IO_PROTOCOL *Slow = FindNamespaceBlockIo(nullptr, VOR_DXE_BOOT_SLOW_NSID, C.Handle);
  UINT8 *Buffer = nullptr;
  const UINTN Bytes = (UINTN)VOR_DXE_BOOT_SLOW_READ_BLOCKS * kBlockSize;
  if (Slow == nullptr || EFI_ERROR(gApp.Bs->AllocatePool(EfiBootServicesData, Bytes, (VOID **)&Buffer))) {
    Report(false, "the slow namespace has a Block I/O", 0);
    return;
  }
  const UINT64 PerSecond = TscPerSecond();
  const UINT64 Start = ReadTsc();
  const EFI_STATUS Status = BlockIoRw(Slow, false, 0, Bytes, Buffer);
  const UINT64 Ms = (ReadTsc() - Start) * 1000 / PerSecond;
  KitPrint("VorQemuDxeBoot: a MiB from the slow namespace took %lu ms (%r)\n", Ms, Status);
  Report(Ms > 1500, "the slow device holds a command back for longer than a second", Ms);
  Report(!EFI_ERROR(Status) && BlocksHold(Buffer, VOR_DXE_BOOT_SLOW_SEED, 0, VOR_DXE_BOOT_SLOW_READ_BLOCKS),
         "NvmeDxe waits for the slow command and reads the MiB whole", Status);
  gApp.Bs->FreePool(Buffer);

  gApp.Bs->Stall(4000000);  // the throttle's bucket empties
  const UINT8 Device = (UINT8)(VOR_DXE_BOOT_SECOND_CONTROLLER_DEVICE + VOR_DXE_BOOT_SLOW_NSID - 1);
  const UINT32 N = VOR_DXE_BOOT_ROUND_BLOCKS;
  KitFill(Area(kSmmReadOffset), 0, N * kBlockSize);
  UINT8 Int13 = SmmTransfer(1 % gApp.Processors, LEGACY_NVME_SUBFUNCTION_READ, 64, (UINT16)N,
                            gApp.Legacy->Area + kSmmReadOffset, Device);
  Report(Int13 == INT13_STATUS_SUCCESS && BlocksHold(Area(kSmmReadOffset), VOR_DXE_BOOT_SLOW_SEED, 64, N),
         "after the slow command NvmeSmm reads the namespace through INT13", Int13);
  FillBlocks(Area(kSmmDataOffset), VOR_DXE_BOOT_SLOW_WRITE_SEED, VOR_DXE_BOOT_SLOW_WRITE_LBA, N);
  Int13 = SmmTransfer(2 % gApp.Processors, LEGACY_NVME_SUBFUNCTION_WRITE, VOR_DXE_BOOT_SLOW_WRITE_LBA, (UINT16)N,
                      gApp.Legacy->Area + kSmmDataOffset, Device);
  gApp.Bs->Stall(1000000);
  KitFill(gApp.BlockBuffer, 0, N * kBlockSize);
  const EFI_STATUS Read = BlockIoRw(Slow, false, VOR_DXE_BOOT_SLOW_WRITE_LBA, N * kBlockSize, gApp.BlockBuffer);
  Report(Int13 == INT13_STATUS_SUCCESS && !EFI_ERROR(Read) &&
             BlocksHold(gApp.BlockBuffer, VOR_DXE_BOOT_SLOW_WRITE_SEED, VOR_DXE_BOOT_SLOW_WRITE_LBA, N),
         "NvmeSmm writes there and NvmeDxe reads it back", Int13);
}

VOID SecondController() {
  NvmeController C;
  if (!FindSecondController(&C)) {
    Report(false, "the second controller's namespaces have Block I/O", 0);
    return;
  }
  NvmeController Boot = {gApp.BootController, nullptr};
  Report(HeldByNvmeDxe(C.Handle) && HeldByNvmeDxe(Boot.Handle),
         "NvmeDxe drives both controllers, the firmware's own NVMe driver in the volume beside it", 0);
  ProtectedBlocks(C);
  MetadataNamespaces(C);
  SlowDevice(C);
}

// ---- the boot from a namespace of 4096-byte blocks -------------------------------------------

// The firmware found the application on a FAT volume of 4096-byte sectors
// that fills a namespace of 4096-byte blocks: it reads and writes a file
// through it, and NvmeSmm's INT13 service and NvmeDxe's Block I/O read what
// the other wrote, block for block of 4096 bytes.
VOID Boot4K(EFI_HANDLE Device) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  gApp.BootController = ControllerOf(Device);
  gApp.Disk = FindNamespaceBlockIo();
  const EFI_BLOCK_IO_MEDIA *M = gApp.Disk != nullptr ? gApp.Disk->Media : nullptr;
  Report(M != nullptr && M->BlockSize == VOR_DXE_BOOT_4K_BLOCK &&
             M->LastBlock == (64ULL << 20) / VOR_DXE_BOOT_4K_BLOCK - 1 && M->IoAlign == 4 && !M->ReadOnly,
         "booted from a namespace of 4096-byte blocks: its Block I/O media", M != nullptr ? M->BlockSize : 0);
  Report(HeldByNvmeDxe(gApp.BootController), "NvmeDxe drives the controller booted from", 0);
  if (gApp.Disk == nullptr ||
      EFI_ERROR(gApp.Bs->HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs)) ||
      EFI_ERROR(Fs->OpenVolume(Fs, &gApp.Root)) ||
      EFI_ERROR(gApp.Bs->LocateProtocol(&gVorQemuLegacyStubGuid, nullptr, (VOID **)&gApp.Legacy)) ||
      EFI_ERROR(gApp.Bs->LocateProtocol(&gEfiMpServiceProtocolGuid, nullptr, (VOID **)&gApp.Mp)) ||
      EFI_ERROR(
          gApp.Bs->AllocatePool(EfiBootServicesData, VOR_DXE_BOOT_4K_FILE_BYTES + 4096, (VOID **)&gApp.FileBuffer)) ||
      EFI_ERROR(
          gApp.Bs->AllocatePool(EfiBootServicesData, VOR_DXE_BOOT_4K_FILE_BYTES + 4096, (VOID **)&gApp.ReadBuffer)) ||
      EFI_ERROR(gApp.Bs->AllocatePool(EfiBootServicesData, VOR_DXE_BOOT_4K_SMM_BLOCKS * VOR_DXE_BOOT_4K_BLOCK,
                                      (VOID **)&gApp.BlockBuffer))) {
    Report(false, "the volume, the legacy stub, MP Services and buffers", 0);
    return;
  }
  UINTN Enabled = 0;
  gApp.Mp->GetNumberOfProcessors(gApp.Mp, &gApp.Processors, &Enabled);
  const CHAR16 Name[] = {'\\', 'O', 'U', 'T', '4', 'K', '.', 'B', 'I', 'N', 0};
  FillFile(gApp.FileBuffer, VOR_DXE_BOOT_4K_FILE_SEED, VOR_DXE_BOOT_4K_FILE_BYTES);
  EFI_STATUS Status = WriteFile(Name, gApp.FileBuffer, VOR_DXE_BOOT_4K_FILE_BYTES);
  Report(!EFI_ERROR(Status) && FileReadsBack(Name, VOR_DXE_BOOT_4K_FILE_SEED, VOR_DXE_BOOT_4K_FILE_BYTES),
         "a file written through FAT on 4096-byte sectors reads back whole", Status);

  EFI_EVENT Legacy = nullptr;
  gApp.Bs->CreateEventEx(
      EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) EFIAPI {}, nullptr, &gEfiEventLegacyBootGuid, &Legacy);
  gApp.Bs->SignalEvent(Legacy);

  // The last blocks of the volume are free clusters: SMM writes 16 of them,
  // DXE 16 more, each reads the other's.
  const UINT32 N = VOR_DXE_BOOT_4K_SMM_BLOCKS;
  const UINT64 SmmLba = M->LastBlock + 1 - 2 * N, DxeLba = M->LastBlock + 1 - N;
  FillBlocks(Area(kSmmDataOffset), VOR_DXE_BOOT_SMM_SEED(0), SmmLba, N, VOR_DXE_BOOT_4K_BLOCK);
  UINT8 Int13 = SmmTransfer(1 % gApp.Processors, LEGACY_NVME_SUBFUNCTION_WRITE, SmmLba, (UINT16)N,
                            gApp.Legacy->Area + kSmmDataOffset);
  KitFill(gApp.BlockBuffer, 0, N * VOR_DXE_BOOT_4K_BLOCK);
  Status = BlockIoRw(gApp.Disk, false, SmmLba, N * VOR_DXE_BOOT_4K_BLOCK, gApp.BlockBuffer);
  Report(Int13 == INT13_STATUS_SUCCESS && !EFI_ERROR(Status) &&
             BlocksHold(gApp.BlockBuffer, VOR_DXE_BOOT_SMM_SEED(0), SmmLba, N, VOR_DXE_BOOT_4K_BLOCK),
         "NvmeSmm writes 4096-byte blocks through INT13 and NvmeDxe reads them", Int13);
  FillBlocks(gApp.BlockBuffer, VOR_DXE_BOOT_DXE_SEED(0), DxeLba, N, VOR_DXE_BOOT_4K_BLOCK);
  Status = BlockIoRw(gApp.Disk, true, DxeLba, N * VOR_DXE_BOOT_4K_BLOCK, gApp.BlockBuffer);
  KitFill(Area(kSmmDataOffset), 0, N * VOR_DXE_BOOT_4K_BLOCK);
  Int13 = SmmTransfer(2 % gApp.Processors, LEGACY_NVME_SUBFUNCTION_READ, DxeLba, (UINT16)N,
                      gApp.Legacy->Area + kSmmDataOffset);
  Report(!EFI_ERROR(Status) && Int13 == INT13_STATUS_SUCCESS &&
             BlocksHold(Area(kSmmDataOffset), VOR_DXE_BOOT_DXE_SEED(0), DxeLba, N, VOR_DXE_BOOT_4K_BLOCK),
         "NvmeDxe writes 4096-byte blocks and NvmeSmm reads them through INT13", Int13);
  Report(FileReadsBack(Name, VOR_DXE_BOOT_4K_FILE_SEED, VOR_DXE_BOOT_4K_FILE_BYTES),
         "the file reads back whole after the SMM traffic", 0);
  gApp.Root->Close(gApp.Root);
  gApp.Root = nullptr;
}

// The block size of the namespace the application was loaded from.
UINT32 BootBlockSize(EFI_HANDLE Image, EFI_HANDLE *Device) {
  EFI_LOADED_IMAGE_HEAD *Loaded = nullptr;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  if (EFI_ERROR(gApp.Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
      EFI_ERROR(gApp.Bs->HandleProtocol(Loaded->DeviceHandle, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo))) {
    return 0;
  }
  *Device = Loaded->DeviceHandle;
  return BlockIo->Media->BlockSize;
}

VOID RunTests(EFI_HANDLE Image) {
  EFI_HANDLE Device = nullptr;
  if (BootBlockSize(Image, &Device) == VOR_DXE_BOOT_4K_BLOCK) {
    Boot4K(Device);
    return;
  }
  if (!SetUp(Image)) {
    return;
  }
  const CHAR16 HostName[] = {'\\', 'H', 'O', 'S', 'T', '.', 'B', 'I', 'N', 0};
  UINTN Bytes = VOR_DXE_BOOT_HOST_FILE_BYTES + 4096;
  EFI_STATUS Status = ReadFile(HostName, gApp.ReadBuffer, &Bytes);
  Report(!EFI_ERROR(Status) && Bytes == VOR_DXE_BOOT_HOST_FILE_BYTES &&
             FileHolds(gApp.ReadBuffer, VOR_DXE_BOOT_HOST_SEED, VOR_DXE_BOOT_HOST_FILE_BYTES),
         "the file the host put on the partition reads back whole", Bytes);

  DriverProtocols();

  const CHAR16 OutName[] = {'\\', 'O', 'U', 'T', 0};
  EFI_FILE_PROTOCOL *Dir = nullptr;
  Status = gApp.Root->Open(gApp.Root, &Dir, OutName, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
                           EFI_FILE_DIRECTORY);
  Report(!EFI_ERROR(Status), "directory made", Status);
  if (!EFI_ERROR(Status)) {
    Dir->Close(Dir);
  }

  Report(NameTheClientsMailbox(), "the SMM test client learns of its mailbox", 0);
  EventRequestBetweenTheDrivers();
  // INT13 is served only after legacy boot: its notifications run in SMM
  // before SignalEvent returns.
  EFI_EVENT Legacy = nullptr;
  gApp.Bs->CreateEventEx(
      EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) EFIAPI {}, nullptr, &gEfiEventLegacyBootGuid, &Legacy);
  gApp.Bs->SignalEvent(Legacy);

  for (UINT32 R = 0; R < VOR_DXE_BOOT_ROUNDS; R++) {
    Round(R);
  }
  SecondController();

  // A file removed, the rest read again after all the traffic.
  CHAR16 Name[16];
  RoundFileName(Name, 0);
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = gApp.Root->Open(gApp.Root, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (!EFI_ERROR(Status)) {
    Status = File->Delete(File);
  }
  Report(!EFI_ERROR(Status), "first round's file deleted", Status);
  bool AllWhole = true;
  for (UINT32 R = 1; R < VOR_DXE_BOOT_ROUNDS; R++) {
    RoundFileName(Name, R);
    Bytes = VOR_DXE_BOOT_FILE_BYTES + 4096;
    Status = ReadFile(Name, gApp.ReadBuffer, &Bytes);
    AllWhole = AllWhole && !EFI_ERROR(Status) && Bytes == VOR_DXE_BOOT_FILE_BYTES &&
               FileHolds(gApp.ReadBuffer, R, VOR_DXE_BOOT_FILE_BYTES);
  }
  Report(AllWhole, "every other round's file reads back whole at the end", 0);
  Status = ((EFI_BLOCK_FLUSH)gApp.Disk->FlushBlocks)(gApp.Disk);
  Report(!EFI_ERROR(Status), "Block I/O flush", Status);
  gApp.Root->Close(gApp.Root);
  gApp.Root = nullptr;
  Reconnect();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KitDxeBootAppEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  KitPrint("VorQemuDxeBoot: application started\n");
  gApp.Bs = SystemTable->BootServices;
  gApp.Rt = (EFI_RUNTIME_SERVICES_HEAD *)SystemTable->RuntimeServices;
  ((EFI_SET_WATCHDOG_TIMER)gApp.Bs->SetWatchdogTimer)(0, 0, 0, nullptr);
  RunTests(Image);
  KitPrint("VorQemuDxeBoot: %u passed, %u failed\n", gApp.Passed, gApp.Failed);
  KitExitQemu(gApp.Failed == 0 && gApp.Passed != 0 ? 0 : 1);
}
