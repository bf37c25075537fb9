// The EFI system table, boot services and the PI SMM System Table, at their
// architectural offsets for x86-64. Members the driver or its peers never call
// are kept as untyped slots so every offset stays true.
#pragma once
#include "Uefi/BaseTypes.h"

// Declares the tables through which firmware hands its services to a driver: the system table
// leads to the boot services, and a separate table serves code in SMM. Each begins with the common
// header declared here and continues with function pointers at fixed offsets, so a call is an
// indirect jump through a slot whose position is the whole contract. The function types come
// first, then the structures that use them, then assertions that stop the build if a typed slot
// moves. Boot services and the SMM table keep separate allocators and protocol databases, so
// memory or handles from one must not be given to the other.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
VOR_ASSERT_SIZE(EFI_TABLE_HEADER, 24);
VOR_ASSERT_OFFSET(EFI_TABLE_HEADER, Signature, 0);
VOR_ASSERT_OFFSET(EFI_TABLE_HEADER, Revision, 8);
VOR_ASSERT_OFFSET(EFI_TABLE_HEADER, HeaderSize, 12);
VOR_ASSERT_OFFSET(EFI_TABLE_HEADER, CRC32, 16);
VOR_ASSERT_OFFSET(EFI_TABLE_HEADER, Reserved, 20);

// As a plain data pointer the slot takes the same 8 bytes as a function pointer but cannot be
// called without a cast. That makes an accidental call fail to compile.
typedef VOID *EFI_UNUSED_SLOT;

// ---- Boot services ----------------------------------------------------------
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS *Memory);
// Takes the page count used for the allocation, since only the address is passed otherwise. Sizes
// round up to 4096-byte pages: 10,000 bytes need 3.
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
// Takes the exact pointer the allocation returned. Pool memory and page memory have separate
// release calls and must not be mixed.
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
// Runs at the priority level given when the event was created, with the context pointer registered
// then; what it points to has to outlive the event.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
// NoHandles receives a count of handles, not bytes. Buffer is allocated by the service, and the
// caller releases it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
// Returns the first interface found for the GUID. Where several handles may carry the protocol,
// EFI_LOCATE_HANDLE_BUFFER is needed to see them all.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// Busy-waits for at least the given number of microseconds, so 1 ms is 1000.
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// EventGroup ties the event to a GUID, and signalling one member of the group signals all of them.
// A null group makes this behave like EFI_CREATE_EVENT.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                                EFI_EVENT *Event);

// After the 0x18-byte header each member takes 8 bytes, so member n (from 0) is at 0x18 + 8 * n:
// AllocatePages is number 2 and lands at 0x28. Members must not be added, removed or reordered.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SLOT RaiseTPL;
  EFI_UNUSED_SLOT RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_UNUSED_SLOT GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  // Kept untyped here like the other driver-model services; DriverModel.h supplies function types
  // to cast these slots to.
  EFI_UNUSED_SLOT SetTimer;
  EFI_UNUSED_SLOT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_UNUSED_SLOT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_UNUSED_SLOT ReinstallProtocolInterface;
  EFI_UNUSED_SLOT UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Unused by the specification, but its 8 bytes count: without it every later service would be
  // reached one slot too early.
  EFI_UNUSED_SLOT Reserved;
  EFI_UNUSED_SLOT RegisterProtocolNotify;
  EFI_UNUSED_SLOT LocateHandle;
  EFI_UNUSED_SLOT LocateDevicePath;
  EFI_UNUSED_SLOT InstallConfigurationTable;
  EFI_UNUSED_SLOT LoadImage;
  EFI_UNUSED_SLOT StartImage;
  EFI_UNUSED_SLOT Exit;
  EFI_UNUSED_SLOT UnloadImage;
  EFI_UNUSED_SLOT ExitBootServices;
  EFI_UNUSED_SLOT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_UNUSED_SLOT SetWatchdogTimer;
  EFI_UNUSED_SLOT ConnectController;
  EFI_UNUSED_SLOT DisconnectController;
  EFI_UNUSED_SLOT OpenProtocol;
  EFI_UNUSED_SLOT CloseProtocol;
  EFI_UNUSED_SLOT OpenProtocolInformation;
  EFI_UNUSED_SLOT ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_UNUSED_SLOT InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SLOT UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SLOT CalculateCrc32;
  EFI_UNUSED_SLOT CopyMem;
  EFI_UNUSED_SLOT SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;
// 0x18 + 44 * 8 = 0x178. The assertions below name the typed members. A lost or added slot shows
// up in them, but two neighbouring untyped slots could be swapped unnoticed, so their order has to
// be kept by hand.
VOR_ASSERT_SIZE(EFI_BOOT_SERVICES, 0x178);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, Hdr, 0x00);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, AllocatePages, 0x28);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, FreePages, 0x30);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, AllocatePool, 0x40);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, FreePool, 0x48);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, CreateEvent, 0x50);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, SignalEvent, 0x68);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, CloseEvent, 0x70);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, InstallProtocolInterface, 0x80);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, HandleProtocol, 0x98);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, Stall, 0xF8);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, LocateHandleBuffer, 0x138);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, LocateProtocol, 0x140);
VOR_ASSERT_OFFSET(EFI_BOOT_SERVICES, CreateEventEx, 0x170);

// The notify function is queued when the event is signalled, rather than when someone waits on it.
#define EVT_NOTIFY_SIGNAL 0x00000200U
#define TPL_CALLBACK 8U

// ---- System table -----------------------------------------------------------
typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  // Spells out the gap that alignment would leave anyway: FirmwareRevision ends at 0x24 and the
  // next handle has to start at 0x28.
  UINT32 Padding;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  VOID *RuntimeServices;
  // Valid until ExitBootServices succeeds; after that the boot services must not be called.
  EFI_BOOT_SERVICES *BootServices;
  // The number of elements in ConfigurationTable, which bounds a search through it.
  UINTN NumberOfTableEntries;
  VOID *ConfigurationTable;
} EFI_SYSTEM_TABLE;
VOR_ASSERT_SIZE(EFI_SYSTEM_TABLE, 0x78);
VOR_ASSERT_OFFSET(EFI_SYSTEM_TABLE, Hdr, 0x00);
VOR_ASSERT_OFFSET(EFI_SYSTEM_TABLE, FirmwareVendor, 0x18);
VOR_ASSERT_OFFSET(EFI_SYSTEM_TABLE, FirmwareRevision, 0x20);
VOR_ASSERT_OFFSET(EFI_SYSTEM_TABLE, ConOut, 0x40);
VOR_ASSERT_OFFSET(EFI_SYSTEM_TABLE, RuntimeServices, 0x58);
VOR_ASSERT_OFFSET(EFI_SYSTEM_TABLE, BootServices, 0x60);
VOR_ASSERT_OFFSET(EFI_SYSTEM_TABLE, NumberOfTableEntries, 0x68);
VOR_ASSERT_OFFSET(EFI_SYSTEM_TABLE, ConfigurationTable, 0x70);

// ---- SMM System Table -------------------------------------------------------
// Handler called for SMM communication, root SMIs and child dispatchers.
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle, const VOID *Context,
                                                         VOID *CommBuffer, UINTN *CommBufferSize);
// Called each time a protocol is installed in the SMM protocol database.
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

// Allocates from SMRAM, unlike the boot service of the same shape, and the result is released with
// SmmFreePool.
typedef EFI_STATUS(EFIAPI *EFI_SMM_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_SMM_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                               EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
// Registration receives a token for this notification. Passing a null Function together with that
// token cancels it.
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                             VOID **Registration);
// BufferSize is in bytes and is updated on return, unlike the handle count of
// EFI_LOCATE_HANDLE_BUFFER: 24 bytes mean 24 / 8 = 3 handles. The caller supplies the buffer and
// gets EFI_BUFFER_TOO_SMALL with the needed size if it does not fit.
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                                  VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// Runs the handlers registered for HandlerType and passes Context and the buffer on to them; a
// null type selects the root handlers.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_MANAGE)(const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer,
                                                     UINTN *CommBufferSize);
// A null HandlerType registers a root handler, called for every SMI, while a GUID limits it to
// dispatches of that type. DispatchHandle is needed to unregister.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       const EFI_GUID *HandlerType, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

// CPU I/O access pair inside the SMST (memory and I/O space).
typedef struct {
  EFI_UNUSED_SLOT Read;
  EFI_UNUSED_SLOT Write;
} EFI_SMM_IO_ACCESS2;
// Embedded in the SMM table by value, not by pointer: its four slots fill 0x30 to 0x4F, which is
// why SmmAllocatePool starts at 0x50.
typedef struct {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
} EFI_SMM_CPU_IO2_PROTOCOL;
VOR_ASSERT_SIZE(EFI_SMM_CPU_IO2_PROTOCOL, 32);

// Stored little-endian the bytes read 53 4D 53 54, the ASCII text in order. The header field has
// 64 bits, so its upper half is zero.
#define SMM_SMST_SIGNATURE 0x54534D53ULL /* "SMST" */

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  UINT32 Padding;
  EFI_UNUSED_SLOT SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_SMM_ALLOCATE_PAGES SmmAllocatePages;
  EFI_SMM_FREE_PAGES SmmFreePages;
  EFI_UNUSED_SLOT SmmStartupThisAp;
  // An index in the range 0 to NumberOfCpus - 1, meaningful while an SMI is being handled.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // Runs parallel to CpuSaveState: entry i gives the size in bytes of the save state that
  // CpuSaveState[i] points to, and both arrays have NumberOfCpus entries.
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  VOID *SmmConfigurationTable;
  // Publishes into the SMM protocol database, which the SMM locate and notify services search; the
  // boot services' lookups do not see it.
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNUSED_SLOT SmmUninstallProtocolInterface;
  EFI_SMM_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_SMM_LOCATE_HANDLE SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
} EFI_SMM_SYSTEM_TABLE2;
VOR_ASSERT_SIZE(EFI_SMM_SYSTEM_TABLE2, 0xF0);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, Hdr, 0x00);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor, 0x18);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision, 0x20);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable, 0x28);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmIo, 0x30);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool, 0x50);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmFreePool, 0x58);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages, 0x60);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmFreePages, 0x68);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp, 0x70);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu, 0x78);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus, 0x80);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize, 0x88);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, CpuSaveState, 0x90);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries, 0x98);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable, 0xA0);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface, 0xA8);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface, 0xB0);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol, 0xB8);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify, 0xC0);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle, 0xC8);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol, 0xD0);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmiManage, 0xD8);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister, 0xE0);
VOR_ASSERT_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister, 0xE8);
