// Hand-off records that pass every rule of the hand-off, built the one way
// the unit tests and the fuzzers both use: a record is sound when this
// builder says so, and a new rule is met by every sound record once it is
// met here. No test framework: the fuzz targets include it as well.
//
// The builder fills only what a rule looks at, from the DXE memory the
// caller provides; whatever else a caller wants in a record (stale values,
// patterns the driver must carry unchanged) it sets afterwards.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Nvme/Identify.h"
#include "Nvme/Records.h"

namespace testsupport {

// The DXE memory a controller record names, each buffer at least as long as
// the record says, and the register window at the BAR.
struct SoundControllerBuffers {
  uint64_t bar = 0;
  NVME_QUEUE_STATE *queueState = nullptr;
  uint8_t *adminSubmission = nullptr, *adminCompletion = nullptr;
  uint8_t *ioSubmission = nullptr, *ioCompletion = nullptr;
  uint64_t adminSubmissionPages = 1, adminCompletionPages = 1;
  uint64_t ioSubmissionPages = 1, ioCompletionPages = 1;
  // Zero-based entry counts, one for both queues of a pair: the heads move
  // in lock-step, so the hand-off stores only pairs of equal counts.
  uint16_t adminLast = 1;
  uint32_t ioLast = 1;
  uint8_t *legacyBuffer = nullptr;  // NVME_LEGACY_BUFFER_SIZE bytes
  uint8_t *identifyData = nullptr;  // NVME_IDENTIFY_DATA_SIZE bytes
  uint32_t pageSize = 4096;         // MemoryPageSize and MemoryPageSizeMin
};

// Device addresses are the host addresses, as without an IoMmu.
inline NVME_CONTROLLER_RECORD SoundControllerRecord(const SoundControllerBuffers &b) {
  NVME_CONTROLLER_RECORD r;
  std::memset(&r, 0, sizeof r);
  r.NvmeBarOffset = b.bar;
  r.NvmeDxeSmmDataArea = b.queueState;
  r.AdminSubmissionAligned = b.adminSubmission;
  r.AdminSubmissionMapped = reinterpret_cast<uint64_t>(b.adminSubmission);
  r.AdminSubmissionPages = b.adminSubmissionPages;
  r.AdminCompletionAligned = b.adminCompletion;
  r.AdminCompletionMapped = reinterpret_cast<uint64_t>(b.adminCompletion);
  r.AdminCompletionPages = b.adminCompletionPages;
  r.AdminSubmissionQueueSize = r.AdminCompletionQueueSize = b.adminLast;
  r.IoQueueId = 1;
  r.Queue1SubmissionAligned = b.ioSubmission;
  r.Queue1SubmissionMapped = reinterpret_cast<uint64_t>(b.ioSubmission);
  r.Queue1SubmissionPages = b.ioSubmissionPages;
  r.Queue1CompletionAligned = b.ioCompletion;
  r.Queue1CompletionMapped = reinterpret_cast<uint64_t>(b.ioCompletion);
  r.Queue1CompletionPages = b.ioCompletionPages;
  r.Queue1SubmissionQueueSize = r.Queue1CompletionQueueSize = b.ioLast;
  r.LegacyNvmeBuffer = b.legacyBuffer;
  r.IdentifyControllerData = b.identifyData;
  r.MemoryPageSize = r.MemoryPageSizeMin = b.pageSize;
  return r;
}

// The DXE memory a namespace record names. Metadata buffers are optional;
// present, each is NVME_METADATA_BUFFER_SIZE bytes, all of it usable.
struct SoundNamespaceBuffers {
  EFI_BLOCK_IO_MEDIA *media = nullptr;  // its BlockSize a power of two from 512
  uint8_t *prpList = nullptr;           // a page, page aligned
  uint8_t *metadata = nullptr;
  uint8_t *extended = nullptr;
  uint32_t namespaceId = 1;  // at most the controller's NN
};

// Makes Record sound over those buffers, keeping what it already holds
// elsewhere: its Identify Namespace data keep their FLBAS, and the current
// format gets the media's block size.
inline void MakeNamespaceRecordSound(NVME_NAMESPACE_RECORD &r, const SoundNamespaceBuffers &b) {
  r.NvmeBlockIO.Media = b.media;
  r.NamespaceId = b.namespaceId;
  r.PRP2List = b.prpList;
  r.PRP2ListMapped = reinterpret_cast<uint64_t>(b.prpList);
  r.MetaDataBlock = b.metadata;
  r.MetaDataBlockMapped = reinterpret_cast<uint64_t>(b.metadata);
  r.MetaDataBlockMappedSize = b.metadata != nullptr ? NVME_METADATA_BUFFER_SIZE : 0;
  r.ExtendedLBA = b.extended;
  r.ExtendedLBAMapped = reinterpret_cast<uint64_t>(b.extended);
  r.ExtendedLBAMappedSize = b.extended != nullptr ? NVME_METADATA_BUFFER_SIZE : 0;
  uint8_t lbads = 0;
  while (b.media != nullptr && (1ULL << lbads) < b.media->BlockSize)
    lbads++;
  const unsigned format = r.IdentifyNamespaceData[NVME_IDNS_FLBAS_OFFSET] & NVME_IDNS_FLBAS_FORMAT_MASK;
  r.IdentifyNamespaceData[NVME_IDNS_LBAF_OFFSET + format * sizeof(NVME_LBA_FORMAT) +
                          offsetof(NVME_LBA_FORMAT, Lbads)] = lbads;
}

// A hand-off message: the header, then the record.
inline std::vector<uint8_t> HandOffMessage(uint16_t controllerNumber, uint16_t namespaceFlag, uint8_t install,
                                           const void *record, size_t recordSize) {
  DXE_TO_SMM_HEADER h;
  std::memset(&h, 0, sizeof h);
  h.Signature = DXE_TO_SMM_SIGNATURE;
  h.ControllerNumber = controllerNumber;
  h.NamespaceDataFlag = namespaceFlag;
  h.InstallControllerProtocol = install;
  std::vector<uint8_t> body(sizeof h + recordSize);
  std::memcpy(body.data(), &h, sizeof h);
  std::memcpy(body.data() + sizeof h, record, recordSize);
  return body;
}

inline std::vector<uint8_t> ControllerMessage(uint16_t controllerNumber, const NVME_CONTROLLER_RECORD &record) {
  return HandOffMessage(controllerNumber, 0, 0, &record, sizeof record);
}

inline std::vector<uint8_t> NamespaceMessage(uint16_t controllerNumber, const NVME_NAMESPACE_RECORD &record,
                                             uint8_t install = 0) {
  return HandOffMessage(controllerNumber, 1, install, &record, sizeof record);
}

}  // namespace testsupport
