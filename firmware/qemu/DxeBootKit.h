// What the boot through NvmeDxe uses beyond NvmeSmm and NvmeDxe themselves:
// the legacy stub's report, the UEFI interfaces the boot application calls,
// and the layout of the NVMe disk the host builds for it.
#pragma once
#include "Pi/Protocols.h"
#include "Uefi/DriverModel.h"

// Installed in DXE by VorQemuLegacyStubDxe; its interface is a
// VOR_QEMU_LEGACY_STUB_REPORT.
inline constexpr EFI_GUID gVorQemuLegacyStubGuid =
    VOR_GUID(0x2DD48257, 0xAA35, 0x4D3F, 0x9B, 0x4E, 0x07, 0xD5, 0xBA, 0x8A, 0x73, 0xFF);

// Reserved pages below 4 GiB for INT13 request blocks and data buffers,
// allocated before ready-to-lock so SMM still reaches them.
#define VOR_QEMU_LEGACY_AREA_PAGES 80

typedef struct {
  UINT64 EbdaAddress;  // reserved EBDA page whose segment is at 0x40E
  UINT64 Area;         // VOR_QEMU_LEGACY_AREA_PAGES pages
} VOR_QEMU_LEGACY_STUB_REPORT;
VOR_ASSERT_SIZE(VOR_QEMU_LEGACY_STUB_REPORT, 16);

// ---- the NVMe disk (512-byte blocks), as firmware/qemu/run_dxe_boot.py builds it ----------
#define VOR_DXE_BOOT_SCRATCH_LBA 86016ULL  // second GPT partition: block traffic of both sides
#define VOR_DXE_BOOT_SCRATCH_BLOCKS 16384ULL
#define VOR_DXE_BOOT_ROUND_STRIDE 64ULL  // blocks of the scratch partition each round owns
#define VOR_DXE_BOOT_SMM_OFFSET 0ULL     // round's blocks written by SMM (INT13)
#define VOR_DXE_BOOT_DXE_OFFSET 32ULL    // round's blocks written by DXE (Block I/O)
#define VOR_DXE_BOOT_ROUND_BLOCKS 16U
#define VOR_DXE_BOOT_ROUNDS 8U
#define VOR_DXE_BOOT_FILE_BYTES 49152U  // each round's file
// After the rounds the controller is disconnected and connected again: the
// blocks of that phase follow the rounds' (SMM's at +0 while no DXE driver
// holds the controller, DXE's at +32 after the reconnect), with their seeds.
#define VOR_DXE_BOOT_RECONNECT_LBA (VOR_DXE_BOOT_SCRATCH_LBA + VOR_DXE_BOOT_ROUNDS * VOR_DXE_BOOT_ROUND_STRIDE)
#define VOR_DXE_BOOT_RECONNECT_SMM_SEED 0x20U
#define VOR_DXE_BOOT_RECONNECT_DXE_SEED 0x50U
#define VOR_DXE_BOOT_RECONNECT_FILE_SEED 0x33U  // \OUT\AFTER.BIN, written after the reconnect
#define VOR_DXE_BOOT_HOST_FILE_BYTES 200000U
// The boot namespace is NSID 1; NSID 2, 1 MiB with no partitions, is there
// for the driver-model cases: children stopped on their own, started by
// name. The host writes a pattern into some of its blocks and checks
// afterwards that nothing changed them.
#define VOR_DXE_BOOT_NSID 1U
#define VOR_DXE_BOOT_SECOND_NSID 2U
#define VOR_DXE_BOOT_SECOND_LAST_BLOCK 2047ULL
#define VOR_DXE_BOOT_SECOND_PATTERN_LBA 64ULL
#define VOR_DXE_BOOT_SECOND_SEED 0x66U
// QEMU's NVMe device: the serial number run_dxe_boot.py gives it, the model
// number it reports, and the descriptions the boot manager gives each
// namespace's boot option from Disk Info.
#define VOR_DXE_BOOT_SERIAL "VORDXE01"
#define VOR_DXE_BOOT_MODEL "QEMU NVMe Ctrl"
#define VOR_DXE_BOOT_OPTION_PREFIX "UEFI " VOR_DXE_BOOT_MODEL " " VOR_DXE_BOOT_SERIAL " "

// ---- the second controller (serial VORDXE02), as run_dxe_boot.py builds it -------------------
// NSID 1: protection information type 1 with 8 bytes of separate metadata;
// NSIDs 2 to 4: 8 bytes of metadata each (separate, extended, separate);
// NSID 5: a slow device (QEMU's drive throttling). INT13 numbers its
// namespaces from 0x90, the second controller's first legacy device.
#define VOR_DXE_BOOT_PI_NSID 1U
#define VOR_DXE_BOOT_META_FIRST_NSID 2U
#define VOR_DXE_BOOT_META_NAMESPACES 3U
#define VOR_DXE_BOOT_SLOW_NSID 5U
#define VOR_DXE_BOOT_SECOND_CONTROLLER_DEVICE 0x90U
#define VOR_DXE_BOOT_PI_SEED 0x5AU
#define VOR_DXE_BOOT_META_SEED 0x61U  // + the namespace's index
#define VOR_DXE_BOOT_META_LBA 50ULL
#define VOR_DXE_BOOT_SLOW_SEED 0x3CU      // the host's pattern in the slow namespace's first MiB
#define VOR_DXE_BOOT_SLOW_READ_BLOCKS 2048U  // 1 MiB in one Block I/O call: two commands, the second slow
#define VOR_DXE_BOOT_SLOW_WRITE_LBA 4096ULL
#define VOR_DXE_BOOT_SLOW_WRITE_SEED 0x4DU
// The protected ranges NvmeDxe writes (LBA, blocks), which an SMM client
// then reads with the guard and reference tag checks on.
#define VOR_DXE_BOOT_PI_RANGES {{8, 16}, {1000, 48}, {4000, 3}}
// One block the SMM client writes with a reference tag five off its LBA.
#define VOR_DXE_BOOT_PI_WRONG_TAG_LBA 7000ULL

// ---- the boot from a namespace of 4096-byte blocks ------------------------------------------
// The whole namespace one FAT16 volume of 4096-byte sectors (no partition
// table); the application writes \OUT4K.BIN there.
#define VOR_DXE_BOOT_4K_BLOCK 4096U
#define VOR_DXE_BOOT_4K_FILE_BYTES 200704U
#define VOR_DXE_BOOT_4K_FILE_SEED 0x44U
#define VOR_DXE_BOOT_4K_SMM_BLOCKS 16U

// Byte Offset of block Lba written by the side with this Seed (host checker alike).
inline UINT8 VorDxeBootBlockByte(UINT32 Seed, UINT64 Lba, UINT32 Offset) {
  return (UINT8)((Lba * 31) ^ (Offset * 7) ^ (Offset >> 8) ^ (Seed * 0x45));
}
// Byte Index of the file with this Seed.
inline UINT8 VorDxeBootFileByte(UINT32 Seed, UINT32 Index) {
  return (UINT8)(Index * 13 + Seed * 29 + (Index >> 9));
}
#define VOR_DXE_BOOT_SMM_SEED(Round) (0x10U + (Round))
#define VOR_DXE_BOOT_DXE_SEED(Round) (0x40U + (Round))
#define VOR_DXE_BOOT_HOST_SEED 0x77U

// ---- UEFI interfaces of the application ------------------------------------------------------
typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
} EFI_LOADED_IMAGE_HEAD;  // the fields used; the protocol goes on
VOR_ASSERT_OFFSET(EFI_LOADED_IMAGE_HEAD, Revision, 0);
VOR_ASSERT_OFFSET(EFI_LOADED_IMAGE_HEAD, ParentHandle, 8);
VOR_ASSERT_OFFSET(EFI_LOADED_IMAGE_HEAD, SystemTable, 16);
VOR_ASSERT_OFFSET(EFI_LOADED_IMAGE_HEAD, DeviceHandle, 24);

// Runtime services, up to the variable services the application reads.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SLOT GetTime;
  EFI_UNUSED_SLOT SetTime;
  EFI_UNUSED_SLOT GetWakeupTime;
  EFI_UNUSED_SLOT SetWakeupTime;
  EFI_UNUSED_SLOT SetVirtualAddressMap;
  EFI_UNUSED_SLOT ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
} EFI_RUNTIME_SERVICES_HEAD;  // the members used; the table goes on
VOR_ASSERT_OFFSET(EFI_RUNTIME_SERVICES_HEAD, Hdr, 0);
VOR_ASSERT_OFFSET(EFI_RUNTIME_SERVICES_HEAD, GetTime, 24);
VOR_ASSERT_OFFSET(EFI_RUNTIME_SERVICES_HEAD, ConvertPointer, 64);
VOR_ASSERT_OFFSET(EFI_RUNTIME_SERVICES_HEAD, GetVariable, 72);
// BootOrder and Boot#### live under this vendor.
inline constexpr EFI_GUID gEfiGlobalVariableGuid =
    VOR_UEFI_GUID(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);
// A Boot#### variable: attributes, the length of the device path list, the
// description (null-terminated UCS-2), then the device paths.
#pragma pack(push, 1)
typedef struct {
  UINT32 Attributes;
  UINT16 FilePathListLength;
} EFI_LOAD_OPTION_HEAD;
#pragma pack(pop)
VOR_ASSERT_SIZE(EFI_LOAD_OPTION_HEAD, 6);
VOR_ASSERT_OFFSET(EFI_LOAD_OPTION_HEAD, Attributes, 0);
VOR_ASSERT_OFFSET(EFI_LOAD_OPTION_HEAD, FilePathListLength, 4);

typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                  EFI_HANDLE *Device);

// Who has a protocol of a handle open, and how.
typedef struct {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
} EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;
VOR_ASSERT_SIZE(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, 24);
VOR_ASSERT_OFFSET(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, AgentHandle, 0);
VOR_ASSERT_OFFSET(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, ControllerHandle, 8);
VOR_ASSERT_OFFSET(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, Attributes, 16);
VOR_ASSERT_OFFSET(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, OpenCount, 20);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                          UINTN *EntryCount);

typedef struct EFI_FILE_PROTOCOL EFI_FILE_PROTOCOL;
#define EFI_FILE_MODE_READ 0x0000000000000001ULL
#define EFI_FILE_MODE_WRITE 0x0000000000000002ULL
#define EFI_FILE_MODE_CREATE 0x8000000000000000ULL
#define EFI_FILE_DIRECTORY 0x10ULL
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_UNUSED_SLOT GetPosition;
  EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
  EFI_UNUSED_SLOT GetInfo;
  EFI_UNUSED_SLOT SetInfo;
  EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *This);
};
VOR_ASSERT_OFFSET(EFI_FILE_PROTOCOL, Revision, 0);
VOR_ASSERT_OFFSET(EFI_FILE_PROTOCOL, Open, 8);
VOR_ASSERT_OFFSET(EFI_FILE_PROTOCOL, Close, 16);
VOR_ASSERT_OFFSET(EFI_FILE_PROTOCOL, Delete, 24);
VOR_ASSERT_OFFSET(EFI_FILE_PROTOCOL, Read, 32);
VOR_ASSERT_OFFSET(EFI_FILE_PROTOCOL, Write, 40);
VOR_ASSERT_OFFSET(EFI_FILE_PROTOCOL, SetPosition, 56);
VOR_ASSERT_OFFSET(EFI_FILE_PROTOCOL, Flush, 80);

typedef struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};
VOR_ASSERT_SIZE(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, 16);
VOR_ASSERT_OFFSET(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume, 8);

typedef VOID(EFIAPI *EFI_AP_PROCEDURE)(VOID *Argument);
typedef struct EFI_MP_SERVICES_PROTOCOL EFI_MP_SERVICES_PROTOCOL;
struct EFI_MP_SERVICES_PROTOCOL {
  EFI_STATUS(EFIAPI *GetNumberOfProcessors)(EFI_MP_SERVICES_PROTOCOL *This, UINTN *Processors, UINTN *Enabled);
  EFI_UNUSED_SLOT GetProcessorInfo;
  EFI_UNUSED_SLOT StartupAllAPs;
  EFI_STATUS(EFIAPI *StartupThisAP)(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure,
                                    UINTN ProcessorNumber, EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds,
                                    VOID *Argument, BOOLEAN *Finished);
  EFI_UNUSED_SLOT SwitchBSP;
  EFI_UNUSED_SLOT EnableDisableAP;
  EFI_STATUS(EFIAPI *WhoAmI)(EFI_MP_SERVICES_PROTOCOL *This, UINTN *ProcessorNumber);
};
VOR_ASSERT_SIZE(EFI_MP_SERVICES_PROTOCOL, 56);
VOR_ASSERT_OFFSET(EFI_MP_SERVICES_PROTOCOL, GetNumberOfProcessors, 0);
VOR_ASSERT_OFFSET(EFI_MP_SERVICES_PROTOCOL, StartupThisAP, 24);
VOR_ASSERT_OFFSET(EFI_MP_SERVICES_PROTOCOL, WhoAmI, 48);
