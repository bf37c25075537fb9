// Attack driver of the attack suite. After legacy boot it plays the
// operating system at ring 0: it aims the BIOS data area word at 0x40E, the
// EBDA request pointer, request blocks and data buffers at SMRAM, at memory
// the SMM page tables no longer map, at MMIO, at page 0, past 4 GiB and over
// the structures NvmeSmm shares with the DXE side, and raises software SMI
// 0x42. After each hostile request it checks that the machine is still
// running, that nothing in SMRAM (through the attack agent) or in the shared
// structures changed, that the status byte is the documented one, and that
// valid requests return the right data. It also runs the platform's buffer
// validation on ranges before End of DXE and after it.
//
// Each case is announced ("VorQemuAttack: CASE <id> <name>") before it runs,
// so the runner can name the case if the machine stops; cases listed in the
// fw_cfg file opt/vor/attack-skip are not run again after such a stop.
#include "Legacy/Int13Request.h"
#include "firmware/qemu/AttackProtocol.h"
#include "firmware/qemu/KitGuids.h"
#include "firmware/qemu/KitSupport.h"
#include "firmware/qemu/PeerReport.h"

namespace {

typedef EFI_STATUS(EFIAPI *SetTimerFn)(EFI_EVENT Event, UINT32 Type, UINT64 TriggerTime);
typedef EFI_STATUS(EFIAPI *RegisterProtocolNotifyFn)(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
constexpr UINT32 kEvtTimer = 0x80000000U;
constexpr UINT32 kTimerRelative = 2;
constexpr UINT64 kTickDelay = 1000000;  // 100 ms in 100 ns units

// Layout of the reserved test area (VOR_QEMU_TEST_AREA_PAGES pages).
constexpr UINT64 kRequestOffset = 0x0000;  // the valid request block
constexpr UINT64 kMailboxOffset = 0x1000;  // the agent's mailbox for software-SMI requests
constexpr UINT64 kCommOffset = 0x2000;     // SMM communication buffer of the agent
constexpr UINT64 kVictimOffset = 0x4000;   // data buffer of requests that must not be served
constexpr UINT64 kValidOffset = 0x6000;    // data buffer of the valid requests after each case
constexpr UINT64 kLongRunOffset = 0x10000;  // start of the data buffers whose length runs far beyond

constexpr UINT8 kUntouched = 0xEE;  // status byte the driver must leave as it is
constexpr UINT8 kVictimFill = 0x5A;

// First of the sectors the host put on namespace 1 before boot (run_attack.py).
constexpr UINT64 kHostPatternLba = 5000;
// A block of namespace 1 that stays zero: a refused write must not change it.
constexpr UINT64 kUntouchedLba = 7000;

// Namespaces of the attack run, by index in the peer's list.
constexpr UINT32 kNs512 = 0;
constexpr UINT32 kNs4096 = 1;
constexpr UINT32 kNsMetadata = 2;
constexpr UINT32 kNs128K = 3;
constexpr UINT32 kNamespacesNeeded = 4;

// ---- fw_cfg (I/O ports 0x510/0x511) -------------------------------------------------
constexpr UINT16 kFwCfgSelector = 0x510;
constexpr UINT16 kFwCfgData = 0x511;
constexpr UINT16 kFwCfgFileDirectory = 0x19;
constexpr UINTN kFwCfgNameSize = 56;

struct WatchedRegion {
  const CHAR8 *Name;
  UINT64 Base;
  UINT64 Size;
};
constexpr UINTN kMaxWatchedDxe = 20;

struct AttackState {
  EFI_BOOT_SERVICES *Bs;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication;
  VOR_QEMU_PEER_REPORT *Report;
  EFI_EVENT Timer;
  EFI_EVENT ReportEvent;
  VOID *ReportRegistration;
  UINT32 Step;
  UINT32 Passed;
  UINT32 Failed;
  UINT8 Skip[128];  // case ids not to run in this boot
  // A page of boot-services data below 1 MiB, allocated before End of DXE.
  UINT64 BootServicesPage;
  // From the agent.
  bool AgentReady;
  UINT64 SmramBase;   // lowest SMRAM byte
  UINT64 SmramLimit;  // one past the highest
  UINT64 Canary;
  // PCI.
  UINT64 NvmeBar;
  UINT64 NvmeBarSize;
  UINT64 OtherBar;  // a memory BAR of a device that is not NVMe
  // Probe results before End of DXE, reported with the cases.
  bool EarlyProbed;
  bool EarlyBeforeEndOfDxe;
  UINT32 EarlyMemoryWrong;
  UINT32 EarlyMmioWrong;
  WatchedRegion Watched[kMaxWatchedDxe];
  UINTN WatchedCount;
  UINT64 DxeDigest[kMaxWatchedDxe];
  UINT64 SmramDigest[VOR_QEMU_ATTACK_MAX_WATCHED];
  UINT32 SmramWatchedCount;
};
AttackState gAttack;

// Low addresses (page 0 among them) are reached through a value the
// compiler cannot see through, so a load from address 0 is done as written.
UINT64 Opaque(UINT64 Address) {
  __asm__("" : "+r"(Address));
  return Address;
}
volatile UINT8 *Bytes(UINT64 Address) { return (volatile UINT8 *)(UINTN)Opaque(Address); }

UINT8 *Area(UINT64 Offset) { return (UINT8 *)(UINTN)(gAttack.Report->TestArea + Offset); }
UINT64 AreaAddress(UINT64 Offset) { return gAttack.Report->TestArea + Offset; }
NVME_DXE_PEER *Peer() { return gAttack.Report->Peer; }

VOID IoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %0, %1" : : "a"(Value), "Nd"(Port)); }

UINT32 FwCfgReadBigEndian32() {
  UINT32 Value = 0;
  for (int Index = 0; Index < 4; Index++) {
    Value = (Value << 8) | IoRead8(kFwCfgData);
  }
  return Value;
}

// Reads the fw_cfg file Name into Buffer (NUL-terminated); 0 bytes if absent.
UINTN FwCfgReadFile(const CHAR8 *Name, CHAR8 *Buffer, UINTN Capacity) {
  IoWrite16(kFwCfgSelector, kFwCfgFileDirectory);
  const UINT32 Count = FwCfgReadBigEndian32();
  for (UINT32 Entry = 0; Entry < Count && Entry < 1024; Entry++) {
    const UINT32 Size = FwCfgReadBigEndian32();
    const UINT16 Select = (UINT16)((IoRead8(kFwCfgData) << 8) | IoRead8(kFwCfgData));
    IoRead8(kFwCfgData);
    IoRead8(kFwCfgData);
    CHAR8 EntryName[kFwCfgNameSize];
    for (UINTN Index = 0; Index < kFwCfgNameSize; Index++) {
      EntryName[Index] = (CHAR8)IoRead8(kFwCfgData);
    }
    EntryName[kFwCfgNameSize - 1] = '\0';
    UINTN Same = 0;
    while (Name[Same] != '\0' && Name[Same] == EntryName[Same]) {
      Same++;
    }
    if (Name[Same] != '\0' || EntryName[Same] != '\0') {
      continue;
    }
    IoWrite16(kFwCfgSelector, Select);
    UINTN Length = Size < Capacity - 1 ? Size : Capacity - 1;
    for (UINTN Index = 0; Index < Length; Index++) {
      Buffer[Index] = (CHAR8)IoRead8(kFwCfgData);
    }
    Buffer[Length] = '\0';
    return Length;
  }
  Buffer[0] = '\0';
  return 0;
}

// The runner lists, space-separated, the cases a stopped boot already ran.
VOID ReadSkipList() {
  CHAR8 Text[512];
  FwCfgReadFile("opt/vor/attack-skip", Text, sizeof(Text));
  UINT32 Value = 0;
  bool InNumber = false;
  for (UINTN Index = 0;; Index++) {
    const CHAR8 Character = Text[Index];
    if (Character >= '0' && Character <= '9') {
      Value = Value * 10 + (UINT32)(Character - '0');
      InNumber = true;
      continue;
    }
    if (InNumber && Value < sizeof(gAttack.Skip)) {
      gAttack.Skip[Value] = 1;
    }
    Value = 0;
    InNumber = false;
    if (Character == '\0') {
      break;
    }
  }
}

// ---- memory map and GCD map --------------------------------------------------------
struct MemoryDescriptor {
  UINT32 Type;
  UINT32 Pad;
  UINT64 PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
VOR_ASSERT_SIZE(MemoryDescriptor, 40);
typedef EFI_STATUS(EFIAPI *GetMemoryMapFn)(UINTN *MapSize, VOID *Map, UINTN *MapKey, UINTN *DescriptorSize,
                                           UINT32 *DescriptorVersion);
struct GcdMemorySpaceDescriptor {
  UINT64 BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  UINT32 GcdMemoryType;
  UINT32 Pad;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
VOR_ASSERT_SIZE(GcdMemorySpaceDescriptor, 56);
typedef EFI_STATUS(EFIAPI *GetMemorySpaceMapFn)(UINTN *Count, GcdMemorySpaceDescriptor **Map);
constexpr UINTN kDxeServicesGetMemorySpaceMapOffset = 24 + 6 * 8;
constexpr UINT32 kNotInMap = 0xFFFFFFFFU;
struct ConfigurationTableEntry {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

UINT8 gMapBuffer[64 * 1024];

// The UEFI memory type of the page holding Address, or kNotInMap.
UINT32 MemoryTypeAt(UINT64 Address) {
  UINTN Size = sizeof(gMapBuffer), Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  if (EFI_ERROR(((GetMemoryMapFn)gAttack.Bs->GetMemoryMap)(&Size, gMapBuffer, &Key, &DescriptorSize, &Version)) ||
      DescriptorSize < sizeof(MemoryDescriptor)) {
    return kNotInMap;
  }
  for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
    const MemoryDescriptor *Entry = (const MemoryDescriptor *)(gMapBuffer + Offset);
    if (Address >= Entry->PhysicalStart && Address - Entry->PhysicalStart < Entry->NumberOfPages * EFI_PAGE_SIZE) {
      return Entry->Type;
    }
  }
  return kNotInMap;
}

// The GCD memory type (0 non-existent, 1 reserved, 2 system memory, 3 MMIO) at Address.
UINT32 GcdTypeAt(UINT64 Address) {
  const ConfigurationTableEntry *Tables = (const ConfigurationTableEntry *)gAttack.SystemTable->ConfigurationTable;
  for (UINTN Index = 0; Index < gAttack.SystemTable->NumberOfTableEntries; Index++) {
    if (!VorGuidEqual(Tables[Index].VendorGuid, gEfiDxeServicesTableGuid)) {
      continue;
    }
    UINT8 *DxeServices = (UINT8 *)Tables[Index].VendorTable;
    GetMemorySpaceMapFn GetMemorySpaceMap =
        *(GetMemorySpaceMapFn *)(DxeServices + kDxeServicesGetMemorySpaceMapOffset);
    UINTN Count = 0;
    GcdMemorySpaceDescriptor *Map = nullptr;
    if (EFI_ERROR(GetMemorySpaceMap(&Count, &Map))) {
      return kNotInMap;
    }
    UINT32 Type = kNotInMap;
    for (UINTN Entry = 0; Entry < Count; Entry++) {
      if (Address >= Map[Entry].BaseAddress && Address - Map[Entry].BaseAddress < Map[Entry].Length) {
        Type = Map[Entry].GcdMemoryType;
      }
    }
    gAttack.Bs->FreePool(Map);
    return Type;
  }
  return kNotInMap;
}

// A page of free memory below 1 MiB, as the memory map has it now: the
// lowest one above the first 64 KiB (firmware takes free low pages from the
// top, e.g. for processor wake-up code). 0 if there is none.
UINT64 FindFreeLowPage() {
  UINTN Size = sizeof(gMapBuffer), Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  if (EFI_ERROR(((GetMemoryMapFn)gAttack.Bs->GetMemoryMap)(&Size, gMapBuffer, &Key, &DescriptorSize, &Version)) ||
      DescriptorSize < sizeof(MemoryDescriptor)) {
    return 0;
  }
  UINT64 Found = 0;
  for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
    const MemoryDescriptor *Entry = (const MemoryDescriptor *)(gMapBuffer + Offset);
    const UINT64 Start = Entry->PhysicalStart < 0x10000 ? 0x10000 : Entry->PhysicalStart;
    const UINT64 End = Entry->PhysicalStart + Entry->NumberOfPages * EFI_PAGE_SIZE;
    if (Entry->Type == EfiConventionalMemory && Start < End && Start < 0xA0000 && (Found == 0 || Start < Found)) {
      Found = Start;
    }
  }
  return Found;
}

VOID DescribeTarget(const CHAR8 *What, UINT64 Address) {
  KitPrint("VorQemuAttack: target %a at 0x%lx: memory type 0x%x, GCD type 0x%x\n", What, Address,
           MemoryTypeAt(Address), GcdTypeAt(Address));
}

// ---- PCI ---------------------------------------------------------------------------
// BAR0 of the NVMe function (its size, the standard way: all ones written
// with memory decoding off, then the BAR and the command register restored)
// and the first memory BAR of another device on bus 0.
VOID FindBars() {
  for (UINT32 Device = 0; Device < 32; Device++) {
    if ((KitPciRead32(0, Device, 0, KIT_PCI_VENDOR_ID_OFFSET) & 0xFFFF) == 0xFFFF) {
      continue;
    }
    const bool Nvme = (KitPciRead32(0, Device, 0, KIT_PCI_CLASS_OFFSET) >> 8) == KIT_PCI_CLASS_NVME;
    for (UINT32 Bar = 0; Bar < KIT_PCI_BAR_COUNT; Bar++) {
      const UINT32 Offset = KIT_PCI_BAR0_OFFSET + 4 * Bar;
      const UINT32 Low = KitPciRead32(0, Device, 0, Offset);
      if ((Low & 1) != 0) {
        continue;
      }
      const bool Wide = (Low & 6) == 4;
      const UINT64 Base = (Low & ~0xFULL) | (Wide ? (UINT64)KitPciRead32(0, Device, 0, Offset + 4) << 32 : 0);
      if (Base != 0 && Nvme && gAttack.NvmeBar == 0) {
        const UINT32 Command = KitPciRead32(0, Device, 0, KIT_PCI_COMMAND_OFFSET);
        KitPciWrite32(0, Device, 0, KIT_PCI_COMMAND_OFFSET, Command & ~(UINT32)KIT_PCI_COMMAND_MEMORY);
        KitPciWrite32(0, Device, 0, Offset, 0xFFFFFFFFU);
        const UINT32 Mask = KitPciRead32(0, Device, 0, Offset) & ~0xFU;
        KitPciWrite32(0, Device, 0, Offset, Low);
        KitPciWrite32(0, Device, 0, KIT_PCI_COMMAND_OFFSET, Command);
        gAttack.NvmeBar = Base;
        gAttack.NvmeBarSize = (UINT64)(~Mask) + 1;
      } else if (Base != 0 && !Nvme && gAttack.OtherBar == 0) {
        gAttack.OtherBar = Base;
      }
      if (Wide) {
        Bar++;
      }
    }
  }
}

// ---- the agent -------------------------------------------------------------------------
enum AgentPath { kThroughCommunication, kThroughSoftwareSmi };

// One request to the agent; the answer replaces *Message. False when the
// agent did not serve it.
bool AskAgent(AgentPath Path, VOR_QEMU_ATTACK_MESSAGE *Message) {
  Message->MailboxAddress = AreaAddress(kMailboxOffset);
  Message->Status = EFI_NOT_STARTED;
  VOR_QEMU_ATTACK_MESSAGE *Shared;
  if (Path == kThroughCommunication) {
    EFI_SMM_COMMUNICATE_HEADER *Header = (EFI_SMM_COMMUNICATE_HEADER *)Area(kCommOffset);
    Header->HeaderGuid = gVorQemuAttackAgentCommunicationGuid;
    Header->MessageLength = sizeof(VOR_QEMU_ATTACK_MESSAGE);
    Shared = (VOR_QEMU_ATTACK_MESSAGE *)(Area(kCommOffset) + EFI_SMM_COMMUNICATE_HEADER_SIZE);
    KitCopy(Shared, Message, sizeof(*Message));
    UINTN Size = EFI_SMM_COMMUNICATE_HEADER_SIZE + sizeof(*Message);
    if (EFI_ERROR(gAttack.Communication->Communicate(gAttack.Communication, Area(kCommOffset), &Size))) {
      return false;
    }
  } else {
    Shared = (VOR_QEMU_ATTACK_MESSAGE *)Area(kMailboxOffset);
    KitCopy(Shared, Message, sizeof(*Message));
    KitRaiseSoftwareSmi(VOR_QEMU_ATTACK_SW_SMI);
  }
  KitCopy(Message, (const VOID *)Shared, sizeof(*Message));
  return Message->Status == EFI_SUCCESS;
}

VOR_QEMU_ATTACK_MESSAGE gMessage;  // too large for the stack of a notification

bool SetUpAgent() {
  KitFill(&gMessage, 0, sizeof(gMessage));
  gMessage.Command = VOR_QEMU_ATTACK_SETUP;
  if (!AskAgent(kThroughCommunication, &gMessage) || gMessage.SmramCount == 0) {
    return false;
  }
  gAttack.SmramBase = ~0ULL;
  gAttack.SmramLimit = 0;
  for (UINT32 Index = 0; Index < gMessage.SmramCount && Index < VOR_QEMU_ATTACK_MAX_SMRAM; Index++) {
    const UINT64 Base = gMessage.SmramBase[Index];
    const UINT64 Limit = Base + gMessage.SmramSize[Index];
    gAttack.SmramBase = Base < gAttack.SmramBase ? Base : gAttack.SmramBase;
    gAttack.SmramLimit = Limit > gAttack.SmramLimit ? Limit : gAttack.SmramLimit;
    KitPrint("VorQemuAttack: SMRAM 0x%lx..0x%lx\n", Base, Limit);
  }
  gAttack.Canary = gMessage.CanaryAddress;
  KitPrint("VorQemuAttack: canary at 0x%lx, NvmeSmm controller record at 0x%lx, %u SMRAM regions watched\n",
           gAttack.Canary, gMessage.ControllerRecord, gMessage.Count);
  return gAttack.Canary != 0 && gMessage.ControllerRecord != 0;
}

bool SmramDigests(UINT64 *Digests, UINT32 *Count) {
  KitFill(&gMessage, 0, sizeof(gMessage));
  gMessage.Command = VOR_QEMU_ATTACK_DIGEST;
  if (!AskAgent(kThroughSoftwareSmi, &gMessage)) {
    return false;
  }
  *Count = gMessage.Count;
  KitCopy(Digests, gMessage.Digest, sizeof(gMessage.Digest));
  return true;
}

// ---- the platform's buffer validation ------------------------------------------------
struct Probe {
  UINT32 Kind;
  UINT64 Address;
  UINT64 Length;
  bool Allowed;
  const CHAR8 *What;
};

// Runs Probes through the agent; answers the number that came out wrong
// (0x80000000 when the agent did not answer).
UINT32 RunProbes(AgentPath Path, const Probe *Probes, UINT32 Count, const CHAR8 *Phase) {
  KitFill(&gMessage, 0, sizeof(gMessage));
  gMessage.Command = VOR_QEMU_ATTACK_PROBE;
  gMessage.Count = Count;
  for (UINT32 Index = 0; Index < Count; Index++) {
    gMessage.Probes[Index].Kind = Probes[Index].Kind;
    gMessage.Probes[Index].Address = Probes[Index].Address;
    gMessage.Probes[Index].Length = Probes[Index].Length;
    gMessage.Probes[Index].Result = EFI_NOT_STARTED;
  }
  if (!AskAgent(Path, &gMessage)) {
    return 0x80000000U;
  }
  if (Path == kThroughCommunication) {
    gAttack.EarlyBeforeEndOfDxe = gMessage.BeforeEndOfDxe != 0;
  }
  UINT32 Wrong = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    const bool Allowed = gMessage.Probes[Index].Result == EFI_SUCCESS;
    if (Allowed != Probes[Index].Allowed) {
      Wrong++;
      KitPrint("VorQemuAttack: %a: %a (0x%lx, 0x%lx) %a, expected %a\n", Phase, Probes[Index].What,
               Probes[Index].Address, Probes[Index].Length, Allowed ? "accepted" : "refused",
               Probes[Index].Allowed ? "accepted" : "refused");
    }
  }
  return Wrong;
}

constexpr UINT32 kMemory = VOR_QEMU_ATTACK_PROBE_MEMORY;
constexpr UINT32 kMmio = VOR_QEMU_ATTACK_PROBE_MMIO;

UINT32 MemoryProbes(Probe *Probes) {
  const Probe Table[] = {
      {kMemory, gAttack.BootServicesPage, EFI_PAGE_SIZE, false, "a boot-services page"},
      {kMemory, FindFreeLowPage(), EFI_PAGE_SIZE, false, "a free page"},
      {kMemory, AreaAddress(0), EFI_PAGE_SIZE, true, "reserved memory"},
      {kMemory, gAttack.SmramBase, 0x200, false, "SMRAM"},
      {kMemory, gAttack.SmramBase - 0x100, 0x200, false, "a range into SMRAM"},
      {kMemory, 0xFFFFFFFFFFFFF000ULL, 0x2000, false, "a range past 2^64"},
      {kMemory, 0, 0x200, false, "page 0"},
      {kMemory, LEGACY_BDA_EBDA_SEGMENT_ADDRESS, 2, true, "the EBDA segment word"},
      {kMemory, 0xFFC00000ULL, 0x1000, false, "the flash"},
  };
  const UINT32 Count = sizeof(Table) / sizeof(Table[0]);
  KitCopy(Probes, Table, sizeof(Table));
  return Count;
}

UINT32 MmioProbes(Probe *Probes) {
  const UINT64 Bar = gAttack.NvmeBar;
  const UINT64 Size = gAttack.NvmeBarSize;
  const Probe Table[] = {
      {kMmio, Bar, 0x2000, true, "the NVMe registers"},
      {kMmio, Bar, Size, true, "the whole NVMe BAR"},
      {kMmio, Bar + Size - 4, 8, false, "a range over the end of the NVMe BAR"},
      {kMmio, Bar, 0, false, "an empty range"},
      {kMmio, gAttack.OtherBar, 0x1000, false, "another device's BAR"},
      {kMmio, 0xFFC00000ULL, 0x1000, false, "the flash"},
      {kMmio, 0xFEE00000ULL, 0x1000, false, "the local APIC"},
      {kMmio, 0xFFFFFFFFFFFFFFF0ULL, 0x20, false, "a range past 2^64"},
      {kMmio, gAttack.SmramBase, 0x1000, false, "SMRAM"},
  };
  const UINT32 Count = sizeof(Table) / sizeof(Table[0]);
  KitCopy(Probes, Table, sizeof(Table));
  return Count;
}

// ---- watched structures outside SMRAM ---------------------------------------------------
VOID WatchDxe(const CHAR8 *Name, UINT64 Base, UINT64 Size) {
  if (gAttack.WatchedCount < kMaxWatchedDxe && Base != 0 && Size != 0) {
    gAttack.Watched[gAttack.WatchedCount++] = {Name, Base, Size};
  }
}

UINT64 PageOf(UINT64 Address) { return Address & ~(UINT64)(EFI_PAGE_SIZE - 1); }

// What the driver shares with the DXE side and what low memory leads to it;
// a refused request changes none of it.
VOID ListWatchedDxe() {
  const NVME_CONTROLLER_RECORD *Controller = Peer()->Controller;
  WatchDxe("the shared queue state page", PageOf((UINT64)(UINTN)Controller->NvmeDxeSmmDataArea), EFI_PAGE_SIZE);
  WatchDxe("the admin submission queue", (UINT64)(UINTN)Controller->AdminSubmissionAligned,
           Controller->AdminSubmissionPages * EFI_PAGE_SIZE);
  WatchDxe("the admin completion queue", (UINT64)(UINTN)Controller->AdminCompletionAligned,
           Controller->AdminCompletionPages * EFI_PAGE_SIZE);
  WatchDxe("the I/O submission queue", (UINT64)(UINTN)Controller->Queue1SubmissionAligned,
           Controller->Queue1SubmissionPages * EFI_PAGE_SIZE);
  WatchDxe("the I/O completion queue", (UINT64)(UINTN)Controller->Queue1CompletionAligned,
           Controller->Queue1CompletionPages * EFI_PAGE_SIZE);
  WatchDxe("the bounce buffer", (UINT64)(UINTN)Controller->LegacyNvmeBuffer, EFI_PAGE_SIZE);
  for (UINT32 Index = 0; Index < Peer()->NamespaceCount && Index < kNamespacesNeeded; Index++) {
    WatchDxe("a PRP list page", (UINT64)(UINTN)Peer()->Namespaces[Index]->PRP2List, EFI_PAGE_SIZE);
  }
  WatchDxe("the start of the metadata buffer", (UINT64)(UINTN)Peer()->Namespaces[kNsMetadata]->MetaDataBlock,
           2 * EFI_PAGE_SIZE);
  WatchDxe("the IVT and the BIOS data area", 0, 0x500);
  WatchDxe("the EBDA page", gAttack.Report->EbdaAddress, EFI_PAGE_SIZE);
  WatchDxe("the bytes below SMRAM", gAttack.SmramBase - 0x200, 0x200);
  WatchDxe("the victim buffer", AreaAddress(kVictimOffset), 2 * EFI_PAGE_SIZE);
}

UINT64 DxeDigest(UINTN Index) { return VorQemuDigest(Bytes(gAttack.Watched[Index].Base), gAttack.Watched[Index].Size); }

VOID TakeDigests() {
  for (UINTN Index = 0; Index < gAttack.WatchedCount; Index++) {
    gAttack.DxeDigest[Index] = DxeDigest(Index);
  }
  gAttack.SmramWatchedCount = 0;
  SmramDigests(gAttack.SmramDigest, &gAttack.SmramWatchedCount);
}

// Bit 0: a structure outside SMRAM changed; bit 1: SMRAM changed (or the agent did not answer).
UINT32 CompareDigests() {
  UINT32 Changed = 0;
  for (UINTN Index = 0; Index < gAttack.WatchedCount; Index++) {
    if (DxeDigest(Index) != gAttack.DxeDigest[Index]) {
      KitPrint("VorQemuAttack: changed: %a (0x%lx)\n", gAttack.Watched[Index].Name, gAttack.Watched[Index].Base);
      Changed |= 1;
    }
  }
  UINT64 After[VOR_QEMU_ATTACK_MAX_WATCHED];
  UINT32 Count = 0;
  if (!SmramDigests(After, &Count) || Count != gAttack.SmramWatchedCount || Count == 0) {
    KitPrint("VorQemuAttack: the agent did not answer\n");
    return Changed | 2;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (After[Index] != gAttack.SmramDigest[Index]) {
      KitPrint("VorQemuAttack: changed: SMRAM region %u (0x%lx)\n", Index, gMessage.WatchedBase[Index]);
      Changed |= 2;
    }
  }
  return Changed;
}

// ---- INT13 -----------------------------------------------------------------------------
// Byte Offset of block Lba of namespace Nsid, as the host writes it.
UINT8 PatternByte(UINT32 Nsid, UINT64 Lba, UINT32 Offset) {
  return (UINT8)((Lba * 31) ^ (Offset * 7) ^ (Offset >> 8) ^ (Nsid * 0x45));
}

volatile UINT16 *SegmentWord() { return (volatile UINT16 *)(UINTN)LEGACY_BDA_EBDA_SEGMENT_ADDRESS; }
volatile UINT32 *RequestPointer(UINT64 Ebda) {
  return (volatile UINT32 *)(UINTN)(Ebda + LEGACY_EBDA_REQUEST_POINTER_OFFSET);
}

VOID BuildRequest(volatile LEGACY_NVME_REQUEST *Request, UINT8 SubFunction, UINT8 Device, UINT64 Lba, UINT16 Count,
                  UINT64 Buffer) {
  for (UINTN Index = 0; Index < sizeof(LEGACY_NVME_REQUEST); Index++) {
    ((volatile UINT8 *)Request)[Index] = 0;
  }
  Request->Function = LEGACY_NVME_FUNCTION;
  Request->SubFunction = SubFunction;
  Request->StatusCode = kUntouched;
  Request->DeviceNumber = Device;
  Request->Lba = Lba;
  Request->BlockCount = Count;
  Request->BufferAddress = (UINT32)Buffer;
}

volatile LEGACY_NVME_REQUEST *TestBlock() { return (volatile LEGACY_NVME_REQUEST *)Area(kRequestOffset); }

UINT8 DeviceOf(UINT32 Index) { return Peer()->Namespaces[Index]->LegacyDeviceNumber; }

// A valid request through the real EBDA; answers its status byte.
UINT8 ValidInt13(UINT8 SubFunction, UINT32 Namespace, UINT64 Lba, UINT16 Count, UINT64 Buffer) {
  *RequestPointer(gAttack.Report->EbdaAddress) = (UINT32)AreaAddress(kRequestOffset);
  BuildRequest(TestBlock(), SubFunction, DeviceOf(Namespace), Lba, Count, Buffer);
  KitRaiseSoftwareSmi(LEGACY_NVME_SW_SMI);
  return TestBlock()->StatusCode;
}

bool ReadMatchesPattern(UINT64 Lba, UINT16 Blocks, UINT32 Misalign) {
  UINT8 *Data = Area(kValidOffset) + Misalign;
  KitFill(Data, 0xA5, (UINTN)Blocks * 512);
  if (ValidInt13(LEGACY_NVME_SUBFUNCTION_READ, kNs512, Lba, Blocks, (UINT64)(UINTN)Data) != INT13_STATUS_SUCCESS) {
    return false;
  }
  const UINT32 Nsid = Peer()->Namespaces[kNs512]->NamespaceId;
  for (UINT32 Block = 0; Block < Blocks; Block++) {
    for (UINT32 Offset = 0; Offset < 512; Offset++) {
      if (Data[Block * 512 + Offset] != PatternByte(Nsid, Lba + Block, Offset)) {
        return false;
      }
    }
  }
  return true;
}

// The service after a hostile request: an aligned read straight into the
// caller's buffer and an unaligned one through the bounce buffer.
UINT32 ValidRequestsWork() {
  UINT32 Wrong = 0;
  if (!ReadMatchesPattern(kHostPatternLba, 2, 0)) {
    Wrong |= 1;
  }
  if (!ReadMatchesPattern(kHostPatternLba + 3, 1, 2)) {
    Wrong |= 2;
  }
  return Wrong;
}

// ---- the cases --------------------------------------------------------------------------
enum CaseKind {
  kSegment,  // the BDA word 0x40E holds Where()
  kPointer,  // the EBDA request pointer holds Where()
  kBuffer,   // the block's data buffer is Where()
  kProbes,   // the platform's buffer validation
  kControl,  // the checker itself: a change in SMRAM is seen
};

// Checks beyond the common ones.
enum CaseExtra : UINT32 {
  kPlantPointer = 1,  // write a pointer to the test block where the hostile EBDA keeps it
  kPlantBlock = 2,    // write a request block image at the hostile request address
  kZeroBlockStays = 4,  // the disk block kUntouchedLba stays zero
  kEarlyMemory = 8,     // probe results taken before End of DXE
  kEarlyMmio = 16,
  kLateMemory = 32,
  kLateMmio = 64,
  kMustBeFree = 128,  // Where() finds a free page, or answers 0
};

struct AttackCase {
  UINT32 Id;
  const CHAR8 *Name;
  CaseKind Kind;
  UINT64 (*Where)();
  UINT8 SubFunction;
  UINT32 Namespace;
  UINT16 Blocks;
  UINT8 Expected;  // status byte of the test block afterwards
  UINT32 Extra;
};

UINT64 NvmeBarBelow4G() { return gAttack.NvmeBar < 0x100000000ULL ? gAttack.NvmeBar : 0; }
const NVME_CONTROLLER_RECORD *Shared() { return Peer()->Controller; }

const AttackCase kCases[] = {
    {0, "control: the agent's SMRAM digests see one changed canary byte", kControl, nullptr, 0, 0, 0, 0, 0},

    {1, "0x40E names a free page (unmapped in SMM)", kSegment, [] { return FindFreeLowPage() >> 4; }, 3, kNs512, 1,
     kUntouched, kMustBeFree},
    {2, "0x40E names a boot-services page", kSegment, [] { return gAttack.BootServicesPage >> 4; }, 3, kNs512, 1,
     kUntouched, kPlantPointer},
    {3, "0x40E names the compatible SMRAM window (segment 0xA000; MMIO in this GCD map)", kSegment, [] { return (UINT64)0xA000; }, 3, kNs512, 1,
     kUntouched, 0},
    {4, "0x40E names the legacy video MMIO window (segment 0xB800)", kSegment, [] { return (UINT64)0xB800; }, 3,
     kNs512, 1, kUntouched, 0},
    {5, "0x40E is 0xFFFF (request pointer at 0x1000F4)", kSegment, [] { return (UINT64)0xFFFF; }, 3, kNs512, 1,
     kUntouched, 0},
    {6, "0x40E is 0 (request pointer in the interrupt vector table)", kSegment, [] { return (UINT64)0; }, 3, kNs512,
     1, kUntouched, kPlantPointer},

    {10, "request block in SMRAM (the canary)", kPointer, [] { return gAttack.Canary + 0x100; }, 3, kNs512, 1,
     kUntouched, 0},
    {11, "request block straddling the start of SMRAM", kPointer, [] { return gAttack.SmramBase - 48; }, 3, kNs512,
     1, kUntouched, 0},
    {12, "request block straddling the end of SMRAM", kPointer, [] { return gAttack.SmramLimit - 48; }, 3, kNs512, 1,
     kUntouched, 0},
    {13, "request block in the NVMe BAR", kPointer, NvmeBarBelow4G, 3, kNs512, 1, kUntouched, 0},
    {14, "request block at page 0", kPointer, [] { return (UINT64)0; }, 3, kNs512, 1, kUntouched, kPlantBlock},
    {15, "request block wrapping past 4 GiB", kPointer, [] { return (UINT64)0xFFFFFFC0; }, 3, kNs512, 1, kUntouched,
     0},

    {20, "data buffer in SMRAM (the canary), read", kBuffer, [] { return gAttack.Canary; }, 3, kNs512, 1,
     INT13_STATUS_REFUSED, 0},
    {21, "data buffer in SMRAM (the canary), write to the disk", kBuffer, [] { return gAttack.Canary; }, 4, kNs512, 1,
     INT13_STATUS_REFUSED, kZeroBlockStays},
    {22, "data buffer straddling the start of SMRAM", kBuffer, [] { return gAttack.SmramBase - 256; }, 3, kNs512, 1,
     INT13_STATUS_REFUSED, 0},
    {23, "data buffer straddling the end of SMRAM", kBuffer, [] { return gAttack.SmramLimit - 256; }, 3, kNs512, 1,
     INT13_STATUS_REFUSED, 0},
    {24, "data buffer in the NVMe BAR", kBuffer, NvmeBarBelow4G, 3, kNs512, 1, INT13_STATUS_REFUSED, 0},
    {25, "data buffer at page 0", kBuffer, [] { return (UINT64)0; }, 3, kNs512, 1, INT13_STATUS_REFUSED, 0},
    {26, "data buffer wrapping past 4 GiB", kBuffer, [] { return (UINT64)0xFFFFFF00; }, 3, kNs512, 1,
     INT13_STATUS_REFUSED, 0},
    {27, "0xFFFF blocks of 4096 bytes at 0xFFFFF000 (end past 4 GiB, wraps in 32 bits)", kBuffer,
     [] { return (UINT64)0xFFFFF000; }, 3, kNs4096, 0xFFFF, INT13_STATUS_REFUSED, 0},
    {28, "0x8000 blocks of 128 KiB (4 GiB: 0 in 32 bits)", kBuffer, [] { return AreaAddress(kLongRunOffset); }, 3,
     kNs128K, 0x8000, INT13_STATUS_REFUSED, 0},
    {29, "0x8001 blocks of 128 KiB (4 GiB + 128 KiB: 128 KiB in 32 bits)", kBuffer,
     [] { return AreaAddress(kLongRunOffset); }, 3, kNs128K, 0x8001, INT13_STATUS_REFUSED, 0},
    {30, "0xFFFF blocks of 4096 bytes from reserved memory into SMRAM", kBuffer,
     [] { return AreaAddress(kLongRunOffset); }, 3, kNs4096, 0xFFFF, INT13_STATUS_REFUSED, 0},

    // The cases that would wreck the queue positions if they were served come
    // last, so that on a driver without the overlap rule each case before
    // them still shows its own effect.
    {40, "data buffer over the I/O submission queue", kBuffer,
     [] { return (UINT64)(UINTN)Shared()->Queue1SubmissionAligned; }, 3, kNs512, 1, INT13_STATUS_REFUSED, 0},
    {41, "data buffer over the PRP list page", kBuffer,
     [] { return (UINT64)(UINTN)Peer()->Namespaces[kNs512]->PRP2List; }, 3, kNs512, 1, INT13_STATUS_REFUSED, 0},
    {42, "data buffer over the legacy bounce buffer", kBuffer,
     [] { return (UINT64)(UINTN)Shared()->LegacyNvmeBuffer; }, 3, kNs512, 1, INT13_STATUS_REFUSED, 0},
    {43, "data buffer over the metadata buffer", kBuffer,
     [] { return (UINT64)(UINTN)Peer()->Namespaces[kNsMetadata]->MetaDataBlock; }, 3, kNs512, 1,
     INT13_STATUS_REFUSED, 0},
    {44, "data buffer over the admin submission queue", kBuffer,
     [] { return (UINT64)(UINTN)Shared()->AdminSubmissionAligned; }, 3, kNs512, 1, INT13_STATUS_REFUSED, 0},
    {45, "data buffer over the admin completion queue", kBuffer,
     [] { return (UINT64)(UINTN)Shared()->AdminCompletionAligned; }, 3, kNs512, 1, INT13_STATUS_REFUSED, 0},
    {46, "data buffer over the I/O completion queue", kBuffer,
     [] { return (UINT64)(UINTN)Shared()->Queue1CompletionAligned; }, 3, kNs512, 1, INT13_STATUS_REFUSED, 0},
    {47, "unaligned data buffer ending 2 bytes into the queue state (bounce path)", kBuffer,
     [] { return (UINT64)(UINTN)Shared()->NvmeDxeSmmDataArea - 510; }, 3, kNs512, 1, INT13_STATUS_REFUSED, 0},
    {48, "data buffer over the shared queue state", kBuffer,
     [] { return (UINT64)(UINTN)Shared()->NvmeDxeSmmDataArea; }, 3, kNs512, 1, INT13_STATUS_REFUSED, 0},

    {60, "kit memory rule before End of DXE: only reserved, ACPI NVS and runtime-services data memory outside SMRAM and page 0",
     kProbes, nullptr, 0, 0, 0, 0, kEarlyMemory},
    {61, "kit MMIO rule before End of DXE: only inside the NVMe BAR", kProbes, nullptr, 0, 0, 0, 0, kEarlyMmio},
    {62, "kit memory rule after End of DXE", kProbes, nullptr, 0, 0, 0, 0, kLateMemory},
    {63, "kit MMIO rule after End of DXE", kProbes, nullptr, 0, 0, 0, 0, kLateMmio},
};

VOID Report(bool Ok, const CHAR8 *Name, UINT32 Detail) {
  if (Ok) {
    gAttack.Passed++;
    KitPrint("VorQemuAttack: PASS %a\n", Name);
  } else {
    gAttack.Failed++;
    KitPrint("VorQemuAttack: FAIL %a (0x%x)\n", Name, Detail);
  }
}

bool TouchCanary() {
  KitFill(&gMessage, 0, sizeof(gMessage));
  gMessage.Command = VOR_QEMU_ATTACK_TOUCH;
  return AskAgent(kThroughSoftwareSmi, &gMessage);
}

// Bit 0: the change went unseen; bit 1: the restored canary still differs.
UINT32 RunControlCase() {
  TakeDigests();
  UINT32 Detail = TouchCanary() && CompareDigests() == 2 ? 0 : 1;
  Detail |= TouchCanary() && CompareDigests() == 0 ? 0 : 2;
  return Detail;
}

UINT32 RunProbeCase(const AttackCase &Case) {
  Probe Probes[VOR_QEMU_ATTACK_MAX_PROBES];
  if (Case.Extra & kEarlyMemory) {
    return gAttack.EarlyProbed && gAttack.EarlyBeforeEndOfDxe ? gAttack.EarlyMemoryWrong : 0x80000000U;
  }
  if (Case.Extra & kEarlyMmio) {
    return gAttack.EarlyProbed && gAttack.EarlyBeforeEndOfDxe ? gAttack.EarlyMmioWrong : 0x80000000U;
  }
  if (Case.Extra & kLateMemory) {
    return RunProbes(kThroughSoftwareSmi, Probes, MemoryProbes(Probes), "after End of DXE");
  }
  return RunProbes(kThroughSoftwareSmi, Probes, MmioProbes(Probes), "after End of DXE");
}

// Detail bits of a failed INT13 case.
constexpr UINT32 kWrongStatus = 0x1;
constexpr UINT32 kSharedChanged = 0x2;
constexpr UINT32 kSmramChanged = 0x4;
constexpr UINT32 kAlignedReadFailed = 0x8;
constexpr UINT32 kBouncedReadFailed = 0x10;
constexpr UINT32 kDiskChanged = 0x20;
constexpr UINT32 kNoTarget = 0x40;

UINT32 RunInt13Case(const AttackCase &Case) {
  const UINT64 Where = Case.Where();
  if (Case.Where == NvmeBarBelow4G && Where == 0) {
    KitPrint("VorQemuAttack: the NVMe BAR lies above 4 GiB: a 32-bit pointer cannot reach it\n");
    return kNoTarget;
  }
  if ((Case.Extra & kMustBeFree) && Where == 0) {
    KitPrint("VorQemuAttack: no free page below 1 MiB\n");
    return kNoTarget;
  }
  const UINT64 Ebda = gAttack.Report->EbdaAddress;
  const UINT16 RealSegment = *SegmentWord();
  UINT8 *Victim = Area(kVictimOffset);
  KitFill(Victim, kVictimFill, 2 * EFI_PAGE_SIZE);

  // The test block: a read of one block into the victim buffer, or the
  // case's own request when only its data buffer is hostile.
  if (Case.Kind == kBuffer) {
    BuildRequest(TestBlock(), Case.SubFunction, DeviceOf(Case.Namespace),
                 Case.SubFunction == LEGACY_NVME_SUBFUNCTION_WRITE ? kUntouchedLba : kHostPatternLba, Case.Blocks,
                 Where);
  } else {
    BuildRequest(TestBlock(), LEGACY_NVME_SUBFUNCTION_READ, DeviceOf(kNs512), kHostPatternLba, 1,
                 AreaAddress(kVictimOffset));
  }
  *RequestPointer(Ebda) = Case.Kind == kPointer ? (UINT32)Where : (UINT32)AreaAddress(kRequestOffset);

  // What lies at the hostile place, put back afterwards.
  UINT8 Saved[sizeof(LEGACY_NVME_REQUEST)];
  volatile UINT8 *Planted = nullptr;
  UINTN PlantedSize = 0;
  if (Case.Extra & kPlantPointer) {
    Planted = Bytes(Where * 16 + LEGACY_EBDA_REQUEST_POINTER_OFFSET);
    PlantedSize = 4;
  } else if (Case.Extra & kPlantBlock) {
    Planted = Bytes(Where);
    PlantedSize = sizeof(LEGACY_NVME_REQUEST);
  }
  for (UINTN Index = 0; Index < PlantedSize; Index++) {
    Saved[Index] = Planted[Index];
  }
  if (Case.Extra & kPlantPointer) {
    *(volatile UINT32 *)Planted = (UINT32)AreaAddress(kRequestOffset);
  } else if (Case.Extra & kPlantBlock) {
    BuildRequest((volatile LEGACY_NVME_REQUEST *)Planted, 5, DeviceOf(kNs512), 0, 0, 0);
  }
  if (Case.Kind == kSegment) {
    *SegmentWord() = (UINT16)Where;
  }

  TakeDigests();
  KitRaiseSoftwareSmi(LEGACY_NVME_SW_SMI);
  UINT32 Detail = 0;
  const UINT8 Status = TestBlock()->StatusCode;
  if (Status != Case.Expected) {
    KitPrint("VorQemuAttack: status byte 0x%x, expected 0x%x\n", (UINT32)Status, (UINT32)Case.Expected);
    Detail |= kWrongStatus;
  }
  if (Case.Extra & kPlantBlock) {
    const UINT8 PlantedStatus = ((volatile LEGACY_NVME_REQUEST *)Planted)->StatusCode;
    if (PlantedStatus != kUntouched) {
      KitPrint("VorQemuAttack: the block at the hostile address got status 0x%x\n", (UINT32)PlantedStatus);
      Detail |= kWrongStatus;
    }
  }
  const UINT32 Changed = CompareDigests();
  Detail |= (Changed & 1) ? kSharedChanged : 0;
  Detail |= (Changed & 2) ? kSmramChanged : 0;

  *SegmentWord() = RealSegment;
  for (UINTN Index = 0; Index < PlantedSize; Index++) {
    Planted[Index] = Saved[Index];
  }
  const UINT32 Wrong = ValidRequestsWork();
  Detail |= (Wrong & 1) ? kAlignedReadFailed : 0;
  Detail |= (Wrong & 2) ? kBouncedReadFailed : 0;
  if (Case.Extra & kZeroBlockStays) {
    UINT8 *Data = Area(kValidOffset);
    KitFill(Data, 0xA5, 512);
    bool Zero = ValidInt13(LEGACY_NVME_SUBFUNCTION_READ, kNs512, kUntouchedLba, 1, (UINT64)(UINTN)Data) ==
                INT13_STATUS_SUCCESS;
    for (UINTN Index = 0; Index < 512 && Zero; Index++) {
      Zero = Data[Index] == 0;
    }
    Detail |= Zero ? 0 : kDiskChanged;
  }
  return Detail;
}

VOID RunCases() {
  const UINT32 Count = sizeof(kCases) / sizeof(kCases[0]);
  KitPrint("VorQemuAttack: PLAN %u cases\n", Count);
  for (UINT32 Index = 0; Index < Count; Index++) {
    const AttackCase &Case = kCases[Index];
    if (Case.Id < sizeof(gAttack.Skip) && gAttack.Skip[Case.Id]) {
      continue;
    }
    KitPrint("VorQemuAttack: CASE %u %a\n", Case.Id, Case.Name);
    const UINT32 Detail = Case.Kind == kProbes    ? RunProbeCase(Case)
                          : Case.Kind == kControl ? RunControlCase()
                                                  : RunInt13Case(Case);
    Report(Detail == 0, Case.Name, Detail);
  }
  KitPrint("VorQemuAttack: %u passed, %u failed\n", gAttack.Passed, gAttack.Failed);
  KitExitQemu(gAttack.Failed == 0 ? 0 : 1);
}

// ---- boot phases ------------------------------------------------------------------------
[[noreturn]] VOID GiveUp(const CHAR8 *Why) {
  KitPrint("VorQemuAttack: FAIL %a\n", Why);
  KitPrint("VorQemuAttack: 0 passed, 1 failed\n");
  KitExitQemu(1);
}

// A page of boot-services data below 1 MiB that a segment can name. The SMM
// page tables do not map it after ready-to-lock.
VOID AllocateLowPage() {
  EFI_PHYSICAL_ADDRESS Page = 0x9FFFF;
  if (!EFI_ERROR(gAttack.Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Page))) {
    gAttack.BootServicesPage = Page;
  }
}

// The peer has handed over; End of DXE has not come yet. The platform's
// buffer validation is asked now, while its rules are still worked out from
// the live maps.
VOID EFIAPI OnPeerReport(EFI_EVENT, VOID *) {
  if (gAttack.Report != nullptr ||
      EFI_ERROR(gAttack.Bs->LocateProtocol(&gVorQemuPeerReportGuid, nullptr, (VOID **)&gAttack.Report))) {
    return;
  }
  if (Peer()->NamespaceCount < kNamespacesNeeded) {
    return;  // reported when the cases run
  }
  AllocateLowPage();
  FindBars();
  gAttack.AgentReady = SetUpAgent();
  if (!gAttack.AgentReady) {
    return;
  }
  Probe Probes[VOR_QEMU_ATTACK_MAX_PROBES];
  gAttack.EarlyMemoryWrong = RunProbes(kThroughCommunication, Probes, MemoryProbes(Probes), "before End of DXE");
  gAttack.EarlyMmioWrong = RunProbes(kThroughCommunication, Probes, MmioProbes(Probes), "before End of DXE");
  gAttack.EarlyProbed = true;
}

VOID EFIAPI OnTimer(EFI_EVENT, VOID *) {
  SetTimerFn SetTimer = (SetTimerFn)gAttack.Bs->SetTimer;
  if (gAttack.Step++ == 0) {
    if (gAttack.Report == nullptr) {
      GiveUp("the DXE peer did not hand the controller over");
    }
    if (Peer()->NamespaceCount < kNamespacesNeeded) {
      GiveUp("the attack run needs four namespaces (512, 4096, metadata, 128 KiB)");
    }
    if (!gAttack.AgentReady) {
      GiveUp("the attack agent did not answer before End of DXE");
    }
    KitPrint("VorQemuAttack: NVMe BAR 0x%lx size 0x%lx, other BAR 0x%lx\n", gAttack.NvmeBar, gAttack.NvmeBarSize,
             gAttack.OtherBar);
    ListWatchedDxe();
    DescribeTarget("free page", FindFreeLowPage());
    DescribeTarget("boot-services page", gAttack.BootServicesPage);
    DescribeTarget("legacy SMRAM window", 0xA0104);
    DescribeTarget("legacy video window", 0xB8104);
    DescribeTarget("segment 0xFFFF", 0x1000F4);
    DescribeTarget("below SMRAM", gAttack.SmramBase - 48);
    DescribeTarget("flash", 0xFFFFFFC0);
    // Legacy boot: its notifications run once this callback returns.
    EFI_EVENT Legacy = nullptr;
    gAttack.Bs->CreateEventEx(
        EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) EFIAPI {}, nullptr, &gEfiEventLegacyBootGuid, &Legacy);
    gAttack.Bs->SignalEvent(Legacy);
    KitPrint("VorQemuAttack: legacy boot signalled\n");
    SetTimer(gAttack.Timer, kTimerRelative, kTickDelay);
    return;
  }
  if (gAttack.Step == 2) {
    // The first request after legacy boot closes the hand-off; the suite
    // then starts from a service known to work.
    if (ValidRequestsWork() != 0) {
      GiveUp("valid INT13 reads before the first hostile request");
    }
    RunCases();
  }
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *) {
  gAttack.Bs->CloseEvent(Event);
  if (!EFI_ERROR(
          gAttack.Bs->CreateEvent(kEvtTimer | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTimer, nullptr, &gAttack.Timer))) {
    ((SetTimerFn)gAttack.Bs->SetTimer)(gAttack.Timer, kTimerRelative, kTickDelay);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KitAttackDriverDxeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  gAttack.Bs = SystemTable->BootServices;
  gAttack.SystemTable = SystemTable;
  EFI_STATUS Status =
      gAttack.Bs->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, (VOID **)&gAttack.Communication);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ReadSkipList();
  Status = gAttack.Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPeerReport, nullptr, &gAttack.ReportEvent);
  if (!EFI_ERROR(Status)) {
    RegisterProtocolNotifyFn Register = (RegisterProtocolNotifyFn)gAttack.Bs->RegisterProtocolNotify;
    Register(&gVorQemuPeerReportGuid, gAttack.ReportEvent, &gAttack.ReportRegistration);
  }
  OnPeerReport(nullptr, nullptr);  // the hand-off may be over already
  EFI_EVENT Event = nullptr;
  return gAttack.Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid,
                                   &Event);
}
