// The Identify Controller and Identify Namespace data structures (4096 bytes
// each), as overlays with the fields this project reads named; and the
// offsets of further fields the DXE side reads by byte.
#pragma once
#include "Nvme/Records.h"

// The records carry both structures as bytes (an interchange format); the
// overlays are read over those bytes, so they may alias them.
#define VOR_OVERLAY __attribute__((may_alias))

// ---- Identify Controller ---------------------------------------------------------------
typedef struct VOR_OVERLAY {
  UINT8 Reserved0[4];
  CHAR8 Sn[20];  // serial number, ASCII padded with spaces
  CHAR8 Mn[40];  // model number, ASCII padded with spaces
  UINT8 Reserved64[13];
  UINT8 Mdts;  // largest transfer: MemoryPageSizeMin x 2^MDTS bytes; 0: no limit
  UINT8 Reserved78[10];
  UINT32 Rtd3e;  // entry latency of the deepest power state, in microseconds: how long a shutdown takes; 0: not given
  UINT8 Reserved92[164];
  UINT16 Oacs;  // optional admin commands; bit 0: Security Send and Security Receive
  UINT8 Reserved258[258];
  UINT32 Nn;  // the highest namespace identifier
  UINT8 Reserved520[5];
  UINT8 Vwc;  // bit 0: a volatile write cache is present
  UINT8 Reserved526[3570];
} NVME_IDENTIFY_CONTROLLER_DATA;
VOR_ASSERT_SIZE(NVME_IDENTIFY_CONTROLLER_DATA, NVME_IDENTIFY_DATA_SIZE);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Reserved0, 0);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Sn, 4);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Mn, 24);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Reserved64, 64);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Mdts, NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Reserved78, 78);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Rtd3e, 88);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Reserved92, 92);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Oacs, 256);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Reserved258, 258);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Nn, NVME_IDENTIFY_CONTROLLER_NN_OFFSET);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Reserved520, 520);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Vwc, 525);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_CONTROLLER_DATA, Reserved526, 526);

#define NVME_IDCTRL_VWC_OFFSET 525    // volatile write cache
#define NVME_IDCTRL_VWC_PRESENT 0x01  // bit 0: a volatile write cache is present
static_assert(VOR_OFFSET_OF(NVME_IDENTIFY_CONTROLLER_DATA, Vwc) == NVME_IDCTRL_VWC_OFFSET, "VWC offset");
#define NVME_IDCTRL_OACS_SECURITY 0x0001  // Security Send and Security Receive are supported

// ---- Identify Namespace -------------------------------------------------------------------
// One entry of the LBA format table.
typedef struct {
  UINT16 Ms;    // metadata bytes per block
  UINT8 Lbads;  // data bytes per block, as a power of two
  UINT8 Rp;     // relative performance in bits 1:0
} NVME_LBA_FORMAT;
VOR_ASSERT_SIZE(NVME_LBA_FORMAT, 4);
VOR_ASSERT_OFFSET(NVME_LBA_FORMAT, Ms, 0);
VOR_ASSERT_OFFSET(NVME_LBA_FORMAT, Lbads, 2);
VOR_ASSERT_OFFSET(NVME_LBA_FORMAT, Rp, 3);

#define NVME_LBA_FORMAT_COUNT 16

typedef struct VOR_OVERLAY {
  UINT8 Reserved0[26];
  UINT8 Flbas;  // bits 3:0 the current LBA format, bit 4 metadata at the end of each block's data
  UINT8 Reserved27[2];
  UINT8 Dps;  // bits 2:0 the protection type, 0 for none
  UINT8 Reserved30[69];
  UINT8 Nsattr;  // bit 0: write protected
  UINT8 Reserved100[20];
  UINT8 Eui64[8];  // IEEE extended unique identifier, most significant byte first; 0 if none
  NVME_LBA_FORMAT LbaFormat[NVME_LBA_FORMAT_COUNT];
  UINT8 Reserved192[3904];
} NVME_IDENTIFY_NAMESPACE_DATA;
VOR_ASSERT_SIZE(NVME_IDENTIFY_NAMESPACE_DATA, NVME_IDENTIFY_DATA_SIZE);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_NAMESPACE_DATA, Reserved0, 0);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_NAMESPACE_DATA, Flbas, NVME_IDNS_FLBAS_OFFSET);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_NAMESPACE_DATA, Reserved27, 27);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_NAMESPACE_DATA, Dps, NVME_IDNS_DPS_OFFSET);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_NAMESPACE_DATA, Reserved30, 30);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_NAMESPACE_DATA, Nsattr, 99);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_NAMESPACE_DATA, Reserved100, 100);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_NAMESPACE_DATA, Eui64, 120);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_NAMESPACE_DATA, LbaFormat, NVME_IDNS_LBAF_OFFSET);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_NAMESPACE_DATA, LbaFormat[NVME_LBA_FORMAT_COUNT - 1], 188);
VOR_ASSERT_OFFSET(NVME_IDENTIFY_NAMESPACE_DATA, Reserved192, 192);
// FLBAS bits 3:0 select one of the table's 16 entries, whatever the data say.
static_assert(NVME_IDNS_FLBAS_FORMAT_MASK == NVME_LBA_FORMAT_COUNT - 1, "a format index stays inside the table");

#define NVME_IDNS_NSATTR_OFFSET 99  // namespace attributes
#define NVME_IDNS_NSATTR_WRITE_PROTECTED 0x01
#define NVME_IDNS_EUI64_OFFSET 120  // IEEE extended unique identifier, 8 bytes; 0 if none
#define NVME_IDNS_EUI64_SIZE 8
static_assert(VOR_OFFSET_OF(NVME_IDENTIFY_NAMESPACE_DATA, Nsattr) == NVME_IDNS_NSATTR_OFFSET, "NSATTR offset");
static_assert(VOR_OFFSET_OF(NVME_IDENTIFY_NAMESPACE_DATA, Eui64) == NVME_IDNS_EUI64_OFFSET, "EUI64 offset");
static_assert(sizeof(((NVME_IDENTIFY_NAMESPACE_DATA *)nullptr)->Eui64) == NVME_IDNS_EUI64_SIZE, "EUI64 size");

// ---- The records' copies, read by field ---------------------------------------------------
inline const NVME_IDENTIFY_CONTROLLER_DATA &IdentifyDataOf(const NVME_CONTROLLER_RECORD *Controller) {
  return *(const NVME_IDENTIFY_CONTROLLER_DATA *)Controller->IdentifyControllerData;
}
inline const NVME_IDENTIFY_NAMESPACE_DATA &IdentifyDataOf(const NVME_NAMESPACE_RECORD *Namespace) {
  return *(const NVME_IDENTIFY_NAMESPACE_DATA *)Namespace->IdentifyNamespaceData;
}

// ---- Generic command status ------------------------------------------------------------------
#define NVME_SC_NAMESPACE_WRITE_PROTECTED 0x20
