// Requests of the attack driver (DXE, playing the operating system) to the
// attack agent (SMM), which sees what the attacker cannot: SMRAM.
//
// The first request comes through SMM communication under
// gVorQemuAttackAgentCommunicationGuid and names a mailbox in reserved
// memory outside SMRAM; after legacy boot the requests are written there and
// raised as software SMI VOR_QEMU_ATTACK_SW_SMI.
#pragma once
#include "Pi/Protocols.h"

// SMM communication GUID of the attack agent.
inline constexpr EFI_GUID gVorQemuAttackAgentCommunicationGuid =
    VOR_GUID(0x84AD59D1, 0xEDB3, 0x444F, 0x91, 0x95, 0x23, 0xB9, 0x6A, 0x7D, 0xEF, 0x5B);

#define VOR_QEMU_ATTACK_SW_SMI 0x44

#define VOR_QEMU_ATTACK_SETUP 1   // take the mailbox; answer SMRAM, the canary, NvmeSmm's records
#define VOR_QEMU_ATTACK_DIGEST 2  // digests of the watched SMRAM regions
#define VOR_QEMU_ATTACK_PROBE 3   // run the platform's buffer validation on Probes[0..Count)
#define VOR_QEMU_ATTACK_TOUCH 4   // invert one canary byte: shows that the digests see a change

#define VOR_QEMU_ATTACK_MAX_SMRAM 8
#define VOR_QEMU_ATTACK_MAX_WATCHED 16
#define VOR_QEMU_ATTACK_MAX_PROBES 24

#define VOR_QEMU_ATTACK_PROBE_MEMORY 0
#define VOR_QEMU_ATTACK_PROBE_MMIO 1

// The canary: pages of SMRAM the agent fills with a known pattern, as a
// target for requests that must never reach SMRAM.
#define VOR_QEMU_ATTACK_CANARY_PAGES 2
#define VOR_QEMU_ATTACK_CANARY_BYTE(Offset) ((UINT8)(0xC5 ^ ((Offset) * 13)))
#define VOR_QEMU_ATTACK_TOUCH_OFFSET 0x123

typedef struct {
  UINT32 Kind;  // VOR_QEMU_ATTACK_PROBE_MEMORY or _MMIO
  UINT32 Reserved;
  UINT64 Address;
  UINT64 Length;
  EFI_STATUS Result;
} VOR_QEMU_ATTACK_PROBE_ENTRY;
VOR_ASSERT_SIZE(VOR_QEMU_ATTACK_PROBE_ENTRY, 32);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_PROBE_ENTRY, Kind, 0);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_PROBE_ENTRY, Address, 8);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_PROBE_ENTRY, Length, 16);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_PROBE_ENTRY, Result, 24);

typedef struct {
  UINT32 Command;
  UINT32 Count;       // probes in; watched regions out
  EFI_STATUS Status;  // EFI_SUCCESS once the agent has served the request
  UINT64 MailboxAddress;
  UINT8 BeforeEndOfDxe;  // the request was served before SMM End of DXE
  UINT8 Reserved[7];
  UINT32 SmramCount;
  UINT32 Reserved2;
  UINT64 SmramBase[VOR_QEMU_ATTACK_MAX_SMRAM];
  UINT64 SmramSize[VOR_QEMU_ATTACK_MAX_SMRAM];
  UINT64 CanaryAddress;
  UINT64 ControllerRecord;  // NvmeSmm's SMRAM copy of the handed-over controller record, or 0
  UINT64 WatchedBase[VOR_QEMU_ATTACK_MAX_WATCHED];
  UINT64 WatchedSize[VOR_QEMU_ATTACK_MAX_WATCHED];
  UINT64 Digest[VOR_QEMU_ATTACK_MAX_WATCHED];
  VOR_QEMU_ATTACK_PROBE_ENTRY Probes[VOR_QEMU_ATTACK_MAX_PROBES];
} VOR_QEMU_ATTACK_MESSAGE;
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, Command, 0);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, Count, 4);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, Status, 8);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, MailboxAddress, 16);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, BeforeEndOfDxe, 24);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, SmramCount, 32);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, SmramBase, 40);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, SmramSize, 104);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, CanaryAddress, 168);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, ControllerRecord, 176);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, WatchedBase, 184);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, WatchedSize, 312);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, Digest, 440);
VOR_ASSERT_OFFSET(VOR_QEMU_ATTACK_MESSAGE, Probes, 568);
VOR_ASSERT_SIZE(VOR_QEMU_ATTACK_MESSAGE, 568 + 32 * VOR_QEMU_ATTACK_MAX_PROBES);

// 64-bit FNV-1a, the digest both sides use.
inline UINT64 VorQemuDigest(const volatile UINT8 *Bytes, UINT64 Length) {
  UINT64 Hash = 0xCBF29CE484222325ULL;
  for (UINT64 Index = 0; Index < Length; Index++) {
    Hash = (Hash ^ Bytes[Index]) * 0x100000001B3ULL;
  }
  return Hash;
}
