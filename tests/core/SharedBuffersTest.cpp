// The overlap rule for data buffers at its edges: the first and last byte of
// the span it keeps, the last controller slot, device ranges at 0 and at the
// top of the address space, buffers a record does not name. The rule reads
// only the driver's cells and the stored records, never the memory the
// addresses name, so the records here carry addresses chosen for the case.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/DriverState.h"
#include "core/Lists.h"
#include "core/SharedBuffers.h"

namespace {

template <typename T> T *At(uint64_t address) { return reinterpret_cast<T *>(address); }

// One controller with one namespace, every buffer at its own address, host
// and device address the same (no IoMmu): queue state, the four queues, the
// bounce buffer, the PRP list page; no metadata buffers.
struct Records {
  NVME_CONTROLLER_RECORD controller{};
  NVME_NAMESPACE_RECORD ns{};
  uint32_t slot = 0;

  Records() {
    NVME_CONTROLLER_RECORD &c = controller;
    c.NvmeDxeSmmDataArea = At<NVME_QUEUE_STATE>(kState);
    SetQueue(c.AdminSubmissionAligned, c.AdminSubmissionMapped, c.AdminSubmissionPages, kAdminSq);
    SetQueue(c.AdminCompletionAligned, c.AdminCompletionMapped, c.AdminCompletionPages, kAdminCq);
    SetQueue(c.Queue1SubmissionAligned, c.Queue1SubmissionMapped, c.Queue1SubmissionPages, kIoSq);
    SetQueue(c.Queue1CompletionAligned, c.Queue1CompletionMapped, c.Queue1CompletionPages, kIoCq);
    c.LegacyNvmeBuffer = At<UINT8>(kBounce);
    ns.PRP2List = At<UINT8>(kPrpList);
    ns.PRP2ListMapped = kPrpList;
  }
  static void SetQueue(UINT8 *&aligned, UINT64 &mapped, UINT64 &pages, uint64_t address) {
    aligned = At<UINT8>(address);
    mapped = address;
    pages = 1;
  }

  // The lowest and the highest buffer.
  static constexpr uint64_t kState = 0x10000000;  // 24 bytes
  static constexpr uint64_t kAdminSq = 0x10001000;
  static constexpr uint64_t kAdminCq = 0x10002000;
  static constexpr uint64_t kIoSq = 0x10003000;
  static constexpr uint64_t kIoCq = 0x10004000;
  static constexpr uint64_t kBounce = 0x10005000;
  static constexpr uint64_t kPrpList = 0x10006000;  // its last byte is the highest
};

struct EdgeCase {
  const char *name;
  std::function<void(Records &)> arrange;
  uint64_t address;
  uint64_t length;
  bool overlaps;
};
void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.name; }

class SharedBufferEdges : public ::testing::TestWithParam<EdgeCase> {
 protected:
  void SetUp() override { ResetDriverState(); }
  void TearDown() override { ResetDriverState(); }
};

TEST_P(SharedBufferEdges, RefuseExactlyTheRangesThatTouchABuffer) {
  const EdgeCase &c = GetParam();
  Records records;
  if (c.arrange) {
    c.arrange(records);
  }
  MakeListEmpty(&records.controller.NamespaceList);
  AppendToList(&records.controller.NamespaceList, &records.ns.Link);
  gNvmeSmm.ControllerTable[records.slot] = &records.controller;
  RecordSharedBuffers();
  EXPECT_EQ(OverlapsSharedBuffers(c.address, c.length, 0) != FALSE, c.overlaps);
}

constexpr uint64_t kTop = ~0ULL;

const EdgeCase kEdgeCases[] = {
    // A one-block range whose last byte is the first byte of the lowest
    // buffer, and the one just below it.
    {"LastByteOnTheLowestBuffer", nullptr, Records::kState - 511, 512, true},
    {"EndsJustBelowTheLowestBuffer", nullptr, Records::kState - 512, 512, false},
    // The same at the top of the span.
    {"FirstByteOnTheHighestBuffer", nullptr, Records::kPrpList + 4095, 512, true},
    {"StartsJustAboveTheHighestBuffer", nullptr, Records::kPrpList + 4096, 512, false},
    // Between two buffers, inside the span.
    {"BetweenTwoBuffers", nullptr, Records::kState + 24, 4096 - 24, false},
    {"ControllerInTheLastSlot", [](Records &r) { r.slot = NVME_MAX_CONTROLLERS - 1; }, Records::kIoSq + 100, 8, true},
    // With an IoMmu the hand-off accepts a device address of 0: the
    // controller reaches that queue through [0, 4096), and so would a data
    // buffer there.
    {"DeviceAddressZero", [](Records &r) { r.controller.AdminSubmissionMapped = 0; }, 0x800, 0x100, true},
    // A device range that ends at 2^64 - 1: the span reaches the top, and
    // the rule still holds for every buffer below.
    {"DeviceRangeEndingAtTheTopStillGuardsTheOthers",
     [](Records &r) { r.controller.AdminCompletionMapped = kTop - 4095; }, Records::kIoSq, 512, true},
    {"DeviceRangeEndingAtTheTop", [](Records &r) { r.controller.AdminCompletionMapped = kTop - 4095; }, kTop - 511, 512,
     true},
    // A record without metadata buffers names none, whatever their device
    // addresses: low memory inside the span (a bounce buffer lies below it)
    // is not theirs.
    {"NoMetadataBufferIsNoRange",
     [](Records &r) {
       r.controller.LegacyNvmeBuffer = At<UINT8>(0x8000);
       r.ns.MetaDataBlockMapped = 0;
       r.ns.ExtendedLBAMapped = 0;
     },
     0x100000, 0x1000, false},
};

INSTANTIATE_TEST_SUITE_P(Rule, SharedBufferEdges, ::testing::ValuesIn(kEdgeCases),
                         [](const auto &param) { return std::string(param.param.name); });

}  // namespace
