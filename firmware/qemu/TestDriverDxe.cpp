// End-to-end test driver. BDS signals ready-to-boot when it tries the first
// boot option; shortly after, this driver runs an Identify through the SMM
// test client over SMM communication, signals legacy boot, drives NvmeSmm
// through software SMI 0x42 and the test client through its software SMI,
// prints one line per case on the debug console and ends QEMU (exit code 1
// when all passed).
#include "Legacy/Int13Request.h"
#include "firmware/qemu/KitGuids.h"
#include "firmware/qemu/KitSupport.h"
#include "firmware/qemu/PeerReport.h"
#include "firmware/qemu/TestProtocol.h"

namespace {

typedef EFI_STATUS(EFIAPI *SetTimerFn)(EFI_EVENT Event, UINT32 Type, UINT64 TriggerTime);
constexpr UINT32 kEvtTimer = 0x80000000U;
constexpr UINT32 kTimerRelative = 2;
constexpr UINT64 kTickDelay = 1000000;  // 100 ms in 100 ns units

// Layout of the reserved test area (VOR_QEMU_TEST_AREA_PAGES pages).
constexpr UINT64 kRequestOffset = 0x0000;
constexpr UINT64 kMailboxOffset = 0x0400;   // the test client's mailbox for software-SMI requests
constexpr UINT64 kCommOffset = 0x0800;      // SMM communication buffer of the test client
constexpr UINT64 kIdentifyOffset = 0x1000;  // 4 KiB Identify data
constexpr UINT64 kDataOffset = 0x2000;      // 64 KiB + slack for write data
constexpr UINT64 kReadOffset = 0x14000;     // 64 KiB + slack for read data

// Sectors the host put on namespace 1 before boot, with the pattern below.
constexpr UINT64 kHostPatternLba = 5000;
constexpr UINT32 kHostPatternBlocks = 16;

struct TestState {
  EFI_BOOT_SERVICES *Bs;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication;
  VOR_QEMU_PEER_REPORT *Report;
  EFI_EVENT Timer;
  UINT32 Step;
  UINT32 Passed;
  UINT32 Failed;
  UINT64 SmramBase;
};
TestState gTest;

UINT8 *Area(UINT64 Offset) { return (UINT8 *)(UINTN)(gTest.Report->TestArea + Offset); }

// Byte Offset of block Lba of namespace Nsid, as the host checker computes it.
UINT8 PatternByte(UINT32 Nsid, UINT64 Lba, UINT32 Offset) {
  return (UINT8)((Lba * 31) ^ (Offset * 7) ^ (Offset >> 8) ^ (Nsid * 0x45));
}

VOID FillPattern(UINT8 *Buffer, UINT32 Nsid, UINT64 Lba, UINT32 Blocks, UINT32 BlockSize) {
  for (UINT32 Block = 0; Block < Blocks; Block++) {
    for (UINT32 Offset = 0; Offset < BlockSize; Offset++) {
      Buffer[(UINTN)Block * BlockSize + Offset] = PatternByte(Nsid, Lba + Block, Offset);
    }
  }
}

VOID Report(bool Ok, const CHAR8 *Name, UINT32 Detail) {
  if (Ok) {
    gTest.Passed++;
    KitPrint("VorQemuTest: PASS %a\n", Name);
  } else {
    gTest.Failed++;
    KitPrint("VorQemuTest: FAIL %a (0x%x)\n", Name, Detail);
  }
}

// One INT13 request through software SMI 0x42; answers the block's StatusCode.
UINT8 Int13At(UINT64 RequestAddress, UINT8 Function, UINT8 SubFunction, UINT8 Device, UINT64 Lba, UINT16 Count,
              UINT64 Buffer) {
  volatile UINT32 *Pointer = (volatile UINT32 *)(UINTN)(gTest.Report->EbdaAddress + LEGACY_EBDA_REQUEST_POINTER_OFFSET);
  *Pointer = (UINT32)RequestAddress;
  LEGACY_NVME_REQUEST *Request = (LEGACY_NVME_REQUEST *)Area(kRequestOffset);
  if (RequestAddress == (UINT64)(UINTN)Request) {
    KitFill(Request, 0, sizeof(*Request));
    Request->Function = Function;
    Request->SubFunction = SubFunction;
    Request->StatusCode = 0xEE;
    Request->DeviceNumber = Device;
    Request->Lba = Lba;
    Request->BlockCount = Count;
    Request->BufferAddress = (UINT32)Buffer;
  }
  KitRaiseSoftwareSmi(LEGACY_NVME_SW_SMI);
  return ((volatile LEGACY_NVME_REQUEST *)Request)->StatusCode;
}

UINT8 Int13(UINT8 SubFunction, UINT8 Device, UINT64 Lba, UINT16 Count, UINT64 Buffer) {
  return Int13At(gTest.Report->TestArea + kRequestOffset, LEGACY_NVME_FUNCTION, SubFunction, Device, Lba, Count,
                 Buffer);
}

// Writes Blocks blocks with the pattern, reads them back into another buffer
// and compares. Misalign moves both buffers off the media's alignment.
VOID WriteReadCase(const CHAR8 *Name, UINT32 Index, UINT64 Lba, UINT32 Blocks, UINT32 Misalign) {
  NVME_DXE_PEER *Peer = gTest.Report->Peer;
  if (Index >= Peer->NamespaceCount) {
    Report(false, Name, 0xFFFF);
    return;
  }
  UINT32 Nsid = Peer->Namespaces[Index]->NamespaceId;
  UINT32 BlockSize = Peer->Media[Index]->BlockSize;
  UINT8 Device = Peer->Namespaces[Index]->LegacyDeviceNumber;
  UINT8 *Data = Area(kDataOffset + Misalign);
  UINT8 *Read = Area(kReadOffset + Misalign);
  FillPattern(Data, Nsid, Lba, Blocks, BlockSize);
  KitFill(Read, 0x5A, (UINTN)Blocks * BlockSize);
  UINT8 Status = Int13(LEGACY_NVME_SUBFUNCTION_WRITE, Device, Lba, (UINT16)Blocks, (UINT64)(UINTN)Data);
  if (Status != INT13_STATUS_SUCCESS) {
    Report(false, Name, 0x100 | Status);
    return;
  }
  Status = Int13(LEGACY_NVME_SUBFUNCTION_READ, Device, Lba, (UINT16)Blocks, (UINT64)(UINTN)Read);
  if (Status != INT13_STATUS_SUCCESS) {
    Report(false, Name, 0x200 | Status);
    return;
  }
  Report(KitCompare(Data, Read, (UINTN)Blocks * BlockSize) == 0, Name, 0x300);
}

// One request to the SMM test client: through SMM communication (which also
// names the mailbox) or, once legacy boot has closed that path, through the
// mailbox and the client's software SMI.
enum ClientPath { kThroughCommunication, kThroughSoftwareSmi };

bool TestClient(ClientPath Path, UINT32 Command, VOR_QEMU_TEST_MESSAGE *Result) {
  VOR_QEMU_TEST_MESSAGE *Message;
  if (Path == kThroughCommunication) {
    UINT8 *Comm = Area(kCommOffset);
    EFI_SMM_COMMUNICATE_HEADER *Header = (EFI_SMM_COMMUNICATE_HEADER *)Comm;
    Header->HeaderGuid = gVorQemuTestClientCommunicationGuid;
    Header->MessageLength = sizeof(VOR_QEMU_TEST_MESSAGE);
    Message = (VOR_QEMU_TEST_MESSAGE *)(Comm + EFI_SMM_COMMUNICATE_HEADER_SIZE);
  } else {
    Message = (VOR_QEMU_TEST_MESSAGE *)Area(kMailboxOffset);
  }
  KitFill(Message, 0, sizeof(*Message));
  Message->Command = Command;
  Message->DataAddress = gTest.Report->TestArea + kIdentifyOffset;
  Message->MailboxAddress = gTest.Report->TestArea + kMailboxOffset;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Path == kThroughCommunication) {
    UINTN Size = EFI_SMM_COMMUNICATE_HEADER_SIZE + sizeof(*Message);
    Status = gTest.Communication->Communicate(gTest.Communication, Area(kCommOffset), &Size);
  } else {
    KitRaiseSoftwareSmi(VOR_QEMU_TEST_SW_SMI);
  }
  KitCopy(Result, (const VOID *)Message, sizeof(*Result));
  return !EFI_ERROR(Status);
}

// The runner boots one of two device configurations and names it in the
// controller's serial number (Identify Controller bytes 4..23, space padded).
const CHAR8 kDefaultSerial[] = "VORQEMU01 ";
const CHAR8 kSettingsSerial[] = "VORQEMU02 ";
bool SettingsConfiguration() {
  return KitCompare(gTest.Report->Peer->IdentifyController + 4, kSettingsSerial, 10) == 0;
}

VOID IdentifyCase(ClientPath Path, const CHAR8 *Name) {
  KitFill(Area(kIdentifyOffset), 0, NVME_IDENTIFY_DATA_SIZE);
  VOR_QEMU_TEST_MESSAGE Result;
  if (!TestClient(Path, VOR_QEMU_TEST_IDENTIFY, &Result) || !Result.Found || EFI_ERROR(Result.Status)) {
    Report(false, Name, (UINT32)Result.Status | (Result.Found ? 0 : 0x80000000U));
    return;
  }
  Report(KitCompare(Area(kIdentifyOffset) + 4, SettingsConfiguration() ? kSettingsSerial : kDefaultSerial, 10) == 0,
         Name, Area(kIdentifyOffset)[4]);
}

// ---- Protection information end to end --------------------------------------------------
// Namespaces 5 to 7 are formatted with protection information type 1: its 8
// bytes as the whole metadata, extended (ns5) and separate (ns6), and as the
// last 8 of 16 metadata bytes, extended (ns7). Blocks are written through
// INT13 and through the SMM test client, the controller generating the
// information (PRACT) from each command's reference tag; the test client
// then reads every one of them back with the guard and reference tag checks
// on. The host checks the tags on the image afterwards.
//
// No command here carries more than 512 bytes of metadata: QEMU 7.2 stores
// only the first (total mod 512) bytes of a command's metadata beyond that.
// With MDTS 2 a driver step is at most 32 blocks (256 or 496 bytes), a test
// client command at most 8 blocks.

constexpr UINT64 kNvmRequestOffset = kIdentifyOffset;  // where the test client finds its request
constexpr UINT64 kPiDataOffset = 0x30000;              // two pages
constexpr UINT64 kPiMetadataOffset = 0x32000;
constexpr UINT32 kClientBlocks = 8;
constexpr UINT32 kPract = 1U << 29;
constexpr UINT32 kCheckGuard = 1U << 28;
constexpr UINT32 kCheckReferenceTag = 1U << 26;
constexpr UINT16 kReferenceTagCheckError = (2U << 9) | (0x84U << 1);  // SCT 2, SC 0x84
constexpr UINT32 kWrongTagLba = 900;                                  // on ns5

struct PiFormat {
  UINT32 Nsid;
  UINT32 BlockSize;
  UINT32 MetadataSize;
  bool Extended;
  UINT8 Type;  // DPS bits 2:0
};

// The format of namespace Index; true for one with protection information
// of type 1 (any type when AnyType).
bool PiFormatOf(UINT32 Index, PiFormat *Format, bool AnyType = false) {
  NVME_DXE_PEER *Peer = gTest.Report->Peer;
  if (Index >= Peer->NamespaceCount) {
    return false;
  }
  const UINT8 *Id = Peer->Namespaces[Index]->IdentifyNamespaceData;
  const UINT8 Flbas = Id[NVME_IDNS_FLBAS_OFFSET];
  const UINT8 *Lbaf = &Id[NVME_IDNS_LBAF_OFFSET + 4 * (Flbas & NVME_IDNS_FLBAS_FORMAT_MASK)];
  Format->Nsid = Peer->Namespaces[Index]->NamespaceId;
  Format->BlockSize = Peer->Media[Index]->BlockSize;
  Format->MetadataSize = (UINT32)Lbaf[0] | ((UINT32)Lbaf[1] << 8);
  Format->Extended = (Flbas & NVME_IDNS_FLBAS_EXTENDED) != 0;
  Format->Type = Id[NVME_IDNS_DPS_OFFSET] & NVME_IDNS_DPS_TYPE_MASK;
  return Format->Type == NVME_PROTECTION_TYPE_1 || (AnyType && Format->Type != 0);
}

// With PRACT, 8 bytes of metadata that are all protection information stay
// with the controller; any other metadata cross with the data.
UINT32 HostMetadataBytes(const PiFormat &Format) { return Format.MetadataSize == 8 ? 0 : Format.MetadataSize; }
UINT32 HostBlockBytes(const PiFormat &Format) {
  return Format.BlockSize + (Format.Extended ? HostMetadataBytes(Format) : 0);
}

// One Read or Write through the test client; answers ExecuteNvmeCommand's
// status and the completion's status field.
EFI_STATUS ClientNvm(UINT8 Opcode, const PiFormat &Format, UINT64 Lba, UINT32 Blocks, UINT32 Flags, UINT32 ReferenceTag,
                     UINT16 *Completion) {
  VOR_QEMU_TEST_NVM_REQUEST *Nvm = (VOR_QEMU_TEST_NVM_REQUEST *)Area(kNvmRequestOffset);
  KitFill(Nvm, 0, sizeof(*Nvm));
  Nvm->Opcode = Opcode;
  Nvm->Nsid = Format.Nsid;
  Nvm->Lba = Lba;
  Nvm->Blocks = Blocks;
  Nvm->Cdw12Flags = Flags;
  Nvm->Cdw14 = ReferenceTag;
  Nvm->DataAddress = gTest.Report->TestArea + kPiDataOffset;
  Nvm->DataLength = (UINT64)Blocks * HostBlockBytes(Format);
  if (!Format.Extended && HostMetadataBytes(Format) != 0) {
    Nvm->MetadataAddress = gTest.Report->TestArea + kPiMetadataOffset;
    Nvm->MetadataLength = (UINT64)Blocks * HostMetadataBytes(Format);
  }
  Nvm->CompletionStatus = 0xFFFF;
  VOR_QEMU_TEST_MESSAGE Result;
  if (!TestClient(kThroughSoftwareSmi, VOR_QEMU_TEST_NVM_COMMAND, &Result) || !Result.Found) {
    return EFI_NOT_FOUND;
  }
  *Completion = ((volatile VOR_QEMU_TEST_NVM_REQUEST *)Nvm)->CompletionStatus;
  return Result.Status;
}

// The test client writes Blocks blocks (at most kClientBlocks) of the
// pattern, with zeroed metadata where metadata cross; the controller
// generates the information from ReferenceTag.
VOID ClientWriteCase(const CHAR8 *Name, UINT32 Index, UINT64 Lba, UINT32 Blocks, UINT32 ReferenceTag) {
  PiFormat Format;
  if (!PiFormatOf(Index, &Format)) {
    Report(false, Name, 0xFFFF);
    return;
  }
  UINT8 *Data = Area(kPiDataOffset);
  KitFill(Data, 0, 2 * EFI_PAGE_SIZE);
  KitFill(Area(kPiMetadataOffset), 0, EFI_PAGE_SIZE);
  for (UINT32 Block = 0; Block < Blocks; Block++) {
    FillPattern(Data + (UINTN)Block * HostBlockBytes(Format), Format.Nsid, Lba + Block, 1, Format.BlockSize);
  }
  UINT16 Completion = 0xFFFF;
  const EFI_STATUS Status = ClientNvm(0x01, Format, Lba, Blocks, kPract, ReferenceTag, &Completion);
  Report(!EFI_ERROR(Status) && Completion == 0, Name, ((UINT32)Completion << 16) | (UINT32)(Status & 0xFF));
}

// The test client reads Blocks blocks from Lba with the guard and reference
// tag checks on, kClientBlocks at a time, and compares the data with the
// pattern. Expected is the completion status field every read must end with.
// Any protection type: the reference tag is checked for types 1 and 2 only
// (type 3 has none to check), the guard always. A command moves at most two
// pages of host bytes.
VOID ClientCheckedReadCase(const CHAR8 *Name, UINT32 Index, UINT64 Lba, UINT32 Blocks, UINT16 Expected) {
  PiFormat Format;
  if (!PiFormatOf(Index, &Format, true)) {
    Report(false, Name, 0xFFFF);
    return;
  }
  UINT8 *Data = Area(kPiDataOffset);
  UINT8 *Expect = Area(kDataOffset);
  const UINT32 PerCommand = 2 * EFI_PAGE_SIZE / HostBlockBytes(Format) < kClientBlocks
                                ? 2 * EFI_PAGE_SIZE / HostBlockBytes(Format)
                                : kClientBlocks;
  const bool Tagged = Format.Type != NVME_PROTECTION_TYPE_3;
  for (UINT32 Done = 0; Done < Blocks;) {
    const UINT32 Count = Blocks - Done < PerCommand ? Blocks - Done : PerCommand;
    KitFill(Data, 0x5A, 2 * EFI_PAGE_SIZE);
    UINT16 Completion = 0xFFFF;
    const EFI_STATUS Status =
        ClientNvm(0x02, Format, Lba + Done, Count, kPract | kCheckGuard | (Tagged ? kCheckReferenceTag : 0),
                  Tagged ? (UINT32)(Lba + Done) : 0, &Completion);
    if (Completion != Expected || EFI_ERROR(Status) != (Expected != 0)) {
      Report(false, Name, ((UINT32)Completion << 16) | (Done & 0xFFFF));
      return;
    }
    for (UINT32 Block = 0; Expected == 0 && Block < Count; Block++) {
      FillPattern(Expect, Format.Nsid, Lba + Done + Block, 1, Format.BlockSize);
      if (KitCompare(Data + (UINTN)Block * HostBlockBytes(Format), Expect, Format.BlockSize) != 0) {
        Report(false, Name, 0x10000 | (Done + Block));
        return;
      }
    }
    Done += Count;
  }
  Report(true, Name, 0);
}

struct PiRange {
  const CHAR8 *Name;
  UINT32 Index;
  UINT64 Lba;
  UINT32 Blocks;
};

// Ranges INT13 writes here (ns5 LBA 40-43 is written by the INT13 cases above).
// The host checker lists the same ranges.
const PiRange kInt13PiWrites[] = {
    {"INT13 multi-step write and read, PI type 1, 8-byte extended", 4, 400, 40},
    {"INT13 write and read, PI type 1, 8-byte separate", 5, 50, 4},
    {"INT13 multi-step write and read, PI type 1, 8-byte separate", 5, 500, 40},
    {"INT13 write and read, PI type 1, 16-byte extended", 6, 60, 4},
    {"INT13 multi-step write and read, PI type 1, 16-byte extended", 6, 600, 40},
};
const PiRange kClientPiWrites[] = {
    {"SMM client write, PI type 1, 8-byte extended", 4, 800, kClientBlocks},
    {"SMM client write, PI type 1, 8-byte separate", 5, 800, kClientBlocks},
    {"SMM client write, PI type 1, 16-byte extended", 6, 800, kClientBlocks},
};
const PiRange kCheckedReads[] = {
    {"SMM client checked read of INT13 blocks, PI type 1, 8-byte extended", 4, 40, 4},
    {"SMM client checked read of INT13 multi-step blocks, PI type 1, 8-byte extended", 4, 400, 40},
    {"SMM client checked read of INT13 blocks, PI type 1, 8-byte separate", 5, 50, 4},
    {"SMM client checked read of INT13 multi-step blocks, PI type 1, 8-byte separate", 5, 500, 40},
    {"SMM client checked read of INT13 bounced blocks, PI type 1, 8-byte separate", 5, 700, 3},
    {"SMM client checked read of INT13 blocks, PI type 1, 16-byte extended", 6, 60, 4},
    {"SMM client checked read of INT13 multi-step blocks, PI type 1, 16-byte extended", 6, 600, 40},
    {"SMM client checked read of its own blocks, PI type 1, 8-byte extended", 4, 800, kClientBlocks},
    {"SMM client checked read of its own blocks, PI type 1, 8-byte separate", 5, 800, kClientBlocks},
    {"SMM client checked read of its own blocks, PI type 1, 16-byte extended", 6, 800, kClientBlocks},
};

VOID RunProtectionInformationTests() {
  for (const PiRange &Range : kInt13PiWrites) {
    WriteReadCase(Range.Name, Range.Index, Range.Lba, Range.Blocks, 0);
  }
  // Unaligned: one block a command, through the legacy bounce buffer.
  WriteReadCase("INT13 unaligned write and read, PI type 1, 8-byte separate", 5, 700, 3, 2);
  for (const PiRange &Range : kClientPiWrites) {
    ClientWriteCase(Range.Name, Range.Index, Range.Lba, Range.Blocks, (UINT32)Range.Lba);
  }
  for (const PiRange &Range : kCheckedReads) {
    ClientCheckedReadCase(Range.Name, Range.Index, Range.Lba, Range.Blocks, 0);
  }
  // The checks are really made: a block written with a reference tag 5 off
  // its LBA fails them. (Blocks never written read as unchecked: QEMU gives
  // unallocated blocks protection information that turns checking off.)
  ClientWriteCase("SMM client write with a reference tag not its LBA", 4, kWrongTagLba, 1, kWrongTagLba + 5);
  ClientCheckedReadCase("SMM client checked read of that block fails the reference check", 4, kWrongTagLba, 1,
                        kReferenceTagCheckError);
}

// ---- Asynchronous events ------------------------------------------------------------------
// Another SMM driver leaves an Asynchronous Event Request outstanding; INT13
// requests and admin commands go on around it, and when QEMU's controller
// reports an event (a temperature threshold set below the current
// temperature raises a SMART / health event) the next admin command takes
// the request's completion off the queue.

constexpr UINT64 kAdminRequestOffset = kIdentifyOffset;  // where the test client finds its request
constexpr UINT64 kAdminDataOffset = 0x33000;             // one page
constexpr UINT8 kAdminSetFeatures = 0x09;
constexpr UINT8 kAdminGetFeatures = 0x0A;
constexpr UINT8 kAdminGetLogPage = 0x02;
constexpr UINT8 kAdminAsyncEventRequest = 0x0C;
constexpr UINT32 kFeatureTemperatureThreshold = 0x04;
constexpr UINT32 kFeatureAsyncEventConfiguration = 0x0B;
constexpr UINT32 kFeatureNumberOfQueues = 0x07;
constexpr UINT32 kAecTemperatureWarning = 1U << 1;  // SMART / health critical warning: temperature
constexpr UINT32 kDefaultTemperatureThreshold = 0x157;

// One admin command through the test client; answers ExecuteNvmeCommand's
// status, the completion's status field and dword 0.
EFI_STATUS ClientAdmin(UINT8 Opcode, UINT32 Nsid, UINT32 Cdw10, UINT32 Cdw11, bool WithData, UINT16 *Completion,
                       UINT32 *Dw0) {
  VOR_QEMU_TEST_ADMIN_REQUEST *Admin = (VOR_QEMU_TEST_ADMIN_REQUEST *)Area(kAdminRequestOffset);
  KitFill(Admin, 0, sizeof(*Admin));
  Admin->Opcode = Opcode;
  Admin->Nsid = Nsid;
  Admin->Cdw10 = Cdw10;
  Admin->Cdw11 = Cdw11;
  Admin->DataAddress = WithData ? gTest.Report->TestArea + kAdminDataOffset : 0;
  Admin->CompletionStatus = 0xFFFF;
  VOR_QEMU_TEST_MESSAGE Result;
  if (!TestClient(kThroughSoftwareSmi, VOR_QEMU_TEST_ADMIN_COMMAND, &Result) || !Result.Found) {
    return EFI_NOT_FOUND;
  }
  *Completion = ((volatile VOR_QEMU_TEST_ADMIN_REQUEST *)Admin)->CompletionStatus;
  *Dw0 = ((volatile VOR_QEMU_TEST_ADMIN_REQUEST *)Admin)->CompletionDw0;
  return Result.Status;
}

VOID AdminCase(const CHAR8 *Name, UINT8 Opcode, UINT32 Cdw10, UINT32 Cdw11) {
  UINT16 Completion = 0xFFFF;
  UINT32 Dw0 = 0;
  const EFI_STATUS Status = ClientAdmin(Opcode, 0, Cdw10, Cdw11, false, &Completion, &Dw0);
  Report(!EFI_ERROR(Status) && Completion == 0, Name, ((UINT32)Completion << 16) | (UINT32)(Status & 0xFF));
}

VOID AsyncEventRequestCase(const CHAR8 *Name) {
  UINT16 Completion = 0xFFFF;
  UINT32 Dw0 = 0;
  const EFI_STATUS Status = ClientAdmin(kAdminAsyncEventRequest, 0, 0, 0, false, &Completion, &Dw0);
  Report(Status == EFI_SUCCESS, Name, (UINT32)Status);
}

// The controller reports a temperature event: asynchronous events of that
// kind enabled, then a threshold under the current temperature. The SMART /
// health log shows the warning; admin commands go on, and the threshold goes
// back to its default.
VOID TemperatureEventCases() {
  AdminCase("SMM client enables temperature events (Set Features, Asynchronous Event Configuration)", kAdminSetFeatures,
            kFeatureAsyncEventConfiguration, kAecTemperatureWarning);
  AdminCase("SMM client sets a temperature threshold under the current temperature: the controller reports an event",
            kAdminSetFeatures, kFeatureTemperatureThreshold, 0);
  UINT16 Completion = 0xFFFF;
  UINT32 Dw0 = 0;
  KitFill(Area(kAdminDataOffset), 0, EFI_PAGE_SIZE);
  const UINT32 SmartLog = 0x02 | (127U << 16);  // 512 bytes
  EFI_STATUS Status = ClientAdmin(kAdminGetLogPage, 0xFFFFFFFFU, SmartLog, 0, true, &Completion, &Dw0);
  Report(!EFI_ERROR(Status) && Completion == 0 && (Area(kAdminDataOffset)[0] & kAecTemperatureWarning) != 0,
         "SMM client reads the temperature warning in the SMART / health log", Area(kAdminDataOffset)[0]);
  AdminCase("SMM client puts the temperature threshold back", kAdminSetFeatures, kFeatureTemperatureThreshold,
            kDefaultTemperatureThreshold);
  AdminCase("SMM client admin command after the event (Get Features, Number of Queues)", kAdminGetFeatures,
            kFeatureNumberOfQueues, 0);
}

// Before legacy boot: the command routine is exported (ready-to-boot has
// run), INT13 requests are not served yet.
VOID RunTestsBeforeLegacyBoot() {
  NVME_DXE_PEER *Peer = gTest.Report->Peer;
  KitPrint("VorQemuTest: hand-off %r, %u namespaces\n", gTest.Report->HandOffStatus, Peer->NamespaceCount);
  const UINT32 Namespaces = SettingsConfiguration() ? 5 : 7;
  Report(!EFI_ERROR(gTest.Report->HandOffStatus) && Peer->NamespaceCount == Namespaces &&
             Peer->HandOffCount == 1 + Namespaces,
         SettingsConfiguration() ? "DXE peer handed 1 controller and 5 namespace records over"
                                 : "DXE peer handed 1 controller and 7 namespace records over",
         (UINT32)Peer->HandOffCount);
  IdentifyCase(kThroughCommunication, "Identify through ExecuteNvmeCommand from an SMM driver (SMM communication)");
  UINT8 Status = Int13(LEGACY_NVME_SUBFUNCTION_READ, Peer->Namespaces[0]->LegacyDeviceNumber, kHostPatternLba, 1,
                       gTest.Report->TestArea + kReadOffset);
  Report(Status == INT13_STATUS_NOT_READY, "INT13 read before legacy boot answers not ready", Status);
}

VOID RunTests() {
  NVME_DXE_PEER *Peer = gTest.Report->Peer;

  // Sub-functions answered without a transfer.
  Report(Int13(5, 0x80, 0, 0, 0) == INT13_STATUS_SUCCESS, "INT13 sub-function 5 answers success", 0);
  Report(Int13(0, 0x80, 0, 0, 0) == INT13_STATUS_UNSUPPORTED, "INT13 sub-function 0 is unsupported", 0);
  Report(Int13(12, 0x80, 0, 0, 0) == INT13_STATUS_REFUSED, "INT13 sub-function 12 is refused", 0);
  UINT8 Status = Int13At(gTest.Report->TestArea + kRequestOffset, 0x26, LEGACY_NVME_SUBFUNCTION_READ, 0x80, 0, 1,
                         gTest.Report->TestArea + kReadOffset);
  Report(Status == INT13_STATUS_REFUSED, "INT13 function 0x26 is refused", Status);
  Status = Int13(LEGACY_NVME_SUBFUNCTION_READ, 0x9F, 0, 1, gTest.Report->TestArea + kReadOffset);
  Report(Status == INT13_STATUS_REFUSED, "INT13 read of an unknown device number is refused", Status);

  // Everything from here on runs with an Asynchronous Event Request of
  // another SMM driver outstanding on the admin queue.
  AsyncEventRequestCase("SMM client leaves an Asynchronous Event Request outstanding");

  // Data the host wrote into the disk image before boot.
  UINT8 *Read = Area(kReadOffset);
  Status = Int13(LEGACY_NVME_SUBFUNCTION_READ, Peer->Namespaces[0]->LegacyDeviceNumber, kHostPatternLba,
                 kHostPatternBlocks, (UINT64)(UINTN)Read);
  UINT8 *Expected = Area(kDataOffset);
  FillPattern(Expected, Peer->Namespaces[0]->NamespaceId, kHostPatternLba, kHostPatternBlocks, 512);
  Report(Status == INT13_STATUS_SUCCESS && KitCompare(Read, Expected, kHostPatternBlocks * 512) == 0,
         "INT13 aligned read of sectors the host wrote", Status);

  WriteReadCase("INT13 aligned write and read, 512-byte blocks", 0, 100, 8, 0);
  WriteReadCase("INT13 multi-step write and read, 64 blocks over MDTS", 0, 1000, 64, 0);
  WriteReadCase("INT13 unaligned write and read through the bounce buffer", 0, 2000, 4, 2);
  WriteReadCase("INT13 aligned write and read, 4096-byte blocks, multi-step", 1, 10, 8, 0);
  WriteReadCase("INT13 write and read, separate metadata namespace", 2, 20, 4, 0);
  WriteReadCase("INT13 write and read, extended-LBA namespace", 3, 30, 4, 0);
  WriteReadCase("INT13 write and read, protection-information namespace", 4, 40, 4, 0);

  // A request block inside SMRAM must be left alone, and the service must
  // keep working afterwards.
  if (gTest.SmramBase != 0) {
    FillPattern(Expected, Peer->Namespaces[0]->NamespaceId, kHostPatternLba, 1, 512);  // the write cases reused it
    KitFill(Read, 0x5A, 512);
    Int13At(gTest.SmramBase + 0x100, LEGACY_NVME_FUNCTION, LEGACY_NVME_SUBFUNCTION_READ, 0x80, 0, 1,
            gTest.Report->TestArea + kReadOffset);
    Status = Int13(LEGACY_NVME_SUBFUNCTION_READ, Peer->Namespaces[0]->LegacyDeviceNumber, kHostPatternLba, 1,
                   (UINT64)(UINTN)Read);
    Report(Status == INT13_STATUS_SUCCESS && KitCompare(Read, Expected, 512) == 0,
           "INT13 request block in SMRAM is ignored, service survives", Status);
  } else {
    Report(false, "INT13 request block in SMRAM is ignored, service survives", 0xDEAD);
  }

  RunProtectionInformationTests();

  IdentifyCase(kThroughSoftwareSmi, "Identify through ExecuteNvmeCommand from an SMM driver (after legacy boot)");
  TemperatureEventCases();
  // Another request left outstanding, and INT13 and admin commands once more.
  AsyncEventRequestCase("SMM client leaves another Asynchronous Event Request outstanding");
  WriteReadCase("INT13 multi-step write and read after the event", 0, 1000, 64, 0);
  IdentifyCase(kThroughSoftwareSmi, "Identify with the second request outstanding");

  // Last: a controller stop takes I/O queue 1 down with it.
  VOR_QEMU_TEST_MESSAGE Result;
  bool Ok = TestClient(kThroughSoftwareSmi, VOR_QEMU_TEST_STOP_AND_SETUP, &Result) && Result.Found &&
            !EFI_ERROR(Result.Status) && !EFI_ERROR(Result.SetupStatus) && Result.AdminQueuesReady == 1;
  Report(Ok, "ControllerStop then AdminQueueSetup through the record's slots", (UINT32)Result.SetupStatus);
  IdentifyCase(kThroughSoftwareSmi, "Identify on the admin queues AdminQueueSetup brought up");

  KitPrint("VorQemuTest: %u passed, %u failed\n", gTest.Passed, gTest.Failed);
  KitExitQemu(gTest.Failed == 0 ? 0 : 1);
}

// ---- The settings configuration ---------------------------------------------------------
// Every namespace through both drivers' paths at MDTS 1, with the only
// Asynchronous Event Request the controller takes (aerl=0) outstanding and a
// second one it refuses at once, then a temperature event.
struct SettingsRange {
  const CHAR8 *Name;
  UINT32 Index;
  UINT64 Lba;
  UINT32 Blocks;
  UINT32 Misalign;
};
// The host checker lists the same ranges (SETTINGS_WRITES in run_qemu.py).
const SettingsRange kSettingsRanges[] = {
    {"settings: INT13 multi-step write and read, 4096-byte blocks", 0, 100, 5, 0},
    {"settings: INT13 bounced write and read, 4096-byte blocks", 0, 200, 3, 2},
    {"settings: INT13 multi-step write and read, PI type 2 first in 16 separate bytes", 1, 100, 33, 0},
    {"settings: INT13 bounced write and read, PI type 2 first in 16 separate bytes", 1, 200, 3, 2},
    {"settings: INT13 multi-step write and read, PI type 3 in 64 extended bytes, 4096-byte blocks", 2, 100, 5, 0},
    {"settings: INT13 bounced write and read, PI type 3 in 64 extended bytes, 4096-byte blocks", 2, 200, 3, 2},
    {"settings: INT13 multi-step write and read, PI type 1, 8 separate bytes, 4096-byte blocks", 3, 100, 5, 0},
    {"settings: INT13 bounced write and read, PI type 1, 8 separate bytes, 4096-byte blocks", 3, 200, 3, 2},
    // 15 blocks a command: the 8 protection bytes PRACT keeps off the host
    // count against MDTS.
    {"settings: INT13 multi-step write and read, PI type 2, 8 extended bytes", 4, 100, 31, 0},
    {"settings: INT13 bounced write and read, PI type 2, 8 extended bytes", 4, 200, 3, 2},
};

VOID RunSettingsTests() {
  const UINT8 *Identify = gTest.Report->Peer->IdentifyController;
  Report(Identify[NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET] == 1, "settings: the controller reports MDTS 1",
         Identify[NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET]);
  AsyncEventRequestCase("settings: SMM client leaves the one Asynchronous Event Request the controller takes");
  AsyncEventRequestCase("settings: a second request, over the controller's limit, completes at once with an error");
  AdminCase("settings: the next admin command takes that completion off the queue (Get Features)", kAdminGetFeatures,
            kFeatureNumberOfQueues, 0);
  for (const SettingsRange &Range : kSettingsRanges) {
    WriteReadCase(Range.Name, Range.Index, Range.Lba, Range.Blocks, Range.Misalign);
  }
  for (const SettingsRange &Range : kSettingsRanges) {
    if (Range.Index != 0) {
      ClientCheckedReadCase(Range.Name, Range.Index, Range.Lba, Range.Blocks, 0);
    }
  }
  IdentifyCase(kThroughSoftwareSmi, "settings: Identify through ExecuteNvmeCommand with the request outstanding");
  TemperatureEventCases();
  WriteReadCase("settings: INT13 multi-step write and read after the event", 0, 1000, 5, 0);
  VOR_QEMU_TEST_MESSAGE Result;
  const bool Ok = TestClient(kThroughSoftwareSmi, VOR_QEMU_TEST_STOP_AND_SETUP, &Result) && Result.Found &&
                  !EFI_ERROR(Result.Status) && !EFI_ERROR(Result.SetupStatus) && Result.AdminQueuesReady == 1;
  Report(Ok, "settings: ControllerStop then AdminQueueSetup through the record's slots", (UINT32)Result.SetupStatus);
  IdentifyCase(kThroughSoftwareSmi, "settings: Identify on the admin queues AdminQueueSetup brought up");
  KitPrint("VorQemuTest: %u passed, %u failed\n", gTest.Passed, gTest.Failed);
  KitExitQemu(gTest.Failed == 0 ? 0 : 1);
}

VOID EFIAPI OnTimer(EFI_EVENT, VOID *) {
  SetTimerFn SetTimer = (SetTimerFn)gTest.Bs->SetTimer;
  if (gTest.Step++ == 0) {
    if (EFI_ERROR(gTest.Bs->LocateProtocol(&gVorQemuPeerReportGuid, nullptr, (VOID **)&gTest.Report))) {
      KitPrint("VorQemuTest: FAIL the DXE peer did not hand the controller over\n");
      KitPrint("VorQemuTest: 0 passed, 1 failed\n");
      KitExitQemu(1);
    }
    RunTestsBeforeLegacyBoot();
    // Legacy boot: its notifications run once this callback returns.
    EFI_EVENT Legacy = nullptr;
    gTest.Bs->CreateEventEx(
        EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) EFIAPI {}, nullptr, &gEfiEventLegacyBootGuid, &Legacy);
    gTest.Bs->SignalEvent(Legacy);
    KitPrint("VorQemuTest: legacy boot signalled\n");
    SetTimer(gTest.Timer, kTimerRelative, kTickDelay);
    return;
  }
  if (gTest.Step == 2) {
    if (SettingsConfiguration()) {
      RunSettingsTests();
    } else {
      RunTests();
    }
  }
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *) {
  gTest.Bs->CloseEvent(Event);
  KitPrint("VorQemuTest: ready to boot\n");
  // The tests run from a timer, after every ready-to-boot notification
  // (the SMM core's among them) has run.
  if (!EFI_ERROR(gTest.Bs->CreateEvent(kEvtTimer | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTimer, nullptr, &gTest.Timer))) {
    ((SetTimerFn)gTest.Bs->SetTimer)(gTest.Timer, kTimerRelative, kTickDelay);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KitTestDriverDxeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  gTest.Bs = SystemTable->BootServices;
  EFI_STATUS Status =
      gTest.Bs->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, (VOID **)&gTest.Communication);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  if (!EFI_ERROR(gTest.Bs->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, (VOID **)&Access))) {
    EFI_SMRAM_DESCRIPTOR Ranges[8];
    UINTN Size = sizeof(Ranges);
    if (!EFI_ERROR(Access->GetCapabilities(Access, &Size, Ranges)) && Size >= sizeof(Ranges[0])) {
      gTest.SmramBase = Ranges[Size / sizeof(Ranges[0]) - 1].CpuStart;
    }
  }
  EFI_EVENT Event = nullptr;
  return gTest.Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid,
                                 &Event);
}
