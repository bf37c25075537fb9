// The interfaces a UEFI NVMe driver installs beside Block I/O, at their
// x86-64 layouts: NVM Express Pass Thru on the controller's handle, Storage
// Security Command and Disk Info on each namespace's handle, and the
// driver's names (ISO 639-2 and RFC 4646) and the UEFI revision it was
// written for on its image handle.
#pragma once
#include "Uefi/DriverModel.h"

// ---- GUIDs --------------------------------------------------------------------------------
inline constexpr EFI_GUID gEfiNvmExpressPassThruProtocolGuid =
    VOR_UEFI_GUID(0x52C78312, 0x8EDC, 0x4233, 0x98, 0xF2, 0x1A, 0x1A, 0xA5, 0xE3, 0x88, 0xA5);
inline constexpr EFI_GUID gEfiStorageSecurityCommandProtocolGuid =
    VOR_UEFI_GUID(0xC88B0B6D, 0x0DFC, 0x49A7, 0x9C, 0xB4, 0x49, 0x07, 0x4B, 0x4C, 0x3A, 0x78);
inline constexpr EFI_GUID gEfiDiskInfoProtocolGuid =
    VOR_UEFI_GUID(0xD432A67F, 0x14DC, 0x484B, 0xB3, 0xBB, 0x3F, 0x02, 0x91, 0x84, 0x93, 0x27);
// Disk Info's Interface for an NVMe namespace.
inline constexpr EFI_GUID gEfiDiskInfoNvmeInterfaceGuid =
    VOR_UEFI_GUID(0x3AB14680, 0x5D3F, 0x4A4D, 0xBC, 0xDC, 0xCC, 0x38, 0x00, 0x18, 0xC7, 0xF7);
inline constexpr EFI_GUID gEfiComponentNameProtocolGuid =
    VOR_UEFI_GUID(0x107A772C, 0xD5E1, 0x11D4, 0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);
inline constexpr EFI_GUID gEfiDriverSupportedEfiVersionProtocolGuid =
    VOR_UEFI_GUID(0x5C198761, 0x16A8, 0x4E69, 0x97, 0x2C, 0x89, 0xD6, 0x79, 0x54, 0xF8, 0x1D);

// ---- NVM Express Pass Thru ----------------------------------------------------------------
// Mode attributes.
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL 0x0001U    // namespaces addressed directly
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL 0x0002U     // one logical volume over several
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_NONBLOCKIO 0x0004U  // PassThru honours an Event
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM 0x0008U

typedef struct {
  UINT32 Attributes;
  UINT32 IoAlign;      // 0 or 1: any address; else a power of two every buffer starts on
  UINT32 NvmeVersion;  // the controller's VS register
} EFI_NVM_EXPRESS_PASS_THRU_MODE;
VOR_ASSERT_SIZE(EFI_NVM_EXPRESS_PASS_THRU_MODE, 12);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_MODE, Attributes, 0);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_MODE, IoAlign, 4);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_MODE, NvmeVersion, 8);

// Command dword 0 as the caller gives it: the opcode in bits 7:0, the fused
// operation in bits 9:8 (0 normal, 1 first, 2 second of a fused pair). The
// command identifier is the driver's.
#define EFI_NVME_CDW0_OPCODE_MASK 0x000000FFU
#define EFI_NVME_CDW0_FUSE_SHIFT 8
#define EFI_NVME_CDW0_FUSE_MASK 0x00000300U

// Which of the optional dwords the caller filled in (the others go as 0).
#define EFI_NVME_CDW2_VALID 0x01
#define EFI_NVME_CDW3_VALID 0x02
#define EFI_NVME_CDW10_VALID 0x04
#define EFI_NVME_CDW11_VALID 0x08
#define EFI_NVME_CDW12_VALID 0x10
#define EFI_NVME_CDW13_VALID 0x20
#define EFI_NVME_CDW14_VALID 0x40
#define EFI_NVME_CDW15_VALID 0x80

typedef struct {
  UINT32 Cdw0;
  UINT8 Flags;  // EFI_NVME_CDWn_VALID
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
} EFI_NVM_EXPRESS_COMMAND;
VOR_ASSERT_SIZE(EFI_NVM_EXPRESS_COMMAND, 44);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMMAND, Cdw0, 0);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMMAND, Flags, 4);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMMAND, Nsid, 8);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMMAND, Cdw2, 12);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMMAND, Cdw3, 16);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMMAND, Cdw10, 20);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMMAND, Cdw11, 24);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMMAND, Cdw12, 28);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMMAND, Cdw13, 32);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMMAND, Cdw14, 36);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMMAND, Cdw15, 40);

// The completion entry as the controller posted it: DW2 holds SQHD and
// SQID, DW3 the command identifier and the status field with the phase tag.
typedef struct {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  UINT32 DW3;
} EFI_NVM_EXPRESS_COMPLETION;
VOR_ASSERT_SIZE(EFI_NVM_EXPRESS_COMPLETION, 16);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMPLETION, DW0, 0);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMPLETION, DW1, 4);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMPLETION, DW2, 8);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_COMPLETION, DW3, 12);

#define EFI_NVME_ADMIN_QUEUE 0x00
#define EFI_NVME_IO_QUEUE 0x01

typedef struct {
  UINT64 CommandTimeout;  // 100 ns units; 0: no limit of the caller's
  VOID *TransferBuffer;
  UINT32 TransferLength;  // bytes; on EFI_BAD_BUFFER_SIZE, what one command could move
  VOID *MetadataBuffer;
  UINT32 MetadataLength;
  UINT8 QueueType;  // EFI_NVME_ADMIN_QUEUE or EFI_NVME_IO_QUEUE
  EFI_NVM_EXPRESS_COMMAND *NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION *NvmeCompletion;
} EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET;
VOR_ASSERT_SIZE(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, 56);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, CommandTimeout, 0);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, TransferBuffer, 8);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, TransferLength, 16);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, MetadataBuffer, 24);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, MetadataLength, 32);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, QueueType, 36);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCmd, 40);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCompletion, 48);

typedef struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                               UINT32 NamespaceId,
                                                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet,
                                                               EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                         UINT32 *NamespaceId);
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                        UINT32 NamespaceId,
                                                                        EFI_DEVICE_PATH_PROTOCOL **DevicePath);
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                    EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                    UINT32 *NamespaceId);
struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE *Mode;
  EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU PassThru;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE GetNextNamespace;
  EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE GetNamespace;
};
VOR_ASSERT_SIZE(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, 40);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, Mode, 0);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, PassThru, 8);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, GetNextNamespace, 16);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, BuildDevicePath, 24);
VOR_ASSERT_OFFSET(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, GetNamespace, 32);

// ---- Storage Security Command -------------------------------------------------------------
// SecurityProtocolSpecificData is the protocol's big-endian field as it lies
// in memory: its first byte is the field's most significant one.
typedef struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL EFI_STORAGE_SECURITY_COMMAND_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_STORAGE_SECURITY_RECEIVE_DATA)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This,
                                                              UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                                              UINT16 SecurityProtocolSpecificData,
                                                              UINTN PayloadBufferSize, VOID *PayloadBuffer,
                                                              UINTN *PayloadTransferSize);
typedef EFI_STATUS(EFIAPI *EFI_STORAGE_SECURITY_SEND_DATA)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId,
                                                           UINT64 Timeout, UINT8 SecurityProtocolId,
                                                           UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize,
                                                           VOID *PayloadBuffer);
struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL {
  EFI_STORAGE_SECURITY_RECEIVE_DATA ReceiveData;
  EFI_STORAGE_SECURITY_SEND_DATA SendData;
};
VOR_ASSERT_SIZE(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL, 16);
VOR_ASSERT_OFFSET(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL, ReceiveData, 0);
VOR_ASSERT_OFFSET(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL, SendData, 8);

// ---- Disk Info ----------------------------------------------------------------------------
// With the NVMe interface, Inquiry answers the Identify Controller data and
// Identify the Identify Namespace data of the handle's namespace.
typedef struct EFI_DISK_INFO_PROTOCOL EFI_DISK_INFO_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_INQUIRY)(EFI_DISK_INFO_PROTOCOL *This, VOID *InquiryData,
                                                  UINT32 *InquiryDataSize);
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_IDENTIFY)(EFI_DISK_INFO_PROTOCOL *This, VOID *IdentifyData,
                                                   UINT32 *IdentifyDataSize);
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_SENSE_DATA)(EFI_DISK_INFO_PROTOCOL *This, VOID *SenseData,
                                                     UINT32 *SenseDataSize, UINT8 *SenseDataNumber);
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_WHICH_IDE)(EFI_DISK_INFO_PROTOCOL *This, UINT32 *IdeChannel,
                                                    UINT32 *IdeDevice);
struct EFI_DISK_INFO_PROTOCOL {
  EFI_GUID Interface;
  EFI_DISK_INFO_INQUIRY Inquiry;
  EFI_DISK_INFO_IDENTIFY Identify;
  EFI_DISK_INFO_SENSE_DATA SenseData;
  EFI_DISK_INFO_WHICH_IDE WhichIde;
};
VOR_ASSERT_SIZE(EFI_DISK_INFO_PROTOCOL, 48);
VOR_ASSERT_OFFSET(EFI_DISK_INFO_PROTOCOL, Interface, 0);
VOR_ASSERT_OFFSET(EFI_DISK_INFO_PROTOCOL, Inquiry, 16);
VOR_ASSERT_OFFSET(EFI_DISK_INFO_PROTOCOL, Identify, 24);
VOR_ASSERT_OFFSET(EFI_DISK_INFO_PROTOCOL, SenseData, 32);
VOR_ASSERT_OFFSET(EFI_DISK_INFO_PROTOCOL, WhichIde, 40);

// ---- Component Name (ISO 639-2 languages) -------------------------------------------------
// The same table as Component Name 2; only the language codes differ ("eng"
// where Component Name 2 says "en").
typedef struct EFI_COMPONENT_NAME_PROTOCOL EFI_COMPONENT_NAME_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                                               const CHAR16 **DriverName);
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                                   EFI_HANDLE Controller, EFI_HANDLE Child,
                                                                   const CHAR8 *Language,
                                                                   const CHAR16 **ControllerName);
struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  const CHAR8 *SupportedLanguages;
};
VOR_ASSERT_SIZE(EFI_COMPONENT_NAME_PROTOCOL, 24);
VOR_ASSERT_OFFSET(EFI_COMPONENT_NAME_PROTOCOL, GetDriverName, 0);
VOR_ASSERT_OFFSET(EFI_COMPONENT_NAME_PROTOCOL, GetControllerName, 8);
VOR_ASSERT_OFFSET(EFI_COMPONENT_NAME_PROTOCOL, SupportedLanguages, 16);

// ---- Driver Supported EFI Version ---------------------------------------------------------
#define EFI_2_100_SYSTEM_TABLE_REVISION ((2U << 16) | 100U)
typedef struct {
  UINT32 Length;           // of this structure
  UINT32 FirmwareVersion;  // the newest UEFI revision the driver was written for
} EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL;
VOR_ASSERT_SIZE(EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL, 8);
VOR_ASSERT_OFFSET(EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL, Length, 0);
VOR_ASSERT_OFFSET(EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL, FirmwareVersion, 4);
