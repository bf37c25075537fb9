// The request block the legacy disk code hands to software SMI 0x42.
#pragma once
#include "Uefi/BaseTypes.h"

#pragma pack(push, 1)
typedef struct {
  UINT8 Function;      // must be 0x27
  UINT8 SubFunction;   // 0 to 11
  UINT8 StatusCode;    // result; the only field the driver writes back
  UINT8 DeviceNumber;  // legacy device number of the namespace
  UINT8 Reserved4;
  UINT64 Lba;  // first block (not naturally aligned)
  UINT16 BlockCount;
  UINT32 BufferAddress;  // flat physical address of the data buffer
  UINT8 Reserved19[79];
} LEGACY_NVME_REQUEST;
#pragma pack(pop)
VOR_ASSERT_SIZE(LEGACY_NVME_REQUEST, 98);
VOR_ASSERT_OFFSET(LEGACY_NVME_REQUEST, Function, 0);
VOR_ASSERT_OFFSET(LEGACY_NVME_REQUEST, SubFunction, 1);
VOR_ASSERT_OFFSET(LEGACY_NVME_REQUEST, StatusCode, 2);
VOR_ASSERT_OFFSET(LEGACY_NVME_REQUEST, DeviceNumber, 3);
VOR_ASSERT_OFFSET(LEGACY_NVME_REQUEST, Reserved4, 4);
VOR_ASSERT_OFFSET(LEGACY_NVME_REQUEST, Lba, 5);
VOR_ASSERT_OFFSET(LEGACY_NVME_REQUEST, BlockCount, 13);
VOR_ASSERT_OFFSET(LEGACY_NVME_REQUEST, BufferAddress, 15);
VOR_ASSERT_OFFSET(LEGACY_NVME_REQUEST, Reserved19, 19);

#define LEGACY_NVME_FUNCTION 0x27
#define LEGACY_NVME_SW_SMI 0x42
#define LEGACY_NVME_SUBFUNCTION_COUNT 12
#define LEGACY_NVME_SUBFUNCTION_READ 3
#define LEGACY_NVME_SUBFUNCTION_WRITE 4

// Where the block is found: the BIOS data area word at 0x40E holds the EBDA
// segment; the u32 at EBDA + 0x104 holds the block's physical address.
#define LEGACY_BDA_EBDA_SEGMENT_ADDRESS 0x40EULL
#define LEGACY_EBDA_REQUEST_POINTER_OFFSET 0x104ULL

// One-byte INT13 result codes.
#define INT13_STATUS_SUCCESS 0x00
#define INT13_STATUS_READ_FAILED 0x04
#define INT13_STATUS_WRITE_FAILED 0x05
#define INT13_STATUS_REFUSED 0x07
#define INT13_STATUS_NOT_READY 0x1A
#define INT13_STATUS_UNSUPPORTED 0x20
