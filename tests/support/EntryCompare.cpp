/*
 * Copies a command request into a queue entry and compares entries byte for byte, returning gtest
 * results that explain a mismatch. Both comparisons share one template: a memcmp over the whole
 * entry decides the verdict, and only on a difference does a table of field names, offsets and
 * widths turn the bytes into readable lines. The tables cover their entries without gaps, 64 bytes
 * for a submission and 16 for a completion, so a differing byte falls in a named field. A field
 * added or resized needs its row changed too.
 */
#include "support/EntryCompare.h"

#include <cstddef>
#include <cstring>
#include <sstream>

namespace testsupport {

namespace {

struct FieldAt {
  const char *name;
  size_t offset;
  size_t width;
};

constexpr FieldAt kSubmissionFields[] = {
    {"Opcode", offsetof(sim::nvme::SubmissionEntry, Opcode), 1},
    {"Flags", offsetof(sim::nvme::SubmissionEntry, Flags), 1},
    {"CommandId", offsetof(sim::nvme::SubmissionEntry, CommandId), 2},
    {"Nsid", offsetof(sim::nvme::SubmissionEntry, Nsid), 4},
    {"Cdw2", offsetof(sim::nvme::SubmissionEntry, Cdw2), 4},
    {"Cdw3", offsetof(sim::nvme::SubmissionEntry, Cdw3), 4},
    {"MetadataPointer", offsetof(sim::nvme::SubmissionEntry, MetadataPointer), 8},
    {"Prp1", offsetof(sim::nvme::SubmissionEntry, Prp1), 8},
    {"Prp2", offsetof(sim::nvme::SubmissionEntry, Prp2), 8},
    {"Cdw10", offsetof(sim::nvme::SubmissionEntry, Cdw10), 4},
    {"Cdw11", offsetof(sim::nvme::SubmissionEntry, Cdw11), 4},
    {"Cdw12", offsetof(sim::nvme::SubmissionEntry, Cdw12), 4},
    {"Cdw13", offsetof(sim::nvme::SubmissionEntry, Cdw13), 4},
    {"Cdw14", offsetof(sim::nvme::SubmissionEntry, Cdw14), 4},
    {"Cdw15", offsetof(sim::nvme::SubmissionEntry, Cdw15), 4},
};

constexpr FieldAt kCompletionFields[] = {
    {"Dw0", offsetof(sim::nvme::CompletionEntry, Dw0), 4},
    {"Dw1", offsetof(sim::nvme::CompletionEntry, Dw1), 4},
    {"SqHead", offsetof(sim::nvme::CompletionEntry, SqHead), 2},
    {"SqId", offsetof(sim::nvme::CompletionEntry, SqId), 2},
    {"CommandId", offsetof(sim::nvme::CompletionEntry, CommandId), 2},
    {"Status", offsetof(sim::nvme::CompletionEntry, Status), 2},
};

// Builds the value from the highest byte down, so bytes 34 12 with width 2 give 0x12, then 0x1234.
// A width above 8 would shift the leading bytes out.
uint64_t LittleEndian(const uint8_t *bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;)
    value = (value << 8) | bytes[i];
  return value;
}

template <size_t Count>
::testing::AssertionResult SameBytes(const FieldAt (&fields)[Count], const void *expected, const void *actual,
                                     size_t size, const char *expectedName, const char *actualName) {
  if (std::memcmp(expected, actual, size) == 0)
    return ::testing::AssertionSuccess();
  std::ostringstream out;
  out << std::hex << std::showbase;
  const auto *e = static_cast<const uint8_t *>(expected);
  const auto *a = static_cast<const uint8_t *>(actual);
  for (const FieldAt &f : fields) {
    if (std::memcmp(e + f.offset, a + f.offset, f.width) != 0) {
      out << "\n  " << f.name << ": " << expectedName << " " << LittleEndian(e + f.offset, f.width) << ", "
          << actualName << " " << LittleEndian(a + f.offset, f.width);
    }
  }
  return ::testing::AssertionFailure() << "entries differ:" << out.str();
}

}  // namespace

sim::nvme::SubmissionEntry AsSubmission(const NVME_COMMAND_REQUEST &request) {
  // Ties the copy length to the queue slot size: if the entry type grew, the memcpy below would
  // take in request bytes that do not belong to the slot.
  static_assert(sizeof(sim::nvme::SubmissionEntry) == NVME_SUBMISSION_ENTRY_SIZE);
  sim::nvme::SubmissionEntry entry;
  std::memcpy(&entry, &request, sizeof entry);
  return entry;
}

::testing::AssertionResult SameSubmission(const sim::nvme::SubmissionEntry &expected,
                                          const sim::nvme::SubmissionEntry &fetched) {
  return SameBytes(kSubmissionFields, &expected, &fetched, sizeof expected, "expected", "fetched");
}

::testing::AssertionResult SameCompletion(const sim::nvme::CompletionEntry &posted,
                                          const NVME_COMPLETION_ENTRY &received) {
  // The comparison length comes from posted, so a shorter received entry would be read past its
  // end and a longer one left partly unchecked.
  static_assert(sizeof(posted) == sizeof(received));
  return SameBytes(kCompletionFields, &posted, &received, sizeof posted, "posted", "received");
}

}  // namespace testsupport
