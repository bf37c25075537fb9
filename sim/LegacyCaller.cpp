/*
 * Drives the SMI handler the way legacy disk code would. One request block is allocated at
 * construction and reused: Call copies a request over it, stores its address in the EBDA, raises
 * the SMI and reads the status back from the same block. Each call therefore overwrites the
 * previous result.
 */
#include "sim/LegacyCaller.h"

#include <cstring>

namespace sim {

LegacyCaller::LegacyCaller(SmmPlatform &platform, uint16_t ebdaSegment) : platform_(platform) {
  // A segment already in place is kept, and the argument is then ignored.
  if (platform_.EbdaSegment() == 0)
    platform_.SetEbdaSegment(ebdaSegment);
  DxeOptions options;
  // The block's address is published as 32 bits, so an allocation above 4 GiB would be cut short.
  options.below4G = true;
  block_ = (LEGACY_NVME_REQUEST *)platform_.AllocateDxe(sizeof(LEGACY_NVME_REQUEST), options);
}

uint8_t *LegacyCaller::AllocateBuffer(uint64_t bytes, uint64_t pageOffset) {
  DxeOptions options;
  options.below4G = true;
  // Zero asks for a page-aligned buffer with DxeFlush::Start; a nonzero offset leaves both the
  // alignment and flush options at their defaults.
  if (pageOffset) {
    options.pageOffset = pageOffset;
  } else {
    options.align = EFI_PAGE_SIZE;
    options.flush = DxeFlush::Start;
  }
  return (uint8_t *)platform_.AllocateDxe(bytes, options);
}

void LegacyCaller::Publish(uint32_t address) {
  platform_.WriteLow(platform_.EbdaAddress() + LEGACY_EBDA_REQUEST_POINTER_OFFSET, &address, sizeof address);
}

// Publishes first, since the pointer must be in place when the SMI is raised. The request block is
// not touched.
EFI_STATUS LegacyCaller::RaiseWithAddress(uint32_t requestAddress) {
  Publish(requestAddress);
  return platform_.RaiseSwSmi(LEGACY_NVME_SW_SMI);
}

LegacyCaller::Outcome LegacyCaller::Call(const LEGACY_NVME_REQUEST &request) {
  std::memcpy(block_, &request, sizeof request);
  const EFI_STATUS s = RaiseWithAddress((uint32_t)(uintptr_t)block_);
  // The two results are independent. If nothing writes StatusCode during the SMI, it still holds
  // the caller's initial value, 0xEE by default for Read and Write.
  return {s, block_->StatusCode};
}

namespace {

LEGACY_NVME_REQUEST TransferRequest(uint8_t subFunction, uint8_t device, uint64_t lba, uint16_t count,
                                    const void *buffer, uint8_t initialStatus) {
  // Zeroed first, so fields not set below do not carry stale bytes into the block.
  LEGACY_NVME_REQUEST r{};
  r.Function = LEGACY_NVME_FUNCTION;
  r.SubFunction = subFunction;
  r.StatusCode = initialStatus;
  r.DeviceNumber = device;
  r.Lba = lba;
  r.BlockCount = count;
  r.BufferAddress = (uint32_t)(uintptr_t)buffer;
  return r;
}

}  // namespace

LegacyCaller::Outcome LegacyCaller::Read(uint8_t device, uint64_t lba, uint16_t count, const void *buffer,
                                         uint8_t initialStatus) {
  return Call(TransferRequest(LEGACY_NVME_SUBFUNCTION_READ, device, lba, count, buffer, initialStatus));
}

LegacyCaller::Outcome LegacyCaller::Write(uint8_t device, uint64_t lba, uint16_t count, const void *buffer,
                                          uint8_t initialStatus) {
  return Call(TransferRequest(LEGACY_NVME_SUBFUNCTION_WRITE, device, lba, count, buffer, initialStatus));
}

}  // namespace sim
