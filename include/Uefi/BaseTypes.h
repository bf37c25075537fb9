// Base types of the UEFI and PI interfaces, written for a freestanding build:
// nothing here includes a library header, so the same definitions serve the
// PE32+ firmware image and the host build. C-compatible, as are the
// interchange headers built on it (Nvme/Command.h, Nvme/Records.h,
// Legacy/Int13Request.h): the C header of the binary package is generated
// from them, so helpers only C++ can use sit inside __cplusplus blocks.
#pragma once

#if !defined(__x86_64__) && !defined(_M_X64)
#error "NvmeSmm targets x86-64 only"
#endif

// Every routine the platform calls, or that we call in the platform, uses the
// Microsoft x64 convention. On the firmware target that is the default; on the
// Linux host it must be asked for, so the simulated tables look identical.
#define EFIAPI __attribute__((ms_abi))

typedef __UINT8_TYPE__ UINT8;
typedef __UINT16_TYPE__ UINT16;
typedef __UINT32_TYPE__ UINT32;
typedef __UINT64_TYPE__ UINT64;
typedef __INT8_TYPE__ INT8;
typedef __INT16_TYPE__ INT16;
typedef __INT32_TYPE__ INT32;
typedef __INT64_TYPE__ INT64;
typedef UINT64 UINTN;
typedef INT64 INTN;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef UINT16 CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINTN EFI_TPL;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// Vor (VOR_ for macros) is this project's own prefix. It marks the names
// that are ours and not the UEFI/PI or NVMe standards' (EFI_, NVME_ and the
// standard GUID names), so a reader can tell our helpers, guards and GUIDs
// (VOR_ASSERT_OFFSET, VorValidateMemoryBuffer, gVorSmmNvmeCommunicationGuid)
// from the standard's, and so they cannot collide with a firmware build's
// definitions of the same services. It carries no further meaning. The
// package's C header gives the same names the NVMESMM_ prefix instead.
#define VOR_OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)
#if defined(__cplusplus)
#define VOR_STATIC_ASSERT(Expression, Message) static_assert(Expression, Message)
#define VOR_ALIGN_OF(Type) alignof(Type)
#else
#define VOR_STATIC_ASSERT(Expression, Message) _Static_assert(Expression, Message)
#define VOR_ALIGN_OF(Type) _Alignof(Type)
#endif
// Fixed layouts are checked at compile time, field by field.
#define VOR_ASSERT_SIZE(Type, Size) VOR_STATIC_ASSERT(sizeof(Type) == (Size), #Type " size")
#define VOR_ASSERT_OFFSET(Type, Field, Offset)                                                                         \
  VOR_STATIC_ASSERT(VOR_OFFSET_OF(Type, Field) == (Offset), #Type "." #Field " offset")
#define VOR_ASSERT_ALIGNMENT(Type, Alignment)                                                                          \
  VOR_STATIC_ASSERT(VOR_ALIGN_OF(Type) == (Alignment), #Type " alignment")

// ---- Status codes ---------------------------------------------------------
// Errors carry bit 63; warnings are small positive values.
#define EFI_ERROR_BIT 0x8000000000000000ULL
#define EFIERR(Code) ((EFI_STATUS)(EFI_ERROR_BIT | (Code)))
#define EFI_ERROR(Status) (((INTN)(EFI_STATUS)(Status)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR EFIERR(1)
#define EFI_INVALID_PARAMETER EFIERR(2)
#define EFI_UNSUPPORTED EFIERR(3)
#define EFI_BAD_BUFFER_SIZE EFIERR(4)
#define EFI_BUFFER_TOO_SMALL EFIERR(5)
#define EFI_NOT_READY EFIERR(6)
#define EFI_DEVICE_ERROR EFIERR(7)
#define EFI_WRITE_PROTECTED EFIERR(8)
#define EFI_OUT_OF_RESOURCES EFIERR(9)
#define EFI_VOLUME_CORRUPTED EFIERR(10)
#define EFI_VOLUME_FULL EFIERR(11)
#define EFI_NO_MEDIA EFIERR(12)
#define EFI_MEDIA_CHANGED EFIERR(13)
#define EFI_NOT_FOUND EFIERR(14)
#define EFI_ACCESS_DENIED EFIERR(15)
#define EFI_NO_RESPONSE EFIERR(16)
#define EFI_NO_MAPPING EFIERR(17)
#define EFI_TIMEOUT EFIERR(18)
#define EFI_NOT_STARTED EFIERR(19)
#define EFI_ALREADY_STARTED EFIERR(20)
#define EFI_ABORTED EFIERR(21)
#define EFI_ICMP_ERROR EFIERR(22)
#define EFI_TFTP_ERROR EFIERR(23)
#define EFI_PROTOCOL_ERROR EFIERR(24)
#define EFI_INCOMPATIBLE_VERSION EFIERR(25)
#define EFI_SECURITY_VIOLATION EFIERR(26)
#define EFI_CRC_ERROR EFIERR(27)
#define EFI_END_OF_MEDIA EFIERR(28)
#define EFI_END_OF_FILE EFIERR(31)
#define EFI_INVALID_LANGUAGE EFIERR(32)
#define EFI_COMPROMISED_DATA EFIERR(33)

#define EFI_WARN_UNKNOWN_GLYPH ((EFI_STATUS)1)
#define EFI_WARN_DELETE_FAILURE ((EFI_STATUS)2)
#define EFI_WARN_WRITE_FAILURE ((EFI_STATUS)3)
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS)4)
#define EFI_WARN_STALE_DATA ((EFI_STATUS)5)

// ---- GUID -----------------------------------------------------------------
// 16 bytes: the first three groups little-endian, the last eight bytes in
// the order they are written.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
VOR_ASSERT_SIZE(EFI_GUID, 16);
VOR_ASSERT_OFFSET(EFI_GUID, Data1, 0);
VOR_ASSERT_OFFSET(EFI_GUID, Data2, 4);
VOR_ASSERT_OFFSET(EFI_GUID, Data3, 6);
VOR_ASSERT_OFFSET(EFI_GUID, Data4, 8);

#if defined(__cplusplus)
constexpr bool VorGuidEqual(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) {
    return false;
  }
  for (int I = 0; I < 8; I++) {
    if (A.Data4[I] != B.Data4[I]) {
      return false;
    }
  }
  return true;
}
#endif

// ---- Memory and allocation types -------------------------------------------
typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;
VOR_ASSERT_SIZE(EFI_MEMORY_TYPE, 4);

typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;
VOR_ASSERT_SIZE(EFI_ALLOCATE_TYPE, 4);

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;
VOR_ASSERT_SIZE(EFI_INTERFACE_TYPE, 4);

typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;
VOR_ASSERT_SIZE(EFI_LOCATE_SEARCH_TYPE, 4);

#define EFI_PAGE_SIZE 4096ULL
#define EFI_PAGE_SHIFT 12
