// UEFI driver-model interfaces a DXE NVMe driver uses: driver binding, PCI
// I/O, device paths, Block I/O 2, and the boot services of the driver model,
// at their x86-64 layouts. Members nobody here calls are untyped slots so
// every offset stays true.
#pragma once
#include "Nvme/Records.h"
#include "Uefi/Tables.h"

// ---- GUIDs --------------------------------------------------------------------------------
#define VOR_UEFI_GUID(D1, D2, D3, B0, B1, B2, B3, B4, B5, B6, B7)                                                      \
  {                                                                                                                    \
    (D1), (D2), (D3), { (B0), (B1), (B2), (B3), (B4), (B5), (B6), (B7) }                                               \
  }
inline constexpr EFI_GUID gEfiDriverBindingProtocolGuid =
    VOR_UEFI_GUID(0x18A031AB, 0xB443, 0x4D1A, 0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71);
inline constexpr EFI_GUID gEfiComponentName2ProtocolGuid =
    VOR_UEFI_GUID(0x6A7A5CFF, 0xE8D9, 0x4F70, 0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14);
// The address of this constant is what the boot services take as their Protocol argument; the
// interface found under it is laid out as EFI_PCI_IO_PROTOCOL below.
inline constexpr EFI_GUID gEfiPciIoProtocolGuid =
    VOR_UEFI_GUID(0x4CF5B200, 0x68B8, 0x4CA5, 0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A);
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid =
    VOR_UEFI_GUID(0x09576E91, 0x6D3F, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
inline constexpr EFI_GUID gEfiBlockIoProtocolGuid =
    VOR_UEFI_GUID(0x964E5B21, 0x6459, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
inline constexpr EFI_GUID gEfiBlockIo2ProtocolGuid =
    VOR_UEFI_GUID(0xA77B2472, 0xE282, 0x4E9F, 0xA2, 0x45, 0xC2, 0xC0, 0xE2, 0x7B, 0xBC, 0xC1);
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid =
    VOR_UEFI_GUID(0x5B1B31A1, 0x9562, 0x11D2, 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
// Differs from the Block I/O GUID in one digit (0x964E5B22 against 0x964E5B21), so a comparison
// has to include Data1 and not just the trailing bytes.
inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid =
    VOR_UEFI_GUID(0x964E5B22, 0x6459, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
inline constexpr EFI_GUID gEfiMpServiceProtocolGuid =
    VOR_UEFI_GUID(0x3FDDA605, 0xA76E, 0x4F46, 0xAD, 0x29, 0x12, 0xF4, 0x53, 0x1B, 0x3D, 0x08);

// Task priority levels order numerically, with TPL_CALLBACK (8) from Tables.h between these two.
// Code at one level is not interrupted by notifications at the same or a lower level.
#define TPL_APPLICATION 4U
#define TPL_NOTIFY 16U

// ---- Boot services of the driver model (typed views of Tables.h slots) --------------------
#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001U
// Fetches the interface without recording the caller as a user of it, so no matching CloseProtocol
// is required.
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002U
// Tests whether the handle carries the protocol without returning its interface; the status is the
// whole answer.
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004U
// Records that a child handle uses the parent's protocol. The core relies on these records to find
// the children of a controller when it disconnects a driver.
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008U
// Claims the protocol for one driver. A second driver asking the same way gets EFI_ACCESS_DENIED,
// and the same driver asking again for the same controller gets EFI_ALREADY_STARTED. The claim
// stays until CloseProtocol.
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010U
// May be combined with BY_DRIVER as 0x10 | 0x20 = 0x30, in which case the core tries to disconnect
// a driver that already holds the protocol.
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020U
// The return value is the previous level and has to be handed to EFI_RESTORE_TPL. The new level
// must not be below the current one. Like the other service types here that match an untyped slot
// in Tables.h, this one is applied by casting the slot, so the compiler cannot verify the
// signature.
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
// Restores must run in the reverse order of the raises, each with the level its own raise
// returned.
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// AgentHandle names the driver that opens the protocol and ControllerHandle the controller it does
// so for. Together with Attributes they form the record that CloseProtocol later has to match.
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                              EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
// Takes the same agent and controller handles as the open; with other values the core finds no
// record and the protocol stays open.
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle);
// Interface must be the very pointer that was installed, because a handle and GUID alone do not
// satisfy the check.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                             VOID *Interface);
// The variable arguments are pairs of GUID pointer and interface pointer, ended by a null pointer.
// The terminator must be pointer-sized: a plain 0 is passed as a 32-bit int. If *Handle is null on
// entry a new handle is created and stored there.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
// Uses the same null-terminated pairs, but takes the handle by value because no new handle can
// result. If one removal fails, the ones already done are put back.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
// TriggerTime is in units of 100 ns, so 1 ms is 10,000. For a relative timer it counts from the
// moment of the call.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, UINT32 Type, UINT64 TriggerTime);
// Blocks until one of the events is signalled and stores its array position in Index. It is
// allowed at TPL_APPLICATION only, so code at a raised level has to poll with EFI_CHECK_EVENT
// instead.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
// Returns at once, with EFI_NOT_READY while the event is unsignalled. Success also clears the
// signalled state, so a second check does not see the same signal again.
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
// Timeout is in seconds, unlike the 100 ns units of EFI_SET_TIMER, and 0 turns the watchdog off.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *Data);
// DriverImageHandle is an optional list ended by a null handle, not a single handle as in
// EFI_DISCONNECT_CONTROLLER. Recursive extends the connection to the child handles the drivers
// create.
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                                   VOID *RemainingDevicePath, BOOLEAN Recursive);
// A null DriverImageHandle means every driver managing the controller, and a null ChildHandle
// means all of its children.
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
// An event type bit that combines with the notification bits: a timer that also runs a callback
// when signalled is 0x80000000 | 0x200 = 0x80000200.
#define EVT_TIMER 0x80000000U
// Passed as the Type argument of EFI_SET_TIMER and asks for a single expiry, after which the timer
// has to be set again.
#define TimerRelative 2U

// ---- Device paths -------------------------------------------------------------------------
// Every node starts with this header; Length counts the header.
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  // Little-endian and kept as two bytes because nodes may lie at odd addresses. The value is
  // Length[0] | (Length[1] << 8), so 0x10, 0x00 means 16. Adding it to the node's address gives
  // the next node; a value below 4 cannot be valid, as the header alone takes 4.
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;
VOR_ASSERT_SIZE(EFI_DEVICE_PATH_PROTOCOL, 4);
VOR_ASSERT_OFFSET(EFI_DEVICE_PATH_PROTOCOL, Type, 0);
VOR_ASSERT_OFFSET(EFI_DEVICE_PATH_PROTOCOL, SubType, 1);
VOR_ASSERT_OFFSET(EFI_DEVICE_PATH_PROTOCOL, Length, 2);

#define EFI_DEVICE_PATH_TYPE_MESSAGING 0x03
#define EFI_DEVICE_PATH_SUBTYPE_NVME_NAMESPACE 0x17
// An end node is a bare 4-byte header. Its subtype decides whether the walk stops (end of the
// entire path) or another path instance follows.
#define EFI_DEVICE_PATH_TYPE_END 0x7F
#define EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE 0xFF
#define EFI_DEVICE_PATH_SUBTYPE_END_INSTANCE 0x01

// Messaging node of an NVMe namespace: its NSID and its IEEE EUI-64 (0 when
// the namespace has none), the EUI's bytes in the order Identify Namespace
// reports them.
#pragma pack(push, 1)
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT8 NamespaceEui64[8];
} NVME_NAMESPACE_DEVICE_PATH;
#pragma pack(pop)
VOR_ASSERT_SIZE(NVME_NAMESPACE_DEVICE_PATH, 16);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_DEVICE_PATH, Header, 0);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_DEVICE_PATH, NamespaceId, 4);
VOR_ASSERT_OFFSET(NVME_NAMESPACE_DEVICE_PATH, NamespaceEui64, 8);

// ---- Driver binding -----------------------------------------------------------------------
typedef struct EFI_DRIVER_BINDING_PROTOCOL EFI_DRIVER_BINDING_PROTOCOL;
// Probes whether the driver could manage the controller. It may be called many times and on
// handles already in use, so it must close what it opened and leave the device's state alone.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Called after Supported succeeded for the same controller. On failure it has to undo its own
// opens and installations, because Stop is not called for a start that failed.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// With NumberOfChildren above zero it tears down the listed children; with zero it releases the
// controller itself. A bus driver therefore usually sees two calls, children first.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                                    UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // When several drivers support a controller, higher versions are tried first. The field is 4
  // bytes and is followed by 4 bytes of padding, which puts ImageHandle at 32.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
VOR_ASSERT_SIZE(EFI_DRIVER_BINDING_PROTOCOL, 48);
VOR_ASSERT_OFFSET(EFI_DRIVER_BINDING_PROTOCOL, Supported, 0);
VOR_ASSERT_OFFSET(EFI_DRIVER_BINDING_PROTOCOL, Start, 8);
VOR_ASSERT_OFFSET(EFI_DRIVER_BINDING_PROTOCOL, Stop, 16);
VOR_ASSERT_OFFSET(EFI_DRIVER_BINDING_PROTOCOL, Version, 24);
VOR_ASSERT_OFFSET(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle, 32);
VOR_ASSERT_OFFSET(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle, 40);

typedef struct EFI_COMPONENT_NAME2_PROTOCOL EFI_COMPONENT_NAME2_PROTOCOL;
// DriverName receives a pointer to a constant string that stays the driver's property, so the
// caller must not free it. A language that is not supported yields EFI_UNSUPPORTED.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_DRIVER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                const CHAR8 *Language, const CHAR16 **DriverName);
// A null Child asks for the name of the controller itself, otherwise for the name of that child.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                    EFI_HANDLE Controller, EFI_HANDLE Child,
                                                                    const CHAR8 *Language,
                                                                    const CHAR16 **ControllerName);
struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_COMPONENT_NAME2_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME GetControllerName;
  // A list of language codes separated by semicolons, as this second version of the protocol
  // expects.
  const CHAR8 *SupportedLanguages;
};
VOR_ASSERT_SIZE(EFI_COMPONENT_NAME2_PROTOCOL, 24);
VOR_ASSERT_OFFSET(EFI_COMPONENT_NAME2_PROTOCOL, GetDriverName, 0);
VOR_ASSERT_OFFSET(EFI_COMPONENT_NAME2_PROTOCOL, GetControllerName, 8);
VOR_ASSERT_OFFSET(EFI_COMPONENT_NAME2_PROTOCOL, SupportedLanguages, 16);

// ---- PCI I/O ------------------------------------------------------------------------------
typedef enum {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
} EFI_PCI_IO_PROTOCOL_WIDTH;
VOR_ASSERT_SIZE(EFI_PCI_IO_PROTOCOL_WIDTH, 4);
// The direction is named from the device's side, so a disk read, which fills host memory, maps as
// BusMasterWrite. Queues that both sides touch need the common-buffer form, and that works only on
// memory obtained through the protocol's AllocateBuffer.
typedef enum {
  EfiPciIoOperationBusMasterRead,          // the device reads host memory
  EfiPciIoOperationBusMasterWrite,         // the device writes host memory
  EfiPciIoOperationBusMasterCommonBuffer,  // both, for the life of the mapping
} EFI_PCI_IO_PROTOCOL_OPERATION;
VOR_ASSERT_SIZE(EFI_PCI_IO_PROTOCOL_OPERATION, 4);
// Get and Supported deliver a mask through Result. Enable and Disable change just the bits passed
// in, whereas Set replaces the whole set.
typedef enum {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
} EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION;
VOR_ASSERT_SIZE(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, 4);
// Register access needs the memory bit and DMA needs the bus-master bit; enabling both passes
// 0x0200 | 0x0400 = 0x0600.
#define EFI_PCI_IO_ATTRIBUTE_MEMORY 0x0200ULL
#define EFI_PCI_IO_ATTRIBUTE_BUS_MASTER 0x0400ULL
// Declares that the device can address memory above 4 GiB. Without it, mappings may be redirected
// through low memory.
#define EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE 0x8000ULL

typedef struct EFI_PCI_IO_PROTOCOL EFI_PCI_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_MAP)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                                    VOID *HostAddress, UINTN *NumberOfBytes,
                                                    EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_UNMAP)(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
// Memory for a common buffer: Type AllocateAnyPages, MemoryType
// EfiBootServicesData or EfiRuntimeServicesData only; below 4 GiB unless
// Attributes ask for dual-address-cycle addressing.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                                                EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                                VOID **HostAddress, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus,
                                                             UINTN *Device, UINTN *Function);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This,
                                                           EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                                           UINT64 Attributes, UINT64 *Result);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex,
                                                                   UINT64 *Supports, VOID **Resources);
typedef struct {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
} EFI_PCI_IO_PROTOCOL_ACCESS;
typedef struct {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
} EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS;
struct EFI_PCI_IO_PROTOCOL {
  EFI_UNUSED_SLOT PollMem;
  EFI_UNUSED_SLOT PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_UNUSED_SLOT CopyMem;
  EFI_PCI_IO_PROTOCOL_MAP Map;
  EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_UNUSED_SLOT Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
  EFI_UNUSED_SLOT SetBarAttributes;
  UINT64 RomSize;
  VOID *RomImage;
};
VOR_ASSERT_SIZE(EFI_PCI_IO_PROTOCOL, 160);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, PollMem, 0);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, PollIo, 8);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, Mem, 16);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, Io, 32);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, Pci, 48);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, CopyMem, 64);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, Map, 72);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, Unmap, 80);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, AllocateBuffer, 88);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, FreeBuffer, 96);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, Flush, 104);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, GetLocation, 112);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, Attributes, 120);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, GetBarAttributes, 128);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, SetBarAttributes, 136);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, RomSize, 144);
VOR_ASSERT_OFFSET(EFI_PCI_IO_PROTOCOL, RomImage, 152);

// PCI configuration header offsets a driver reads to recognise its device.
#define PCI_CONFIG_CLASS_CODE_OFFSET 0x09  // programming interface, subclass, base class
#define PCI_CLASS_MASS_STORAGE 0x01
#define PCI_SUBCLASS_NON_VOLATILE_MEMORY 0x08
#define PCI_INTERFACE_NVME 0x02

// QWORD address space descriptor GetBarAttributes returns (ACPI large resource).
#pragma pack(push, 1)
typedef struct {
  UINT8 Descriptor;  // 0x8A
  UINT16 Length;
  UINT8 ResourceType;  // 0: memory
  UINT8 GeneralFlags;
  UINT8 SpecificFlags;
  UINT64 AddressGranularity;
  UINT64 AddressRangeMin;
  UINT64 AddressRangeMax;
  UINT64 AddressTranslationOffset;
  UINT64 AddressLength;
} ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR;
#pragma pack(pop)
VOR_ASSERT_SIZE(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, 46);
VOR_ASSERT_OFFSET(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, Descriptor, 0);
VOR_ASSERT_OFFSET(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, Length, 1);
VOR_ASSERT_OFFSET(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, ResourceType, 3);
VOR_ASSERT_OFFSET(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, GeneralFlags, 4);
VOR_ASSERT_OFFSET(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, SpecificFlags, 5);
VOR_ASSERT_OFFSET(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, AddressGranularity, 6);
VOR_ASSERT_OFFSET(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, AddressRangeMin, 14);
VOR_ASSERT_OFFSET(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, AddressRangeMax, 22);
VOR_ASSERT_OFFSET(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, AddressTranslationOffset, 30);
VOR_ASSERT_OFFSET(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, AddressLength, 38);
#define ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR_TAG 0x8A
#define ACPI_ADDRESS_SPACE_TYPE_MEMORY 0

// ---- Block I/O ----------------------------------------------------------------------------
// Revision 3 (2.31) carries LowestAlignedLba, LogicalBlocksPerPhysicalBlock
// and OptimalTransferLengthGranularity in the media.
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 ((2ULL << 16) | 31ULL)
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ_WRITE)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Lba,
                                                 UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH)(EFI_BLOCK_IO_PROTOCOL *This);

typedef struct {
  EFI_EVENT Event;  // signalled once the transfer is done; NULL: the call blocks
  // Meaningful for a non-blocking request once Event has been signalled. Until then the token and
  // the data buffer belong to the transfer and must stay valid.
  EFI_STATUS TransactionStatus;
} EFI_BLOCK_IO2_TOKEN;
VOR_ASSERT_SIZE(EFI_BLOCK_IO2_TOKEN, 16);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO2_TOKEN, Event, 0);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO2_TOKEN, TransactionStatus, 8);

typedef struct EFI_BLOCK_IO2_PROTOCOL EFI_BLOCK_IO2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET_EX)(EFI_BLOCK_IO2_PROTOCOL *This, BOOLEAN ExtendedVerification);
// For a request with an event, a successful return means that it was queued, not that the data
// moved; the outcome arrives in Token->TransactionStatus. A null Token, or one whose Event is
// null, makes the call blocking.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ_WRITE_EX)(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, UINT64 Lba,
                                                    EFI_BLOCK_IO2_TOKEN *Token, UINTN BufferSize, VOID *Buffer);
// Covers writes issued earlier, and follows the same token rules as the transfers.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH_EX)(EFI_BLOCK_IO2_PROTOCOL *This, EFI_BLOCK_IO2_TOKEN *Token);
// Has no revision field, so Media sits at offset 0. A pointer to the older Block I/O interface,
// which begins with a revision, cannot be used in its place.
struct EFI_BLOCK_IO2_PROTOCOL {
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET_EX Reset;
  EFI_BLOCK_READ_WRITE_EX ReadBlocksEx;
  EFI_BLOCK_READ_WRITE_EX WriteBlocksEx;
  EFI_BLOCK_FLUSH_EX FlushBlocksEx;
};
VOR_ASSERT_SIZE(EFI_BLOCK_IO2_PROTOCOL, 40);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO2_PROTOCOL, Media, 0);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO2_PROTOCOL, Reset, 8);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO2_PROTOCOL, ReadBlocksEx, 16);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO2_PROTOCOL, WriteBlocksEx, 24);
VOR_ASSERT_OFFSET(EFI_BLOCK_IO2_PROTOCOL, FlushBlocksEx, 32);

// ---- Boot events and protocol notifications -------------------------------------------------
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);

// ---- Messages: the console and status codes -------------------------------------------------
typedef struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_UNUSED_SLOT Reset;
  EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
};  // the members used; the protocol goes on
VOR_ASSERT_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 8);

// The PI status code protocol: one report goes to every listener the
// platform has (its log, a serial port, a management controller).
inline constexpr EFI_GUID gEfiStatusCodeRuntimeProtocolGuid =
    VOR_UEFI_GUID(0xD2B2B828, 0x0826, 0x48A7, 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0);
inline constexpr EFI_GUID gEfiStatusCodeDataTypeStringGuid =
    VOR_UEFI_GUID(0x92D11080, 0x496F, 0x4D95, 0xBE, 0x7E, 0x03, 0x74, 0x88, 0x38, 0x2B, 0x0A);
#define EFI_DEBUG_CODE 0x00000003U
#define EFI_SOFTWARE_DXE_BS_DRIVER 0x03050000U  // class software, subclass boot-service driver
#define EFI_STRING_UNICODE 1U
typedef struct {
  UINT16 HeaderSize;  // of this header
  UINT16 Size;        // of the data after it
  EFI_GUID Type;
} EFI_STATUS_CODE_DATA;
VOR_ASSERT_SIZE(EFI_STATUS_CODE_DATA, 20);
VOR_ASSERT_OFFSET(EFI_STATUS_CODE_DATA, HeaderSize, 0);
VOR_ASSERT_OFFSET(EFI_STATUS_CODE_DATA, Size, 2);
VOR_ASSERT_OFFSET(EFI_STATUS_CODE_DATA, Type, 4);
typedef struct {
  EFI_STATUS_CODE_DATA DataHeader;  // Type: gEfiStatusCodeDataTypeStringGuid
  UINT32 StringType;                // EFI_STRING_UNICODE
  const CHAR16 *String;
} EFI_STATUS_CODE_STRING_DATA;
VOR_ASSERT_SIZE(EFI_STATUS_CODE_STRING_DATA, 32);
VOR_ASSERT_OFFSET(EFI_STATUS_CODE_STRING_DATA, StringType, 20);
VOR_ASSERT_OFFSET(EFI_STATUS_CODE_STRING_DATA, String, 24);
typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID *CallerId,
                                                   const EFI_STATUS_CODE_DATA *Data);
typedef struct {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
} EFI_STATUS_CODE_PROTOCOL;
VOR_ASSERT_SIZE(EFI_STATUS_CODE_PROTOCOL, 8);

// ---- Reset notification and ExitBootServices ------------------------------------------------
// Calls a registered function before the platform resets (boot-services time
// only: a driver gone at ExitBootServices unregisters there).
inline constexpr EFI_GUID gEfiResetNotificationProtocolGuid =
    VOR_UEFI_GUID(0x9DA34AE0, 0xEAF9, 0x4BBF, 0x8E, 0xC3, 0xFD, 0x60, 0x22, 0x6C, 0x44, 0xBE);
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(UINT32 ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData);
typedef struct EFI_RESET_NOTIFICATION_PROTOCOL EFI_RESET_NOTIFICATION_PROTOCOL;
struct EFI_RESET_NOTIFICATION_PROTOCOL {
  EFI_STATUS(EFIAPI *RegisterResetNotify)(EFI_RESET_NOTIFICATION_PROTOCOL *This, EFI_RESET_SYSTEM ResetFunction);
  EFI_STATUS(EFIAPI *UnregisterResetNotify)(EFI_RESET_NOTIFICATION_PROTOCOL *This, EFI_RESET_SYSTEM ResetFunction);
};
VOR_ASSERT_SIZE(EFI_RESET_NOTIFICATION_PROTOCOL, 16);
VOR_ASSERT_OFFSET(EFI_RESET_NOTIFICATION_PROTOCOL, UnregisterResetNotify, 8);
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201U
