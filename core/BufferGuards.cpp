// Guards against hostile addresses. The platform's buffer-validation protocol
// does the real work; the guards add what must hold whatever the platform
// does, and report every refusal.
#include "core/BufferGuards.h"

#include "core/Debug.h"
#include "core/DriverState.h"
#include "core/SmmMemory.h"

namespace {

const CHAR8 MemoryViolationMessage[] = "[%a]: SMM buffer security violation.\n(Address=%p; Size=%X).\n";
const CHAR8 MmioViolationMessage[] =
    "[%a]: SMM buffer security violation.\nBased on GCD map, MMIO Buffer(Address=%p; Size=%X) is NOT in the "
    "region where MMIO is allowed.\n";

// A range whose end does not fit in 64 bits wraps to low addresses: a check
// that adds address and length would see a short range far from SMRAM while
// the caller walks up through everything above the address. Refused here,
// whatever the platform would answer.
// An end of exactly 2^64 counts as wrapping too: it reads as 0 in 64 bits.
bool EndWraps(UINT64 Address, UINT64 Length) { return Address + Length < Address; }

// A range of no bytes still names an address that the caller goes on to use
// (a queue of 0 pages is still written at its base), yet it overlaps nothing,
// so a plain overlap test would pass it even inside SMRAM. An empty range
// that starts in SMRAM is therefore refused here; any other goes to the
// platform as it is.
bool EmptyRangeInSmram(UINT64 Address, UINT64 Length) { return Length == 0 && IsInSmram(Address); }

EFI_STATUS Validate(VOR_VALIDATE_BUFFER Check, const CHAR8 *Message, UINT64 Address, UINT64 Length) {
  if (Check == nullptr) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status;
  if (EndWraps(Address, Length) || EmptyRangeInSmram(Address, Length)) {
    Status = EFI_ACCESS_DENIED;
  } else {
    Status = Check(Address, Length);
  }
  if (EFI_ERROR(Status)) {
    DebugMessage(DEBUG_ERROR, Message, NVME_SMM_MODULE_TAG, Address, Length);
  }
  return Status;
}

}  // namespace

// Without the protocol no range can be shown to be safe: every check fails,
// silently, since nothing about the range itself was wrong.
EFI_STATUS VorValidateMemoryBuffer(UINT64 Address, UINT64 Length) {
  if (gNvmeSmm.BufferValidation == nullptr) {
    return EFI_ACCESS_DENIED;
  }
  return Validate(gNvmeSmm.BufferValidation->ValidateMemoryBuffer, MemoryViolationMessage, Address, Length);
}

EFI_STATUS VorValidateMmioBuffer(UINT64 Address, UINT64 Length) {
  if (gNvmeSmm.BufferValidation == nullptr) {
    return EFI_ACCESS_DENIED;
  }
  return Validate(gNvmeSmm.BufferValidation->ValidateMmioBuffer, MmioViolationMessage, Address, Length);
}
