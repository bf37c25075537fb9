// The controller path: what a stored controller record looks like, the order
// and lengths of the checks, the live CAP and the register length it
// implies, allocation failures, and the geometry a record must have before
// the engine may index its queues.
#include <cstring>

#include "core/DriverState.h"
#include "engine/AdminQueue.h"
#include "handoff/HandOffFixture.h"

namespace handofftest {
namespace {

using ControllerHandOff = HandOffTest;

TEST_F(ControllerHandOff, StoresSmramCopyWithOwnPointers) {
  NVME_CONTROLLER_RECORD *stored = StoreController(5);
  auto &p = Platform();

  EXPECT_TRUE(p.IsLiveSmmAllocation(stored));
  EXPECT_EQ(stored->PciIo, nullptr);
  EXPECT_EQ(stored->RunningInSmm, 1);
  EXPECT_EQ(stored->AdminQueuesReady, 0);
  EXPECT_EQ(stored->ControllerStopped, 0);
  EXPECT_EQ(stored->AdminQueueSetup, &AdminQueueSetup);
  EXPECT_EQ(stored->ControllerStop, &ControllerStop);
  EXPECT_EQ(stored->NamespaceList.ForwardLink, &stored->NamespaceList);
  EXPECT_EQ(stored->NamespaceList.BackLink, &stored->NamespaceList);

  ASSERT_TRUE(p.IsLiveSmmAllocation(stored->IdentifyControllerData));
  EXPECT_EQ(p.SmmAllocationSize(stored->IdentifyControllerData), 4096u);
  EXPECT_EQ(std::memcmp(stored->IdentifyControllerData, identify, 4096), 0);

  ASSERT_TRUE(p.IsLiveSmmAllocation(stored->CommandRequest));
  EXPECT_EQ(p.SmmAllocationSize(stored->CommandRequest), sizeof(NVME_COMMAND_REQUEST));
  const std::vector<uint8_t> zero(sizeof(NVME_COMMAND_REQUEST), 0);
  EXPECT_EQ(std::memcmp(stored->CommandRequest, zero.data(), zero.size()), 0);

  // The DXE side's own pointers and the ranges we do not read travel unchanged.
  EXPECT_EQ(stored->NvmeDxeSmmDataArea, controller.NvmeDxeSmmDataArea);
  EXPECT_EQ(stored->Queue1CompletionAligned, controller.Queue1CompletionAligned);
  EXPECT_EQ(stored->ControllerHandle, controller.ControllerHandle);
  EXPECT_EQ(stored->NvmeVersion, controller.NvmeVersion);
  EXPECT_EQ(std::memcmp(stored->Reserved1A4, controller.Reserved1A4, sizeof(controller.Reserved1A4)), 0);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(ControllerHandOff, ChecksEveryRangeInOrderWithItsLength) {
  controller.AdminSubmissionPages = 2;
  controller.Queue1CompletionPages = 3;
  controller.AdminSubmissionAligned = (UINT8 *)Platform().AllocateDxe(2 * 4096);
  controller.Queue1CompletionAligned = (UINT8 *)Platform().AllocateDxe(3 * 4096);
  // The device addresses follow the buffers, as the DXE side's mapping gives them.
  controller.AdminSubmissionMapped = (UINT64)controller.AdminSubmissionAligned;
  controller.Queue1CompletionMapped = (UINT64)controller.Queue1CompletionAligned;
  const size_t first = Platform().ValidationCalls().size();
  std::vector<uint8_t> body = ControllerBody();

  auto result = Platform().CommunicateCopy(gVorSmmNvmeCommunicationGuid, body);
  ASSERT_EQ(result.status, EFI_SUCCESS);

  using K = sim::ValidationKind;
  struct Expected {
    K kind;
    uint64_t address, length;
  };
  const NVME_CONTROLLER_RECORD &c = controller;
  const std::vector<Expected> expected = {
      {K::Memory, (uint64_t)result.buffer, 469},
      {K::Memory, (uint64_t)c.NvmeDxeSmmDataArea, 24},
      {K::Memory, (uint64_t)c.AdminSubmissionAligned, 2 * 4096},
      {K::Memory, (uint64_t)c.AdminCompletionAligned, 4096},
      {K::Memory, (uint64_t)c.Queue1SubmissionAligned, 4096},
      {K::Memory, (uint64_t)c.Queue1CompletionAligned, 3 * 4096},
      {K::Memory, (uint64_t)c.LegacyNvmeBuffer, 4096},
      {K::Memory, (uint64_t)c.IdentifyControllerData, 4096},
      {K::Mmio, bar, 8},
      {K::Mmio, bar, 4 * 4 + 4096},  // DSTRD 0: doorbells of queues 0 and 1
  };
  const auto &calls = Platform().ValidationCalls();
  ASSERT_EQ(calls.size() - first, expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[first + i].kind, expected[i].kind);
    EXPECT_EQ(calls[first + i].address, expected[i].address);
    EXPECT_EQ(calls[first + i].length, expected[i].length);
  }
  ASSERT_NE(gNvmeSmm.ControllerTable[0], nullptr);
}

// The template carries a stale CAP and a stride of 3, so a stored stride of 2 can come from
// nothing but the registers.
TEST_F(ControllerHandOff, RereadsCapHighHalfFirstAndTakesStrideFromIt) {
  registers.cap = kCap | (2ULL << 32);  // DSTRD 2
  NVME_CONTROLLER_RECORD *stored = StoreController();

  // CAP is 64 bits wide and is read as two 32-bit halves, offset 4 and then offset 0. Comparing
  // the whole log also rules out further register reads.
  EXPECT_EQ(registers.reads, (std::vector<uint64_t>{4, 0}));
  EXPECT_EQ(registers.writes, 0u);
  EXPECT_EQ(stored->ControllerCapabilities, registers.cap);
  EXPECT_EQ(stored->DoorBellStride, 2);
  // The doorbell range is the last one checked, since its length depends on the CAP just read. For
  // DSTRD 2 it is (4 << 2) * 4 + 4096 = 4160 bytes.
  const auto &last = Platform().ValidationCalls().back();
  EXPECT_EQ(last.kind, sim::ValidationKind::Mmio);
  EXPECT_EQ(last.length, (4u << 2) * 4 + 4096);
}

TEST_F(ControllerHandOff, RefusesRegisterSpaceThatDoesNotHoldTheDoorbells) {
  // The first case needs 528384 bytes from a 16384-byte window. The second starts at offset
  // 0x3000, where 4096 bytes remain but 4112 are needed, so it misses by 16 bytes.
  struct Case {
    uint64_t barOffset;  // inside the window
    uint64_t dstrd;
  } cases[] = {
      {0, 15},                   // (4 << 15) x 4 + 4096 bytes: far past the 16 KiB window
      {kBarWindow - 0x1000, 0},  // CAP readable, doorbells past the window's end
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dstrd);
    registers.cap = kCap | (c.dstrd << 32);
    // The template is changed before ControllerBody copies it. Each round sets both the CAP and
    // the BAR offset, so nothing is left over from the round before.
    controller.NvmeBarOffset = bar + c.barOffset;
    const uint64_t length = (4ULL << c.dstrd) * 4 + 4096;
    const DriverSnapshot before = Snapshot();
    ClearMessages();

    EXPECT_EQ(Send(ControllerBody()), EFI_SUCCESS);

    EXPECT_EQ(Snapshot(), before);
    // Two texts in this order: the guard's own report, then the driver's line with the refusal
    // status. The driver's line prints the low 32 bits of the address and length, hence the casts.
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           GuardMmioMessage(controller.NvmeBarOffset, length),
                           Format("NvmeInitSmmData(): VorValidateMmioBuffer for NvmeBarOffset:%x for length :%x "
                                  "failed with Status:%s",
                                  (unsigned)controller.NvmeBarOffset, (unsigned)length, StatusName(kRefusal))}));
  }
}

// The allocations of the controller path, in order: working copy, Identify
// copy, record, scratch command. Any failure stores nothing and leaks nothing.
TEST_F(ControllerHandOff, AllocationFailureAtEachCopyStoresNothing) {
  // The bound equals the number of allocations on this path. If the path gains an allocation,
  // raise it, or the new failure point goes untested and the StoreController below still passes.
  for (uint64_t nth = 1; nth <= 4; nth++) {
    SCOPED_TRACE(nth);
    const DriverSnapshot before = Snapshot();
    Platform().Control(sim::Service::SmmAllocatePool).FailNth(nth, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(Send(ControllerBody()), EFI_SUCCESS);

    // The snapshot counts live SMRAM allocations, so this also proves the clean-up. When the
    // fourth allocation fails, the three made before it must have been released.
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(Messages().empty());
    // Removes the failure set for this round, so that it cannot reach the next round or the final
    // StoreController.
    Platform().Control(sim::Service::SmmAllocatePool).Clear();
  }
  StoreController();  // the fifth attempt goes through
}

// Records whose counts and sizes would let later code leave the validated
// memory: page counts, queue lengths, page sizes, the I/O queue pair.
struct CountCase {
  // Becomes the suffix of the test name, so it must be unique and hold nothing but letters, digits
  // and underscores.
  const char *name;
  // A plain function pointer. The lambdas in the table convert to it because they capture nothing.
  void (*mutate)(NVME_CONTROLLER_RECORD &);
  // The complete text, compared exactly and expected to be the one message printed.
  const char *message;
};

const CountCase kCountCases[] = {
    {"AdminSubmissionLargerThanItsPages", [](NVME_CONTROLLER_RECORD &c) { c.AdminSubmissionQueueSize = 64; },
     "NvmeInitSmmData(): AdminSubmissionQueueSize:40 does not fit in AdminSubmissionPages:1.\n"},
    {"AdminSubmissionWithoutPages", [](NVME_CONTROLLER_RECORD &c) { c.AdminSubmissionPages = 0; },
     "NvmeInitSmmData(): AdminSubmissionQueueSize:3f does not fit in AdminSubmissionPages:0.\n"},
    {"AdminCompletionLargerThanItsPages",
     [](NVME_CONTROLLER_RECORD &c) {
       c.AdminSubmissionQueueSize = 0;
       c.AdminCompletionQueueSize = 256;
     },
     "NvmeInitSmmData(): AdminCompletionQueueSize:100 does not fit in AdminCompletionPages:1.\n"},
    {"AdminCompletionSmallerThanSubmission", [](NVME_CONTROLLER_RECORD &c) { c.AdminCompletionQueueSize = 62; },
     "NvmeInitSmmData(): AdminCompletionQueueSize:3e is smaller than AdminSubmissionQueueSize:3f.\n"},
    // The lock-step heads stay on the controller's slot only for equal counts.
    {"AdminCompletionLargerThanSubmission",
     [](NVME_CONTROLLER_RECORD &c) {
       c.AdminSubmissionQueueSize = 0;
       c.AdminCompletionQueueSize = 255;
     },
     "NvmeInitSmmData(): AdminCompletionQueueSize:ff is larger than AdminSubmissionQueueSize:0.\n"},
    {"Queue1CompletionLargerThanSubmission", [](NVME_CONTROLLER_RECORD &c) { c.Queue1CompletionQueueSize = 64; },
     "NvmeInitSmmData(): Queue1CompletionQueueSize:40 is larger than Queue1SubmissionQueueSize:3f.\n"},
    {"Queue1SubmissionLargerThanItsPages", [](NVME_CONTROLLER_RECORD &c) { c.Queue1SubmissionQueueSize = 64; },
     "NvmeInitSmmData(): Queue1SubmissionQueueSize:40 does not fit in Queue1SubmissionPages:1.\n"},
    {"Queue1SubmissionSizeThatWrapsIn32Bits",
     [](NVME_CONTROLLER_RECORD &c) { c.Queue1SubmissionQueueSize = 0xFFFFFFFF; },
     "NvmeInitSmmData(): Queue1SubmissionQueueSize:ffffffff does not fit in Queue1SubmissionPages:1.\n"},
    {"Queue1CompletionLargerThanItsPages", [](NVME_CONTROLLER_RECORD &c) { c.Queue1CompletionQueueSize = 256; },
     "NvmeInitSmmData(): Queue1CompletionQueueSize:100 does not fit in Queue1CompletionPages:1.\n"},
    {"Queue1CompletionSmallerThanSubmission", [](NVME_CONTROLLER_RECORD &c) { c.Queue1CompletionQueueSize = 62; },
     "NvmeInitSmmData(): Queue1CompletionQueueSize:3e is smaller than Queue1SubmissionQueueSize:3f.\n"},
    {"PageSizeZero", [](NVME_CONTROLLER_RECORD &c) { c.MemoryPageSize = 0; },
     "NvmeInitSmmData(): MemoryPageSize:0 is not a power of two of at least 4096.\n"},
    {"PageSizeBelow4096", [](NVME_CONTROLLER_RECORD &c) { c.MemoryPageSize = 2048; },
     "NvmeInitSmmData(): MemoryPageSize:800 is not a power of two of at least 4096.\n"},
    {"PageSizeNotPowerOfTwo", [](NVME_CONTROLLER_RECORD &c) { c.MemoryPageSize = 12288; },
     "NvmeInitSmmData(): MemoryPageSize:3000 is not a power of two of at least 4096.\n"},
    {"MinimumPageSizeNotPowerOfTwo", [](NVME_CONTROLLER_RECORD &c) { c.MemoryPageSizeMin = 4097; },
     "NvmeInitSmmData(): MemoryPageSizeMin:1001 is not a power of two of at least 4096.\n"},
    {"MinimumPageSizeZero", [](NVME_CONTROLLER_RECORD &c) { c.MemoryPageSizeMin = 0; },
     "NvmeInitSmmData(): MemoryPageSizeMin:0 is not a power of two of at least 4096.\n"},
    // The driver's I/O commands would be written into queue pair 1 and rung
    // on another pair's doorbell.
    {"IoQueueIdOfTheAdminQueue", [](NVME_CONTROLLER_RECORD &c) { c.IoQueueId = 0; },
     "NvmeInitSmmData(): IoQueueId:0 is not 1, the I/O queue pair the record describes.\n"},
    {"IoQueueIdOfAnotherPair", [](NVME_CONTROLLER_RECORD &c) { c.IoQueueId = 2; },
     "NvmeInitSmmData(): IoQueueId:2 is not 1, the I/O queue pair the record describes.\n"},
    // 2^52 + 1 pages x 4096 wraps to 4096 bytes, a length the memory check accepts.
    {"AdminSubmissionPagesWrapping", [](NVME_CONTROLLER_RECORD &c) { c.AdminSubmissionPages = (1ULL << 52) + 1; },
     "NvmeInitSmmData(): AdminSubmissionPages:10000000000001 x 4096 does not fit in 64 bits.\n"},
    {"AdminCompletionPagesWrapping", [](NVME_CONTROLLER_RECORD &c) { c.AdminCompletionPages = 1ULL << 52; },
     "NvmeInitSmmData(): AdminCompletionPages:10000000000000 x 4096 does not fit in 64 bits.\n"},
    {"Queue1SubmissionPagesWrapping", [](NVME_CONTROLLER_RECORD &c) { c.Queue1SubmissionPages = ~0ULL; },
     "NvmeInitSmmData(): Queue1SubmissionPages:ffffffffffffffff x 4096 does not fit in 64 bits.\n"},
    {"Queue1CompletionPagesWrapping", [](NVME_CONTROLLER_RECORD &c) { c.Queue1CompletionPages = (1ULL << 52) + 1; },
     "NvmeInitSmmData(): Queue1CompletionPages:10000000000001 x 4096 does not fit in 64 bits.\n"},
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class ControllerCounts : public HandOffTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(ControllerCounts, IsRefusedWithStateUnchanged) {
  GetParam().mutate(controller);
  const DriverSnapshot before = Snapshot();
  const size_t mmioBefore = Platform().Mmio().AccessCount();

  EXPECT_EQ(Send(ControllerBody()), EFI_SUCCESS);

  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Platform().Mmio().AccessCount(), mmioBefore);  // refused before any register is read
  EXPECT_EQ(Texts(), std::vector<std::string>{GetParam().message});
}

INSTANTIATE_TEST_SUITE_P(HandOff, ControllerCounts, ::testing::ValuesIn(kCountCases),
                         [](const auto &c) { return std::string(c.param.name); });

// The accepting side of the geometry table: the same rules, met exactly at their limits, must let
// the record through.
TEST_F(ControllerHandOff, AcceptsLargerPowerOfTwoPageSizesAndQueuesThatFillTheirPages) {
  controller.MemoryPageSize = 0x10000;
  controller.MemoryPageSizeMin = 0x2000;
  controller.AdminSubmissionQueueSize = 0;  // one entry
  controller.AdminCompletionQueueSize = 0;
  controller.Queue1SubmissionPages = 4;
  controller.Queue1CompletionPages = 1;
  controller.Queue1SubmissionQueueSize = 255;  // 256 x 64 bytes: four pages
  controller.Queue1CompletionQueueSize = 255;  // 256 x 16 bytes: one page
  // Four pages raise the checked length to 16384 bytes, more than the template's one-page buffer
  // holds, so a larger one takes its place. The device address follows it to keep the pair
  // identical.
  controller.Queue1SubmissionAligned = (uint8_t *)Platform().AllocateDxe(4 * 4096, {.align = 4096});
  controller.Queue1SubmissionMapped = (UINT64)controller.Queue1SubmissionAligned;
  StoreController();
  EXPECT_TRUE(Messages().empty());
}

}  // namespace
}  // namespace handofftest
