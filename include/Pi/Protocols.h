// PI and firmware-kit protocols the driver consumes, and the GUIDs it uses.
// GUIDs are constant-initialised inline variables: one address per GUID in
// the whole program, and nothing runs before the image entry point.
#pragma once
#include "Uefi/Tables.h"

// Defines the binary contract between the driver and the firmware protocols it talks to:
// identifiers, function-pointer types and table layouts, with no executable code. A lookup by GUID
// yields an untyped pointer, which the caller treats as the structure declared here for that
// protocol. The compiler cannot check this pairing, so a wrong GUID or a shifted member leads to a
// call through the wrong pointer. Static assertions therefore pin the member offsets at compile
// time. The SMM system table and handler types these interfaces pass around come from
// Uefi/Tables.h.
#define VOR_GUID(D1, D2, D3, B0, B1, B2, B3, B4, B5, B6, B7)                                                           \
  {                                                                                                                    \
    (D1), (D2), (D3), { (B0), (B1), (B2), (B3), (B4), (B5), (B6), (B7) }                                               \
  }

// ---- This driver's own interfaces ---------------------------------------------
inline constexpr EFI_GUID gVorSmmNvmeCommunicationGuid =
    VOR_GUID(0xEC2BD1FD, 0xE3B0, 0x429B, 0xAD, 0xDF, 0x96, 0x57, 0x93, 0x5A, 0x36, 0x84);
inline constexpr EFI_GUID gSmmNvmeControllerProtocolGuid =
    VOR_GUID(0xA9DD1597, 0xF2C5, 0x4CB6, 0xAA, 0x7B, 0xEE, 0x01, 0xAE, 0x80, 0x61, 0x85);
inline constexpr EFI_GUID gSmmNvmeCommandProtocolGuid =
    VOR_GUID(0xB91547F5, 0x4D24, 0x4EEF, 0x85, 0x07, 0x74, 0xDD, 0xAB, 0xEB, 0x71, 0xAD);

// ---- Platform protocols -----------------------------------------------------------
inline constexpr EFI_GUID gSmmBufferValidationProtocolGuid =
    VOR_GUID(0xDA473D7F, 0x4B31, 0x4D63, 0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84);
// In memory the first three groups are byte-swapped and the last eight bytes are not: this GUID is
// stored as B7 BF CC F4, E0 F6, FD 47, then 9D D4 10 A8 F1 50 C1 91.
inline constexpr EFI_GUID gEfiSmmBase2ProtocolGuid =
    VOR_GUID(0xF4CCBFB7, 0xF6E0, 0x47FD, 0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91);
inline constexpr EFI_GUID gEfiSmmAccess2ProtocolGuid =
    VOR_GUID(0xC2702B74, 0x800C, 0x4131, 0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC);
inline constexpr EFI_GUID gEdkiiIoMmuProtocolGuid =
    VOR_GUID(0x4E939DE9, 0xD948, 0x4B0F, 0x88, 0xED, 0xE6, 0xE1, 0xCE, 0x51, 0x7C, 0x1E);
inline constexpr EFI_GUID gEfiSmmSwDispatch2ProtocolGuid =
    VOR_GUID(0x18A3C6DC, 0x5EEA, 0x48C8, 0xA1, 0xC1, 0xB5, 0x33, 0x89, 0xF9, 0x89, 0x99);
inline constexpr EFI_GUID gEfiLegacyBiosProtocolGuid =
    VOR_GUID(0xDB9A1E3D, 0x45CB, 0x4ABB, 0x85, 0x3B, 0xE5, 0x38, 0x7F, 0xDB, 0x2E, 0x2D);
inline constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid =
    VOR_GUID(0xC68ED8E2, 0x9DC6, 0x4CBD, 0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32);

// ---- DXE event groups ---------------------------------------------------------------
// Signalled by the platform once it stops trusting code it did not build
// (what SMM reaches is settled with it), and each time it is about to boot
// an option.
inline constexpr EFI_GUID gEfiEndOfDxeEventGroupGuid =
    VOR_GUID(0x02CE967A, 0xDD7E, 0x4FFC, 0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80);
inline constexpr EFI_GUID gEfiEventReadyToBootGuid =
    VOR_GUID(0x7CE88FB3, 0x4BD7, 0x4679, 0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B);

// ---- Boot-phase notification protocols installed by the SMM core --------------------
// Installed in DXE as the platform locks SMM (the SMM page tables among it).
inline constexpr EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid =
    VOR_GUID(0x60FF8964, 0xE906, 0x41D0, 0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E);
// ---- Boot-phase notification protocols installed by the SMM core --------------------
inline constexpr EFI_GUID gEfiSmmEndOfDxeProtocolGuid =
    VOR_GUID(0x24E70042, 0xD5C5, 0x4260, 0x8C, 0x39, 0x0A, 0xD3, 0xAA, 0x32, 0xE9, 0x3D);
inline constexpr EFI_GUID gEdkiiSmmReadyToBootProtocolGuid =
    VOR_GUID(0x6E057ECF, 0xFA99, 0x4F39, 0x95, 0xBC, 0x59, 0xF9, 0x92, 0x1D, 0x17, 0xE4);
inline constexpr EFI_GUID gEdkiiSmmLegacyBootProtocolGuid =
    VOR_GUID(0x85A8AB57, 0x0644, 0x4110, 0x85, 0x0F, 0x98, 0x13, 0x22, 0x04, 0x70, 0x70);

// ---- EFI_SMM_BASE2_PROTOCOL ---------------------------------------------------------
typedef struct EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;
// The answer arrives through InSmram, while the returned status says whether the query itself
// worked, so both must be looked at.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
// On success *Smst receives the address of the SMM system table. The call is meant for code
// running inside SMM; check the status before using the pointer.
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);
// The type name is declared ahead of the body because the function types above take a This pointer
// to it.
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
VOR_ASSERT_SIZE(EFI_SMM_BASE2_PROTOCOL, 16);
VOR_ASSERT_OFFSET(EFI_SMM_BASE2_PROTOCOL, InSmm, 0);
VOR_ASSERT_OFFSET(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation, 8);

// ---- EFI_SMM_ACCESS2_PROTOCOL and the SMRAM descriptor -----------------------------
typedef struct {
  // The address of the region as devices on the bus see it. It can differ from CpuStart, so the
  // two are not interchangeable.
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  // The address the processor uses for the same region; comparisons with pointers held by code
  // belong to this field.
  EFI_PHYSICAL_ADDRESS CpuStart;
  // In bytes. The region ends just before start plus size: a start of 0x7F000000 and a size of
  // 0x800000 give 0x7F7FFFFF as the last byte.
  UINT64 PhysicalSize;
  // A mask of the EFI_SMRAM_* and EFI_ALLOCATED bits below, to be tested with a bitwise AND rather
  // than compared as a whole.
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;
// The map is an array of these descriptors, so the size is also its stride: a map of 96 bytes
// holds 96 / 32 = 3 regions.
VOR_ASSERT_SIZE(EFI_SMRAM_DESCRIPTOR, 32);
VOR_ASSERT_OFFSET(EFI_SMRAM_DESCRIPTOR, PhysicalStart, 0);
VOR_ASSERT_OFFSET(EFI_SMRAM_DESCRIPTOR, CpuStart, 8);
VOR_ASSERT_OFFSET(EFI_SMRAM_DESCRIPTOR, PhysicalSize, 16);
VOR_ASSERT_OFFSET(EFI_SMRAM_DESCRIPTOR, RegionState, 24);

// These are independent bits and can be combined: closed, locked and allocated together read 0x02
// | 0x04 | 0x10 = 0x16.
#define EFI_SMRAM_OPEN 0x00000001ULL
#define EFI_SMRAM_CLOSED 0x00000002ULL
#define EFI_SMRAM_LOCKED 0x00000004ULL
#define EFI_ALLOCATED 0x00000010ULL

typedef struct EFI_SMM_ACCESS2_PROTOCOL EFI_SMM_ACCESS2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_OPEN2)(EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_CLOSE2)(EFI_SMM_ACCESS2_PROTOCOL *This);
// Locking lasts until the platform resets; after it, SMRAM can no longer be opened through this
// protocol.
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCK2)(EFI_SMM_ACCESS2_PROTOCOL *This);
// SmramMapSize counts bytes, not descriptors, and is both input and output. A call with too small
// a buffer returns EFI_BUFFER_TOO_SMALL and stores the size needed, so callers usually ask for the
// size first and fetch the map second.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES2)(const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR *SmramMap);
struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
// Four pointers take 0x20 bytes and the two one-byte flags end at 0x22; pointer alignment pads the
// structure to 0x28.
VOR_ASSERT_SIZE(EFI_SMM_ACCESS2_PROTOCOL, 0x28);
VOR_ASSERT_OFFSET(EFI_SMM_ACCESS2_PROTOCOL, Open, 0x00);
VOR_ASSERT_OFFSET(EFI_SMM_ACCESS2_PROTOCOL, Close, 0x08);
VOR_ASSERT_OFFSET(EFI_SMM_ACCESS2_PROTOCOL, Lock, 0x10);
VOR_ASSERT_OFFSET(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities, 0x18);
VOR_ASSERT_OFFSET(EFI_SMM_ACCESS2_PROTOCOL, LockState, 0x20);
VOR_ASSERT_OFFSET(EFI_SMM_ACCESS2_PROTOCOL, OpenState, 0x21);

// ---- Buffer-validation protocol (platform component) ---------------------------------
// Two range checks; no interface pointer is passed to them.
typedef EFI_STATUS(EFIAPI *VOR_VALIDATE_BUFFER)(UINT64 Address, UINT64 Length);
// Both members have the same function type, so the compiler accepts one in place of the other. The
// offset assertions below catch a swapped declaration, but choosing the right check for an address
// is up to the caller.
typedef struct {
  VOR_VALIDATE_BUFFER ValidateMemoryBuffer;  // outside SMRAM, ordinary memory SMM may touch
  VOR_VALIDATE_BUFFER ValidateMmioBuffer;    // inside a region where MMIO is allowed
} SMM_BUFFER_VALIDATION_PROTOCOL;
VOR_ASSERT_SIZE(SMM_BUFFER_VALIDATION_PROTOCOL, 16);
VOR_ASSERT_OFFSET(SMM_BUFFER_VALIDATION_PROTOCOL, ValidateMemoryBuffer, 0);
VOR_ASSERT_OFFSET(SMM_BUFFER_VALIDATION_PROTOCOL, ValidateMmioBuffer, 8);

// ---- EDKII_IOMMU_PROTOCOL ------------------------------------------------------------
typedef struct EDKII_IOMMU_PROTOCOL EDKII_IOMMU_PROTOCOL;
// HostAddress is an output that receives the buffer's address, and Pages counts 4 KiB units. Keep
// the page count, because FreeBuffer takes it again along with the address.
typedef EFI_STATUS(EFIAPI *EDKII_IOMMU_ALLOCATE_BUFFER)(EDKII_IOMMU_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                                        EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress,
                                                        UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EDKII_IOMMU_FREE_BUFFER)(EDKII_IOMMU_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
// The three untyped slots hold the places of members that are not called through this declaration.
// Removing one would move AllocateBuffer away from 8 + 3 * 8 = 0x20.
struct EDKII_IOMMU_PROTOCOL {
  UINT64 Revision;
  EFI_UNUSED_SLOT SetAttribute;
  EFI_UNUSED_SLOT Map;
  EFI_UNUSED_SLOT Unmap;
  EDKII_IOMMU_ALLOCATE_BUFFER AllocateBuffer;
  EDKII_IOMMU_FREE_BUFFER FreeBuffer;
};
VOR_ASSERT_SIZE(EDKII_IOMMU_PROTOCOL, 0x30);
VOR_ASSERT_OFFSET(EDKII_IOMMU_PROTOCOL, Revision, 0x00);
VOR_ASSERT_OFFSET(EDKII_IOMMU_PROTOCOL, SetAttribute, 0x08);
VOR_ASSERT_OFFSET(EDKII_IOMMU_PROTOCOL, Map, 0x10);
VOR_ASSERT_OFFSET(EDKII_IOMMU_PROTOCOL, Unmap, 0x18);
VOR_ASSERT_OFFSET(EDKII_IOMMU_PROTOCOL, AllocateBuffer, 0x20);
VOR_ASSERT_OFFSET(EDKII_IOMMU_PROTOCOL, FreeBuffer, 0x28);

// ---- EFI_SMM_SW_DISPATCH2_PROTOCOL ---------------------------------------------------
typedef struct {
  // The software SMI number to listen for. The PI specification lets a caller pass (UINTN)-1 to
  // have a free value assigned and written back here, which is why registration takes the context
  // through a non-const pointer.
  UINTN SwSmiInputValue;
} EFI_SMM_SW_REGISTER_CONTEXT;
VOR_ASSERT_SIZE(EFI_SMM_SW_REGISTER_CONTEXT, 8);
VOR_ASSERT_OFFSET(EFI_SMM_SW_REGISTER_CONTEXT, SwSmiInputValue, 0);

// Handed to the dispatched handler as its communication buffer.
typedef struct {
  UINTN SwSmiCpuIndex;
  UINT8 CommandPort;
  UINT8 DataPort;
} EFI_SMM_SW_CONTEXT;
// The fields end at byte 10 and the UINTN alignment rounds the size up to 16, so a size check
// against this structure must expect 16.
VOR_ASSERT_SIZE(EFI_SMM_SW_CONTEXT, 16);
VOR_ASSERT_OFFSET(EFI_SMM_SW_CONTEXT, SwSmiCpuIndex, 0);
VOR_ASSERT_OFFSET(EFI_SMM_SW_CONTEXT, CommandPort, 8);
VOR_ASSERT_OFFSET(EFI_SMM_SW_CONTEXT, DataPort, 9);

typedef struct EFI_SMM_SW_DISPATCH2_PROTOCOL EFI_SMM_SW_DISPATCH2_PROTOCOL;
// DispatchHandle is an output and must be kept if the handler is ever to be removed, since
// UnRegister identifies the registration by it.
typedef EFI_STATUS(EFIAPI *EFI_SMM_SW_REGISTER2)(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This,
                                                 EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                 EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext,
                                                 EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_SW_UNREGISTER2)(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This,
                                                   EFI_HANDLE DispatchHandle);
struct EFI_SMM_SW_DISPATCH2_PROTOCOL {
  EFI_SMM_SW_REGISTER2 Register;
  EFI_SMM_SW_UNREGISTER2 UnRegister;
  // The highest input value the dispatcher accepts; a requested SwSmiInputValue must not exceed
  // it.
  UINTN MaximumSwiValue;
};
VOR_ASSERT_SIZE(EFI_SMM_SW_DISPATCH2_PROTOCOL, 24);
VOR_ASSERT_OFFSET(EFI_SMM_SW_DISPATCH2_PROTOCOL, Register, 0);
VOR_ASSERT_OFFSET(EFI_SMM_SW_DISPATCH2_PROTOCOL, UnRegister, 8);
VOR_ASSERT_OFFSET(EFI_SMM_SW_DISPATCH2_PROTOCOL, MaximumSwiValue, 16);

// ---- EFI_SMM_COMMUNICATION_PROTOCOL (DXE side) -----------------------------------------
// The communication buffer starts with this header; the handler receives the
// bytes after it and a size cell holding MessageLength.
typedef struct {
  EFI_GUID HeaderGuid;
  // Counts the bytes from Data onward and leaves out the header itself.
  UINTN MessageLength;
  // Marks where the message starts; the real length is MessageLength, not 1.
  UINT8 Data[1];
} EFI_SMM_COMMUNICATE_HEADER;
// sizeof cannot serve as the header size: 16 + 8 + 1 = 25 bytes are padded to 32, while the
// message starts at 24. A 64-byte message needs a buffer of 24 + 64 = 88 bytes.
#define EFI_SMM_COMMUNICATE_HEADER_SIZE 24
VOR_ASSERT_OFFSET(EFI_SMM_COMMUNICATE_HEADER, HeaderGuid, 0);
VOR_ASSERT_OFFSET(EFI_SMM_COMMUNICATE_HEADER, MessageLength, 16);
VOR_ASSERT_OFFSET(EFI_SMM_COMMUNICATE_HEADER, Data, EFI_SMM_COMMUNICATE_HEADER_SIZE);

typedef struct EFI_SMM_COMMUNICATION_PROTOCOL EFI_SMM_COMMUNICATION_PROTOCOL;
// CommBuffer points at the header, not at Data. CommSize is passed by pointer because it is
// updated on return.
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                 UINTN *CommSize);
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};
VOR_ASSERT_SIZE(EFI_SMM_COMMUNICATION_PROTOCOL, 8);
