// The Storage Security Command protocol over one of the DXE peer's
// namespaces: Security Send and Security Receive, what pre-boot security
// software (self-encrypting drive unlock, drive passwords) talks to the
// drive through. Installed on a namespace's handle only when the controller
// reports both commands (OACS bit 0). Freestanding, like the rest of the
// peer: the simulator tests these very routines, and NvmeDxe installs them.
//
// Both commands are admin commands: they run through the Pass Thru's
// caller path (NvmePeerRunCallerCommand), on the admin queue the SMM driver
// shares, one at a time and waited for.
#pragma once
#include "dxe/DxePassThru.h"

#define NVME_PEER_STORAGE_SECURITY_SIGNATURE 0x4345535045454D4EULL /* "NMEEPSEC" */

typedef struct {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL Security;  // the interface installed; its address is This
  UINT64 Signature;
  NVME_PEER_PASS_THRU *PassThru;
  UINT32 NamespaceIndex;
} NVME_PEER_STORAGE_SECURITY;

// The controller takes Security Send and Security Receive (OACS bit 0).
BOOLEAN EFIAPI NvmePeerHasSecurityCommands(const NVME_DXE_PEER *Peer);

// Fills Security for namespace Index of the Pass Thru's peer.
// EFI_UNSUPPORTED when the controller has no security commands (nothing is
// to be installed then); EFI_INVALID_PARAMETER for an unknown index.
EFI_STATUS EFIAPI NvmePeerInitStorageSecurity(NVME_PEER_STORAGE_SECURITY *Security, NVME_PEER_PASS_THRU *PassThru,
                                              UINT32 Index);

// Command dword 10 of both commands: the protocol in bits 31:24, its
// protocol-specific field in bits 23:8 (most significant byte first, in
// SPSP1 then SPSP0), the NVMe-specific field (0) below. The interface hands
// that field over as it lies in memory in big-endian order.
UINT32 EFIAPI NvmePeerSecurityCdw10(UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData);
