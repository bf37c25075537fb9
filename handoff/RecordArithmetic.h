// The arithmetic behind the hand-off's record rules: wrap-free predicates on
// plain numbers, with no record, field name or message in sight. The checks
// themselves, which apply these to a record's fields, name the field that
// failed and refuse the record, are in HandOff.cpp (ControllerRangesAreUsable,
// ControllerQueuesAreSound, ControllerPageSizesAreUsable and the namespace
// checks). The DXE side is outside our trust boundary: every size and count
// in a record is a value an attacker may have chosen, so each predicate is
// phrased so that no arithmetic on those values can wrap.
#pragma once
#include "Nvme/Records.h"

// True when Pages x 4096 fits in 64 bits. A product that wrapped would be a
// small length the memory check happily accepts while the engine still
// indexes the queue by its entry count.
constexpr BOOLEAN PageCountFitsAddressSpace(UINT64 Pages) {
  return (Pages <= (~0ULL / NVME_RECORD_PAGE_SIZE)) ? TRUE : FALSE;
}

// Bytes covered by Pages pages. Only meaningful after PageCountFitsAddressSpace.
constexpr UINT64 PagesToBytes(UINT64 Pages) { return Pages * NVME_RECORD_PAGE_SIZE; }

// True when a queue of ZeroBasedSize + 1 entries of EntrySize bytes lies
// inside the Pages pages that were validated for it. The engine addresses
// slot i at base + i x EntrySize for every i up to the zero-based size, so a
// queue larger than its pages lets the controller's positions walk SMM
// writes past the validated range. Pages must already fit the address space.
constexpr BOOLEAN QueueFitsPages(UINT64 ZeroBasedSize, UINT64 EntrySize, UINT64 Pages) {
  // ZeroBasedSize is at most 2^32 - 1 and EntrySize at most 64, so the
  // product stays far below 2^64.
  return ((ZeroBasedSize + 1) * EntrySize <= PagesToBytes(Pages)) ? TRUE : FALSE;
}

// The DXE side moves both heads of a queue pair to the controller's
// reported submission head after every completion (lock-step), and this
// driver continues from the positions it leaves; the controller posts the
// n-th completion in slot n modulo the completion queue's entries. The two
// only stay on the same slot when the queues have the same number of
// entries: with a longer completion queue the heads fall behind the slot
// the controller posts to at the first wrap of the submission queue, and the
// next command is never seen to complete.
constexpr BOOLEAN QueuePairEntriesMatch(UINT64 CompletionZeroBasedSize, UINT64 SubmissionZeroBasedSize) {
  return (CompletionZeroBasedSize == SubmissionZeroBasedSize) ? TRUE : FALSE;
}

// A memory page size the PRP arithmetic can work with: a power of two of at
// least 4 KiB. Anything else (0, 4095, 12288) makes the page offsets and the
// entry counts of a PRP list run past the list page.
constexpr BOOLEAN IsUsableMemoryPageSize(UINT32 Bytes) {
  return (Bytes >= 4096U && (Bytes & (Bytes - 1)) == 0) ? TRUE : FALSE;  // CC.MPS 0: 4 KiB
}
