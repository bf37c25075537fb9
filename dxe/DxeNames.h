// The names NvmeDxe gives through Component Name and Component Name 2: its
// own, one per controller (model and serial number, as Identify Controller
// reports them) and one per namespace (the controller's and the NSID); and
// which language codes it answers in. Freestanding, like the rest of the
// peer: the simulator tests these very routines, and NvmeDxe answers with
// them.
#pragma once
#include "dxe/DxeNvmePeer.h"

// Characters of the longest name, its terminating null included: a 40-byte
// model, a 20-byte serial number and " namespace 4294967295".
#define NVME_PEER_NAME_LENGTH (40 + 1 + 20 + 21 + 1)

// "<model> <serial>", each without the spaces that pad it; a byte outside
// printable ASCII shows as '?'. A controller reporting neither is "NVMe
// controller".
VOID EFIAPI NvmePeerControllerName(CHAR16 Name[NVME_PEER_NAME_LENGTH], const NVME_DXE_PEER *Peer);
// "<controller name> namespace <NSID>".
VOID EFIAPI NvmePeerNamespaceName(CHAR16 Name[NVME_PEER_NAME_LENGTH], const NVME_DXE_PEER *Peer, UINT32 Index);

// Component Name 2 speaks RFC 4646 codes ("en", and "en-" followed by a
// region), Component Name ISO 639-2 codes ("eng"). English only.
#define NVME_PEER_LANGUAGES_RFC4646 "en"
#define NVME_PEER_LANGUAGES_ISO639 "eng"
BOOLEAN EFIAPI NvmePeerSpeaksRfc4646(const CHAR8 *Language);
BOOLEAN EFIAPI NvmePeerSpeaksIso639(const CHAR8 *Language);
