// Fields of the Identify Controller and Identify Namespace data structures
// (4096 bytes each) that the DXE side reads beyond those in Records.h.
#pragma once
#include "Nvme/Records.h"

// ---- Identify Controller ---------------------------------------------------------------
#define NVME_IDCTRL_VWC_OFFSET 525   // volatile write cache
#define NVME_IDCTRL_VWC_PRESENT 0x01  // bit 0: a volatile write cache is present

// ---- Identify Namespace -------------------------------------------------------------------
#define NVME_IDNS_NSZE_OFFSET 0    // namespace size in logical blocks, 8 bytes
#define NVME_IDNS_NSATTR_OFFSET 99  // namespace attributes
#define NVME_IDNS_NSATTR_WRITE_PROTECTED 0x01
#define NVME_IDNS_EUI64_OFFSET 120  // IEEE extended unique identifier, 8 bytes; 0 if none
#define NVME_IDNS_EUI64_SIZE 8
#define NVME_IDNS_FLBAS_EXTENDED 0x10  // bit 4: metadata travels at the end of each block
#define NVME_LBAF_METADATA_SIZE_MASK 0xFFFF
#define NVME_LBAF_DATA_SIZE_SHIFT 16  // bits 23:16: log2 of the data size
#define NVME_LBAF_DATA_SIZE_MASK 0xFF

// ---- Generic command status ------------------------------------------------------------------
#define NVME_SC_NAMESPACE_WRITE_PROTECTED 0x20
