// The table of the buffers outside SMRAM that a stored record names and the
// driver goes on using: for each record kind, which fields hold a buffer and
// how long it is. Written once for the overlap rule (SharedBuffers.cpp) and
// for the span it keeps (SharedBufferSpan.cpp). Not to be confused with
// Lists.h, the driver's linked lists of stored records.
#pragma once
#include "Nvme/Records.h"
#include "core/SharedBuffers.h"

// One buffer at its host address and at the device address the controller is
// given; the queue state and the bounce buffer, which the controller is never
// pointed at, carry their host address as both. A buffer the record does not
// name has host address 0.
struct SHARED_BUFFER {
  UINT64 Host;
  UINT64 Device;
  UINT64 Length;
};

// The ranges of one buffer that a data range may not touch, the one
// definition both the overlap rule and its span use: none for a buffer the
// record does not name (host address 0, whatever its device address says);
// else the host range and, where it differs, the device range. The
// controller writes a data buffer at its address taken as a device address,
// so a data range over a buffer's device range lands on that buffer too. A
// device address of 0 is a range like any other: with an IoMmu the hand-off
// accepts it, and a data range in low memory would then reach the buffer.
template <typename VISIT> inline bool AnyRangeOf(const SHARED_BUFFER &Buffer, VISIT Visit) {
  if (Buffer.Host == 0) {
    return false;
  }
  return Visit(Buffer.Host, Buffer.Length) || (Buffer.Device != Buffer.Host && Visit(Buffer.Device, Buffer.Length));
}

// A controller's: the queue state, the four queues and, last, the legacy
// bounce buffer.
constexpr UINTN kControllerBufferCount = 6;
constexpr UINTN kBounceBuffer = kControllerBufferCount - 1;
struct CONTROLLER_BUFFERS {
  SHARED_BUFFER Buffer[kControllerBufferCount];
};

inline CONTROLLER_BUFFERS ControllerBuffers(const NVME_CONTROLLER_RECORD *C) {
  const UINT64 State = (UINT64)C->NvmeDxeSmmDataArea;
  const UINT64 Bounce = (UINT64)C->LegacyNvmeBuffer;
  return {{
      {State, State, sizeof(NVME_QUEUE_STATE)},
      {(UINT64)C->AdminSubmissionAligned, C->AdminSubmissionMapped, PageBytes(C->AdminSubmissionPages)},
      {(UINT64)C->AdminCompletionAligned, C->AdminCompletionMapped, PageBytes(C->AdminCompletionPages)},
      {(UINT64)C->Queue1SubmissionAligned, C->Queue1SubmissionMapped, PageBytes(C->Queue1SubmissionPages)},
      {(UINT64)C->Queue1CompletionAligned, C->Queue1CompletionMapped, PageBytes(C->Queue1CompletionPages)},
      {Bounce, Bounce, NVME_LEGACY_BUFFER_SIZE},
  }};
}

// A namespace's: the PRP list page and the two metadata buffers.
constexpr UINTN kNamespaceBufferCount = 3;
struct NAMESPACE_BUFFERS {
  SHARED_BUFFER Buffer[kNamespaceBufferCount];
};

inline NAMESPACE_BUFFERS NamespaceBuffers(const NVME_NAMESPACE_RECORD *N) {
  return {{
      {(UINT64)N->PRP2List, N->PRP2ListMapped, NVME_PRP_LIST_PAGE_SIZE},
      {(UINT64)N->ExtendedLBA, N->ExtendedLBAMapped, NVME_METADATA_BUFFER_SIZE},
      {(UINT64)N->MetaDataBlock, N->MetaDataBlockMapped, NVME_METADATA_BUFFER_SIZE},
  }};
}
