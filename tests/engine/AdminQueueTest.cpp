// Admin queue bring-up and controller stop: register sequencing against a
// scripted register file, allocation rules against the simulated IoMmu, and
// one round trip against the NVMe controller model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "Nvme/Registers.h"
#include "core/DriverState.h"
#include "engine/AdminQueue.h"
#include "engine/CommandEngine.h"
#include "support/HandedOffFixture.h"
#include "support/PlatformFixture.h"
#include "transfer/BlockTransfer.h"

namespace {

using sim::Service;

// A register file that answers like a controller whose state changes at
// once: RDY follows EN unless told otherwise. Every access is logged.
class RegisterFile : public sim::MmioDevice {
 public:
  struct Access {
    bool write;
    uint32_t offset;
    uint32_t value;
  };
  uint32_t vs = NvmeVersion(1, 4, 0);
  uint32_t cc = 0, aqa = 0;
  uint32_t shst = 0;          // CSTS.SHST value
  bool rdyStuckHigh = false;  // RDY stays 1 after EN drops
  bool neverReady = false;    // RDY never rises
  bool allOnes = false;       // every read answers 0xFFFFFFFF
  bool fatalOnEnable = false;  // setting EN raises CSTS.CFS instead of RDY
  bool cfs = false;
  bool rdy = false;
  std::vector<Access> log;
  uint32_t asq[2] = {}, acq[2] = {};
  std::function<void()> onDisable;  // called when a CC write clears EN

  uint32_t Read32(uint64_t offset) override {
    uint32_t v = 0;
    if (allOnes) {
      v = 0xFFFFFFFF;
    } else if (offset == NVME_REG_VS) {
      v = vs;
    } else if (offset == NVME_REG_CC) {
      v = cc;
    } else if (offset == NVME_REG_CSTS) {
      v = (rdy ? NVME_CSTS_RDY : 0) | (cfs ? NVME_CSTS_CFS : 0) | (shst << NVME_CSTS_SHST_SHIFT);
    } else if (offset == NVME_REG_AQA) {
      v = aqa;
    } else if (offset >= NVME_REG_ASQ_LO && offset <= NVME_REG_ASQ_HI) {
      v = asq[(offset - NVME_REG_ASQ_LO) / 4];
    } else if (offset >= NVME_REG_ACQ_LO && offset <= NVME_REG_ACQ_HI) {
      v = acq[(offset - NVME_REG_ACQ_LO) / 4];
    }
    log.push_back({false, (uint32_t)offset, v});
    return v;
  }
  void Write32(uint64_t offset, uint32_t value) override {
    log.push_back({true, (uint32_t)offset, value});
    switch (offset) {
      case NVME_REG_CC:
        if ((cc & NVME_CC_EN) != 0 && (value & NVME_CC_EN) == 0 && onDisable) {
          onDisable();
        }
        cc = value;
        if (value & NVME_CC_EN) {
          rdy = !neverReady && !fatalOnEnable;
          cfs = fatalOnEnable;
        } else {
          cfs = false;  // a reset clears it
          if (!rdyStuckHigh)
            rdy = false;
        }
        break;
      case NVME_REG_AQA:
        aqa = value;
        break;
      case NVME_REG_ASQ_LO:
        asq[0] = value;
        break;
      case NVME_REG_ASQ_HI:
        asq[1] = value;
        break;
      case NVME_REG_ACQ_LO:
        acq[0] = value;
        break;
      case NVME_REG_ACQ_HI:
        acq[1] = value;
        break;
      default:
        break;
    }
  }
  std::vector<Access> Writes() const {
    std::vector<Access> w;
    for (const auto &a : log) {
      if (a.write)
        w.push_back(a);
    }
    return w;
  }
  size_t Reads(uint32_t offset) const {
    size_t n = 0;
    for (const auto &a : log)
      n += !a.write && a.offset == offset;
    return n;
  }
};

class AdminQueueTest : public testsupport::PlatformTest {
 protected:
  // Fast PM timer: a 3334-tick step costs a handful of reads.
  void Configure(sim::PlatformConfig &config) override { config.pmTimerStep = 1000; }

  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
    bar_ = Platform().ReserveMmioRange(0x2000);
    Platform().Mmio().Attach(bar_, 0x2000, &regs_);

    record_ = static_cast<NVME_CONTROLLER_RECORD *>(Platform().ReserveSmram(sizeof(NVME_CONTROLLER_RECORD)));
    std::memset(record_, 0, sizeof(*record_));
    record_->NvmeBarOffset = bar_;
    record_->NamespaceList.ForwardLink = record_->NamespaceList.BackLink = &record_->NamespaceList;
    record_->TimeOut = 2;
    record_->MemoryPageSizeMin = 4096;
    record_->MemoryPageSize = 8192;
    record_->AdminSubmissionQueueSize = 31;
    record_->AdminCompletionQueueSize = 15;
    record_->AdminSubmissionPages = 1;
    record_->AdminCompletionPages = 1;
    oldSq_ = static_cast<uint8_t *>(Platform().AllocateDxe(4096, {.align = 4096, .fill = 0xAB}));
    oldCq_ = static_cast<uint8_t *>(Platform().AllocateDxe(4096, {.align = 4096, .fill = 0xCD}));
    SetQueues(oldSq_, oldCq_);

    state_ = static_cast<NVME_QUEUE_STATE *>(Platform().AllocateDxe(sizeof(NVME_QUEUE_STATE)));
    *state_ = {};
    state_->AdminCommandId = 7;
    state_->IoCommandId = 9;
    state_->AdminCompletionHead = 3;
    state_->AdminReserved6 = 1;
    state_->AdminSubmissionHead = 4;
    state_->AdminSubmissionTail = 5;
    state_->AdminPhase = 0x03;
    state_->IoCompletionHead = 6;
    state_->IoSubmissionTail = 8;
    state_->IoPhase = 0x81;
    record_->NvmeDxeSmmDataArea = state_;
    ClearMessages();
  }
  void TearDown() override {
    Platform().Mmio().Detach(&regs_);
    PlatformTest::TearDown();
  }
  void SetQueues(uint8_t *sq, uint8_t *cq) {
    record_->AdminSubmissionAligned = sq;
    record_->AdminSubmissionMapped = (uint64_t)(uintptr_t)sq;
    record_->AdminCompletionAligned = cq;
    record_->AdminCompletionMapped = (uint64_t)(uintptr_t)cq;
  }
  static bool AllBytes(const uint8_t *p, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != v)
        return false;
    }
    return true;
  }
  std::vector<sim::IoMmuCall> Allocations() const {
    std::vector<sim::IoMmuCall> a;
    for (const auto &c : Platform().IoMmuCalls()) {
      if (c.allocate)
        a.push_back(c);
    }
    return a;
  }
  std::vector<sim::IoMmuCall> Frees() const {
    std::vector<sim::IoMmuCall> f;
    for (const auto &c : Platform().IoMmuCalls()) {
      if (!c.allocate)
        f.push_back(c);
    }
    return f;
  }
  const sim::SmmPlatform &Platform() const { return *platform_; }
  using PlatformTest::Platform;

  RegisterFile regs_;
  uint64_t bar_ = 0;
  NVME_CONTROLLER_RECORD *record_ = nullptr;
  NVME_QUEUE_STATE *state_ = nullptr;
  uint8_t *oldSq_ = nullptr, *oldCq_ = nullptr;
};

constexpr uint32_t kAqa = (15u << 16) + 31u;

TEST_F(AdminQueueTest, BringsTheQueuesUpInRegisterOrder) {
  ASSERT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
  EXPECT_EQ(record_->AdminQueuesReady, 1);
  EXPECT_EQ(record_->MemoryPageSize, 4096u);

  // Two IoMmu pages, each stored as host and device address.
  auto allocs = Allocations();
  ASSERT_EQ(allocs.size(), 2u);
  for (const auto &a : allocs) {
    EXPECT_EQ(a.type, AllocateAnyPages);
    EXPECT_EQ(a.memoryType, EfiReservedMemoryType);
    EXPECT_EQ(a.pages, 1u);
    EXPECT_EQ(a.attributes, 0u);
  }
  EXPECT_EQ(record_->AdminSubmissionAligned, allocs[0].hostAddress);
  EXPECT_EQ(record_->AdminSubmissionMapped, (uint64_t)(uintptr_t)allocs[0].hostAddress);
  EXPECT_EQ(record_->AdminCompletionAligned, allocs[1].hostAddress);
  EXPECT_EQ(record_->AdminCompletionMapped, (uint64_t)(uintptr_t)allocs[1].hostAddress);

  const uint64_t sq = record_->AdminSubmissionMapped, cq = record_->AdminCompletionMapped;
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {NVME_REG_CC, 0x00460000},
      {NVME_REG_AQA, kAqa},
      {NVME_REG_ASQ_LO, (uint32_t)sq},
      {NVME_REG_ASQ_HI, (uint32_t)(sq >> 32)},
      {NVME_REG_ACQ_LO, (uint32_t)cq},
      {NVME_REG_ACQ_HI, (uint32_t)(cq >> 32)},
      {NVME_REG_CC, 0x00460000 | NVME_CC_EN},
  };
  auto writes = regs_.Writes();
  ASSERT_EQ(writes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(writes[i].offset, want[i].first) << i;
    EXPECT_EQ(writes[i].value, want[i].second) << i;
  }

  // Admin side starts over; the I/O side keeps its positions.
  EXPECT_EQ(state_->AdminCommandId, 0);
  EXPECT_EQ(state_->AdminCompletionHead, 0);
  EXPECT_EQ(state_->AdminReserved6, 0);
  EXPECT_EQ(state_->AdminSubmissionHead, 0);
  EXPECT_EQ(state_->AdminSubmissionTail, 0);
  EXPECT_EQ(state_->AdminPhase, 0x02);
  EXPECT_EQ(state_->IoPhase, 0x80);
  EXPECT_EQ(state_->IoCommandId, 9);
  EXPECT_EQ(state_->IoCompletionHead, 6);
  EXPECT_EQ(state_->IoSubmissionTail, 8);

  EXPECT_TRUE(Printed("AdminSubmissionQueue Addr - 0x"));
  EXPECT_TRUE(Printed("AdminCompletionQueue Addr - 0x"));
}

// Each admin queue is allocated the pages its entry count needs: 4096
// completion entries of 16 bytes take 16 pages, 32 submission entries of 64
// bytes one.
TEST_F(AdminQueueTest, EachQueueGetsThePagesItsEntriesNeed) {
  struct {
    uint16_t submission, completion;  // zero-based
    uint64_t submissionPages, completionPages;
  } cases[] = {
      {31, 15, 1, 1}, {31, 511, 1, 2}, {63, 4095, 1, 16}, {4095, 63, 64, 1}, {0, 256, 1, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.submission << "/" << c.completion);
    record_->AdminSubmissionQueueSize = c.submission;
    record_->AdminCompletionQueueSize = c.completion;
    record_->AdminQueuesReady = 0;
    const size_t before = Allocations().size();
    ASSERT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
    const auto allocs = Allocations();
    ASSERT_EQ(allocs.size(), before + 2);
    EXPECT_EQ(allocs[before].pages, c.submissionPages);
    ASSERT_EQ(allocs[before + 1].pages, c.completionPages);
    EXPECT_EQ(record_->AdminSubmissionPages, c.submissionPages);
    EXPECT_EQ(record_->AdminCompletionPages, c.completionPages);
    // The last completion slot the controller may post lies inside its pages.
    volatile uint8_t *last = record_->AdminCompletionAligned + 16ull * c.completion;
    EXPECT_EQ(*last, 0);
    EXPECT_EQ(regs_.aqa, ((uint32_t)c.completion << 16) | c.submission);
  }
}

TEST_F(AdminQueueTest, NoControllerIsNotFoundAndTouchesNothing) {
  regs_.vs = NVME_VS_ABSENT;
  EXPECT_EQ(AdminQueueSetup(record_), EFI_NOT_FOUND);
  EXPECT_TRUE(regs_.Writes().empty());
  EXPECT_TRUE(Platform().IoMmuCalls().empty());
  EXPECT_EQ(state_->AdminCommandId, 7);

  const uint64_t accesses = Platform().Mmio().AccessCount();
  record_->NvmeBarOffset = 0;
  EXPECT_EQ(AdminQueueSetup(record_), EFI_NOT_FOUND);
  EXPECT_EQ(Platform().Mmio().AccessCount(), accesses);
}

// Records that have no register space, no queue state or no queues (the
// default record start-up publishes has none of them) are refused by all
// three routines before any memory or register is touched.
TEST_F(AdminQueueTest, RecordsWithNothingToDriveAreRefusedUntouched) {
  NVME_COMPLETION_ENTRY completion{};
  auto run = [&completion](NVME_CONTROLLER_RECORD *record, bool admin) {
    NVME_COMMAND_REQUEST request{};
    request.Opcode = admin ? NVME_ADMIN_GET_FEATURES : NVME_IO_READ;
    request.AdminCommand = admin ? 1 : 0;
    request.QueueId = admin ? 0 : 1;
    request.TimeoutMs = 1000;
    return RunNvmeCommand(record, &request, &completion);
  };
  const NVME_QUEUE_STATE before = *state_;
  const uint64_t accesses = Platform().Mmio().AccessCount();

  NVME_CONTROLLER_RECORD *byDefault = gNvmeSmm.DefaultControllerRecord;
  ASSERT_NE(byDefault, nullptr);
  EXPECT_EQ(run(byDefault, true), EFI_NOT_READY);
  EXPECT_EQ(run(byDefault, false), EFI_NOT_READY);
  EXPECT_EQ(AdminQueueSetup(byDefault), EFI_NOT_FOUND);
  EXPECT_EQ(ControllerStop(byDefault), EFI_NOT_FOUND);

  // A register space, but no queue state: nowhere to keep positions.
  record_->NvmeDxeSmmDataArea = nullptr;
  EXPECT_EQ(run(record_, true), EFI_NOT_READY);
  EXPECT_EQ(AdminQueueSetup(record_), EFI_NOT_READY);
  record_->NvmeDxeSmmDataArea = state_;

  // No I/O queues at all; no admin queues and no IoMmu to make them.
  EXPECT_EQ(run(record_, false), EFI_NOT_READY);
  Platform().SetPresent(sim::PlatformProtocol::IoMmu, false);
  SetQueues(nullptr, oldCq_);
  EXPECT_EQ(run(record_, true), EFI_NOT_READY);
  EXPECT_EQ(AdminQueueSetup(record_), EFI_NOT_READY);
  // Buffers too small for the entries AQA would announce.
  SetQueues(oldSq_, oldCq_);
  record_->AdminCompletionQueueSize = 511;
  EXPECT_EQ(AdminQueueSetup(record_), EFI_NOT_READY);

  EXPECT_EQ(Platform().Mmio().AccessCount(), accesses);
  EXPECT_TRUE(Platform().Mmio().Faults().empty());
  EXPECT_TRUE(regs_.log.empty());
  EXPECT_TRUE(Platform().IoMmuCalls().empty());
  EXPECT_EQ(std::memcmp(&before, state_, sizeof before), 0);
  EXPECT_TRUE(AllBytes(oldSq_, 4096, 0xAB));
  ExpectPlatformClean();
}

// The quick path trusts a matching AQA only on a controller still enabled on
// the record's admin queues: an operating system that reset it onto queues
// of its own, of the same sizes, has taken it over, and the full bring-up
// takes it back. Nor on a controller that still holds our queues but
// reports a fatal status or has been shut down: it takes no command until
// it is reset (NvmeDxe's resume resets it too).
TEST_F(AdminQueueTest, QuickPathTrustsOnlyAMatchingAqaOnOurQueues) {
  struct {
    const char *name;
    uint32_t aqa, cc;
    uint64_t asq;  // 0: the record's own
    bool quick;
    bool fatal = false;  // CSTS.CFS
    uint32_t shst = 0;   // CSTS.SHST
  } cases[] = {
      {"ours", kAqa, 0x00460001, 0, true},
      {"AQA differs", kAqa + 1, 0x00460001, 0, false},
      {"disabled", kAqa, 0x00460000, 0, false},
      {"another admin submission queue", kAqa, 0x00460001, 0x7FFF0000, false},
      {"fatal status", kAqa, 0x00460001, 0, false, true},
      {"shut down", kAqa, 0x00460001, 0, false, false, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetQueues(oldSq_, oldCq_);
    record_->AdminQueuesReady = 1;
    state_->AdminCommandId = 7;
    regs_.aqa = c.aqa;
    regs_.cc = c.cc;
    regs_.rdy = (c.cc & NVME_CC_EN) != 0;
    regs_.cfs = c.fatal;
    regs_.shst = c.shst;
    const uint64_t asq = c.asq != 0 ? c.asq : record_->AdminSubmissionMapped;
    regs_.asq[0] = (uint32_t)asq, regs_.asq[1] = (uint32_t)(asq >> 32);
    regs_.acq[0] = (uint32_t)record_->AdminCompletionMapped,
    regs_.acq[1] = (uint32_t)(record_->AdminCompletionMapped >> 32);
    regs_.log.clear();
    const size_t allocations = Allocations().size();
    EXPECT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
    EXPECT_EQ(regs_.Writes().empty(), c.quick);
    EXPECT_EQ(Allocations().size(), allocations + (c.quick ? 0 : 2));
    EXPECT_EQ(state_->AdminCommandId, c.quick ? 7 : 0);
    EXPECT_EQ(regs_.aqa, kAqa);
    EXPECT_EQ(record_->AdminQueuesReady, 1);
  }
}

TEST_F(AdminQueueTest, AllocationFailureIsReportedAndReturned) {
  struct {
    const char *name;
    uint64_t nth;
    const char *message;
  } cases[] = {
      {"submission", 1,
       "\nFailled to allocate admin submission queue buffer using EdkiiIoMmu SMM protocol with Status:"},
      {"completion", 2,
       "\nFailled to allocate admin completion queue buffer using EdkiiIoMmu SMM protocol with Status:"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    record_->AdminQueuesReady = 1;  // AQA differs: the flag is dropped
    Platform().Control(Service::IoMmuAllocateBuffer).FailNth(c.nth, EFI_OUT_OF_RESOURCES);
    regs_.log.clear();
    ClearMessages();
    EXPECT_EQ(AdminQueueSetup(record_), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(record_->AdminQueuesReady, 0);
    EXPECT_TRUE(regs_.Writes().empty());
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].text.rfind(c.message, 0), 0u);
    EXPECT_EQ(Messages()[0].level, 0x80000000u);
    Platform().Control(Service::IoMmuAllocateBuffer).Clear();
  }
}

TEST_F(AdminQueueTest, NotReadyOrWarningKeepsTheBufferTheRecordNames) {
  struct {
    const char *name;
    EFI_STATUS status;
    uint64_t count;
    bool newCompletion;
  } cases[] = {
      {"not ready for the submission queue only", EFI_NOT_READY, 1, true},
      {"warning for both", EFI_WARN_STALE_DATA, 2, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetQueues(oldSq_, oldCq_);
    std::memset(oldSq_, 0xAB, 4096);
    Platform().SetIoMmuAllocateStatus(c.status, c.count);
    ASSERT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
    EXPECT_EQ(record_->AdminSubmissionAligned, oldSq_);
    EXPECT_TRUE(AllBytes(oldSq_, 4096, 0));
    EXPECT_EQ(record_->AdminCompletionAligned != oldCq_, c.newCompletion);
    EXPECT_EQ(regs_.asq[0], (uint32_t)(uintptr_t)oldSq_);
    Platform().SetIoMmuAllocateStatus(EFI_SUCCESS);
    record_->AdminQueuesReady = 0;
  }
}

// A buffer kept because the IoMmu was not ready becomes the queue: one too
// small for the entries AQA would announce is not programmed (the
// controller would write past it). The bring-up fails before it changes
// anything: no register written, the kept buffer and the queue state as
// they were, what it took given back.
TEST_F(AdminQueueTest, KeptBufferTooSmallForItsQueueIsNotProgrammed) {
  record_->AdminCompletionQueueSize = 511;  // 8 KiB of entries; the record names one page
  std::memset(oldCq_, 0xCD, 4096);
  const NVME_QUEUE_STATE before = *state_;
  Platform().SetIoMmuAllocateStatus(EFI_NOT_READY, 2);
  EXPECT_EQ(AdminQueueSetup(record_), EFI_NOT_READY);
  EXPECT_TRUE(AllBytes(oldCq_, 4096, 0xCD));
  EXPECT_TRUE(regs_.Writes().empty());
  EXPECT_EQ(std::memcmp(&before, state_, sizeof before), 0);
  EXPECT_EQ(record_->QueueRecoveryState, 0u);
  EXPECT_EQ(record_->AdminSubmissionAligned, oldSq_);
}

// CC.MPS is the record's smallest page (MemoryPageSizeMin), which the PRPs
// and MDTS are counted in, and the queues lie on its boundaries although the
// IoMmu hands out 4 KiB pages (the simulated one never an 8 KiB boundary):
// each queue's allocation takes the pages up to the next boundary besides
// its own, and a stop gives each allocation back whole. A page size the
// controller does not offer, or one that needs that room on a record the
// hand-off did not store (nowhere to remember the allocation), is refused
// before anything is touched.
TEST_F(AdminQueueTest, ControllerPageSizeIsProgrammedAndTheQueuesLieOnIt) {
  struct {
    const char *name;
    uint32_t pageSize;
    uint32_t mpsMin, mpsMax;
    bool stored;
    EFI_STATUS expected;
  } cases[] = {
      {"4 KiB", 4096, 0, 0, false, EFI_SUCCESS},
      {"8 KiB", 8192, 1, 2, true, EFI_SUCCESS},
      {"16 KiB", 16384, 2, 2, true, EFI_SUCCESS},
      {"below MPSMIN", 4096, 1, 2, true, EFI_UNSUPPORTED},
      {"above MPSMAX", 32768, 1, 2, true, EFI_UNSUPPORTED},
      {"not a power of two", 12288, 0, 4, true, EFI_UNSUPPORTED},
      {"8 KiB on a record not stored", 8192, 1, 1, false, EFI_UNSUPPORTED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    record_->MemoryPageSizeMin = c.pageSize;
    record_->MemoryPageSize = 4096;
    record_->ControllerCapabilities = ((uint64_t)c.mpsMax << 52) | ((uint64_t)c.mpsMin << 48);
    record_->AdminQueuesReady = 0;
    gNvmeSmm.ControllerTable[0] = c.stored ? record_ : nullptr;
    SetQueues(oldSq_, oldCq_);
    record_->AdminSubmissionPages = record_->AdminCompletionPages = 1;
    regs_.log.clear();
    const size_t calls = Platform().IoMmuCalls().size();
    ASSERT_EQ(AdminQueueSetup(record_), c.expected);
    if (c.expected != EFI_SUCCESS) {
      EXPECT_TRUE(regs_.Writes().empty());
      EXPECT_EQ(Platform().IoMmuCalls().size(), calls);
      EXPECT_EQ(record_->AdminSubmissionAligned, oldSq_);
      continue;
    }
    const uint32_t mps = (uint32_t)__builtin_ctz(c.pageSize) - 12;
    EXPECT_EQ(regs_.Writes().front().value, 0x00460000u | (mps << 7));
    EXPECT_EQ(regs_.cc, 0x00460001u | (mps << 7));
    EXPECT_EQ(record_->MemoryPageSize, c.pageSize);
    const uint64_t asq = ((uint64_t)regs_.asq[1] << 32) | regs_.asq[0];
    const uint64_t acq = ((uint64_t)regs_.acq[1] << 32) | regs_.acq[0];
    EXPECT_EQ(asq % c.pageSize, 0u);
    EXPECT_EQ(acq % c.pageSize, 0u);
    EXPECT_EQ(asq, record_->AdminSubmissionMapped);
    EXPECT_EQ(record_->AdminSubmissionPages, 1u);
    std::vector<sim::IoMmuCall> taken;
    for (size_t i = calls; i < Platform().IoMmuCalls().size(); i++)
      taken.push_back(Platform().IoMmuCalls()[i]);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].pages, c.pageSize / 4096);  // one page of queue, the rest room to align it
    ASSERT_EQ(ControllerStop(record_), EFI_SUCCESS);
    std::vector<sim::IoMmuCall> given(Platform().IoMmuCalls().begin() + (long)calls + 2, Platform().IoMmuCalls().end());
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0].hostAddress, taken[1].hostAddress);
    EXPECT_EQ(given[1].hostAddress, taken[0].hostAddress);
    EXPECT_EQ(given[1].pages, taken[0].pages);
    EXPECT_EQ(given[0].status, EFI_SUCCESS);
    EXPECT_EQ(given[1].status, EFI_SUCCESS);
  }
  gNvmeSmm.ControllerTable[0] = nullptr;
}

// A bring-up that replaces queues an earlier bring-up took gives those back
// once the controller is disabled; queues the DXE side made are never given
// back by a bring-up.
TEST_F(AdminQueueTest, RepeatedBringUpGivesBackTheQueuesItReplaces) {
  gNvmeSmm.ControllerTable[0] = record_;
  ASSERT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
  EXPECT_TRUE(Frees().empty()) << "the DXE side's queues stay its own";
  const auto first = Allocations();
  ASSERT_EQ(first.size(), 2u);
  record_->AdminQueuesReady = 0;
  size_t freesAtDisable = SIZE_MAX;
  regs_.onDisable = [this, &freesAtDisable] { freesAtDisable = Frees().size(); };
  ASSERT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
  regs_.onDisable = nullptr;
  EXPECT_EQ(freesAtDisable, 0u);
  const auto frees = Frees();
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(frees[0].hostAddress, first[0].hostAddress);
  EXPECT_EQ(frees[1].hostAddress, first[1].hostAddress);
  EXPECT_EQ(frees[0].status, EFI_SUCCESS);
  EXPECT_EQ(frees[1].status, EFI_SUCCESS);
  gNvmeSmm.ControllerTable[0] = nullptr;
}

TEST_F(AdminQueueTest, WithoutIoMmuTheRecordsBuffersAreZeroedAndProgrammed) {
  Platform().SetPresent(sim::PlatformProtocol::IoMmu, false);
  record_->AdminCompletionPages = 2;  // each buffer is zeroed over its own count
  uint8_t *cq = static_cast<uint8_t *>(Platform().AllocateDxe(8192, {.align = 4096, .fill = 0xCD}));
  SetQueues(oldSq_, cq);
  ASSERT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
  EXPECT_TRUE(AllBytes(oldSq_, 4096, 0));
  EXPECT_TRUE(AllBytes(cq, 8192, 0));
  const uint64_t sq = (uintptr_t)oldSq_, cqa = (uintptr_t)cq;
  EXPECT_EQ(((uint64_t)regs_.asq[1] << 32) | regs_.asq[0], sq);
  EXPECT_EQ(((uint64_t)regs_.acq[1] << 32) | regs_.acq[0], cqa);
}

TEST_F(AdminQueueTest, EnabledControllerIsDisabledFirst) {
  regs_.cc = 0x00460001;
  regs_.rdy = true;
  ASSERT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
  auto writes = regs_.Writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].offset, (uint32_t)NVME_REG_CC);
  EXPECT_EQ(writes[0].value, 0x00460000u);  // EN cleared, the rest kept
  EXPECT_EQ(writes[1].value, 0x00460000u);  // then the bring-up value
}

TEST_F(AdminQueueTest, WaitsOutOfBudgetAreDeviceErrors) {
  struct {
    const char *name;
    uint8_t timeOut;
    uint32_t shst;
    bool stuckHigh, neverReady, startEnabled;
    size_t cstsReads;  // TimeOut * 500 checks at most
    bool enableWritten;
  } cases[] = {
      {"zero budget", 0, 0, false, false, false, 0, false},
      {"shutdown never ends", 1, 1, false, false, false, 500, false},
      {"RDY never drops", 1, 0, true, false, true, 501, false},
      {"RDY never rises", 1, 0, false, true, false, 501, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    record_->TimeOut = c.timeOut;
    regs_.shst = c.shst;
    regs_.rdyStuckHigh = c.stuckHigh;
    regs_.neverReady = c.neverReady;
    regs_.cc = c.startEnabled ? 0x00460001 : 0;
    regs_.rdy = c.startEnabled;
    regs_.log.clear();
    std::memset(oldSq_, 0xAB, 4096);
    SetQueues(oldSq_, oldCq_);
    Platform().SetPresent(sim::PlatformProtocol::IoMmu, false);
    EXPECT_EQ(AdminQueueSetup(record_), EFI_DEVICE_ERROR);
    EXPECT_EQ(record_->AdminQueuesReady, 0);
    EXPECT_TRUE(AllBytes(oldSq_, 4096, 0)) << "zeroed before the waits";
    EXPECT_EQ(regs_.Reads(NVME_REG_CSTS), c.cstsReads);
    bool enabled = false;
    for (const auto &w : regs_.Writes())
      enabled |= w.offset == NVME_REG_CC && (w.value & NVME_CC_EN);
    EXPECT_EQ(enabled, c.enableWritten);
  }
}

// A PM timer that never moves makes the budget's steps take no time: each
// controller-state wait ends all the same, as out of budget.
TEST_F(AdminQueueTest, StoppedTimerEndsEveryWaitInADeviceError) {
  Platform().SetPmTimerStep(0);
  struct {
    const char *name;
    uint32_t shst;
    bool stuckHigh, neverReady, startEnabled;
  } cases[] = {
      {"shutdown", 1, false, false, false},
      {"disable", 0, true, false, true},
      {"ready", 0, false, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    regs_.shst = c.shst;
    regs_.rdyStuckHigh = c.stuckHigh;
    regs_.neverReady = c.neverReady;
    regs_.cc = c.startEnabled ? 0x00460001 : 0;
    regs_.rdy = c.startEnabled;
    EXPECT_EQ(AdminQueueSetup(record_), EFI_DEVICE_ERROR);
  }
  regs_.rdyStuckHigh = true;
  regs_.cc = 0x00460001;
  regs_.rdy = true;
  EXPECT_EQ(ControllerStop(record_), EFI_DEVICE_ERROR);
}

// A bring-up that fails once it has reset the admin positions gives back
// every buffer it took from the IoMmu, leaves the record naming none of
// them and the controller disabled, and fails the controller: its admin
// positions were reset under it.
TEST_F(AdminQueueTest, FailedBringUpGivesItsBuffersBackAndLeavesTheControllerDisabled) {
  struct {
    const char *name;
    uint32_t shst;
    bool stuckHigh, neverReady, startEnabled;
  } cases[] = {
      {"shutdown never ends", 1, false, false, true},
      {"RDY never drops", 0, true, false, true},
      {"RDY never rises", 0, false, true, false},
  };
  record_->TimeOut = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetQueues(oldSq_, oldCq_);
    record_->QueueRecoveryState = 0;
    regs_.shst = c.shst;
    regs_.rdyStuckHigh = c.stuckHigh;
    regs_.neverReady = c.neverReady;
    regs_.cc = c.startEnabled ? 0x00460001 : 0;
    regs_.rdy = c.startEnabled;
    const size_t callsBefore = Platform().IoMmuCalls().size();

    EXPECT_EQ(AdminQueueSetup(record_), EFI_DEVICE_ERROR);

    std::vector<void *> taken, given;
    for (size_t i = callsBefore; i < Platform().IoMmuCalls().size(); i++) {
      const auto &call = Platform().IoMmuCalls()[i];
      if (call.status != EFI_SUCCESS)
        continue;
      (call.allocate ? taken : given).push_back(call.hostAddress);
    }
    EXPECT_EQ(taken.size(), 2u);
    std::reverse(given.begin(), given.end());
    EXPECT_EQ(given, taken) << "every buffer taken goes back";
    for (void *buffer : taken) {
      EXPECT_NE(record_->AdminSubmissionAligned, buffer);
      EXPECT_NE(record_->AdminCompletionAligned, buffer);
    }
    EXPECT_EQ(regs_.cc & NVME_CC_EN, 0u);
    EXPECT_EQ(record_->QueueRecoveryState, 1u);
    EXPECT_EQ(record_->AdminQueuesReady, 0);
  }
}

// A controller that reports a fatal status as it is enabled (a queue base
// it refuses, say) does not become ready until it is reset: the ready wait
// ends at the first look that sees it, not after TimeOut x 500 steps of
// SMM held up, and the bring-up fails as one out of budget does.
TEST_F(AdminQueueTest, FatalStatusEndsTheReadyWaitAtOnce) {
  record_->TimeOut = 255;
  regs_.fatalOnEnable = true;
  Platform().SetPresent(sim::PlatformProtocol::IoMmu, false);
  EXPECT_EQ(AdminQueueSetup(record_), EFI_DEVICE_ERROR);
  EXPECT_EQ(record_->AdminQueuesReady, 0);
  EXPECT_EQ(record_->QueueRecoveryState, 1u);
  EXPECT_EQ(regs_.Reads(NVME_REG_CSTS), 2u) << "the shutdown check and one look after the enable";
  EXPECT_EQ(regs_.cc & NVME_CC_EN, 0u) << "left disabled";
}

// A function that is gone reads all ones: CC.EN and CSTS.RDY then read 1
// for ever, and a bring-up would write CC and wait out the whole disable
// budget (up to two minutes at CAP.TO 255) inside the SMI.
TEST_F(AdminQueueTest, RegistersOfAllOnesAreNoController) {
  regs_.allOnes = true;
  record_->TimeOut = 255;
  const uint64_t before = Platform().Clock().Now();
  EXPECT_EQ(AdminQueueSetup(record_), EFI_NOT_FOUND);
  EXPECT_LT(Platform().Clock().Now() - before, sim::VirtualClock::MicrosecondsToTicks(1000));
  EXPECT_TRUE(Allocations().empty());
  EXPECT_TRUE(regs_.Writes().empty());
  EXPECT_EQ(record_->QueueRecoveryState, 0u) << "nothing was started that could fail";
}

// ---- ControllerStop ----------------------------------------------------------------

TEST_F(AdminQueueTest, StopFreesCompletionThenSubmissionAndDisables) {
  ASSERT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
  void *sq = record_->AdminSubmissionAligned, *cq = record_->AdminCompletionAligned;
  regs_.log.clear();
  ASSERT_EQ(ControllerStop(record_), EFI_SUCCESS);
  auto frees = Frees();
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(frees[0].hostAddress, cq);
  EXPECT_EQ(frees[1].hostAddress, sq);
  EXPECT_EQ(frees[0].pages, 1u);
  EXPECT_EQ(regs_.cc & NVME_CC_EN, 0u);
  EXPECT_FALSE(regs_.rdy);
}

// The controller is disabled before its queues go back to the IoMmu: an
// enabled controller may still post into them.
TEST_F(AdminQueueTest, StopDisablesBeforeGivingTheQueuesBack) {
  ASSERT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
  size_t freesAtDisable = SIZE_MAX;
  regs_.onDisable = [this, &freesAtDisable] { freesAtDisable = Frees().size(); };
  ASSERT_EQ(ControllerStop(record_), EFI_SUCCESS);
  EXPECT_EQ(freesAtDisable, 0u);
  EXPECT_EQ(Frees().size(), 2u);
  regs_.onDisable = nullptr;
}

// The queues go back only to a controller seen disabled and not ready: one
// whose CSTS.RDY never drops may still fetch from them and post into them,
// and memory the IoMmu has taken back may already be someone else's. Such a
// controller keeps its buffers, named by the record and still kept off by
// the overlap rule.
TEST_F(AdminQueueTest, StopOutcomes) {
  struct {
    const char *name;
    uint8_t timeOut;
    bool enabled, ready, stuckHigh;
    EFI_STATUS expected;
    size_t ccWrites;
    bool givesBack;
  } cases[] = {
      {"already disabled", 2, false, false, false, EFI_SUCCESS, 0, true},
      {"zero budget, disabled", 0, false, false, false, EFI_DEVICE_ERROR, 0, true},
      {"zero budget, enabled", 0, true, true, false, EFI_DEVICE_ERROR, 1, true},
      {"RDY stays up", 1, true, true, true, EFI_DEVICE_ERROR, 1, false},
      {"disabled, RDY still up", 2, false, true, true, EFI_DEVICE_ERROR, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    record_->TimeOut = c.timeOut;
    regs_.cc = c.enabled ? 0x00460001 : 0;
    regs_.rdy = c.ready;
    regs_.rdyStuckHigh = c.stuckHigh;
    regs_.log.clear();
    const size_t freesBefore = Frees().size();
    EXPECT_EQ(ControllerStop(record_), c.expected);
    EXPECT_EQ(Frees().size(), freesBefore + (c.givesBack ? 2 : 0));
    EXPECT_EQ(record_->AdminSubmissionAligned, oldSq_);  // the IoMmu refuses what it never handed out
    size_t ccWrites = 0;
    for (const auto &w : regs_.Writes())
      ccWrites += w.offset == NVME_REG_CC;
    EXPECT_EQ(ccWrites, c.ccWrites);
    EXPECT_EQ(regs_.cc & NVME_CC_EN, 0u);
  }
}

// Buffers a bring-up took from the IoMmu stay with a controller whose
// CSTS.RDY never drops at the stop: named by the record and off limits to
// data buffers.
TEST_F(AdminQueueTest, StopKeepsTheQueuesOfAControllerThatStaysReady) {
  ASSERT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
  uint8_t *sq = record_->AdminSubmissionAligned;
  uint8_t *cq = record_->AdminCompletionAligned;
  regs_.rdyStuckHigh = true;
  EXPECT_EQ(ControllerStop(record_), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Frees().empty());
  EXPECT_EQ(record_->AdminSubmissionAligned, sq);
  EXPECT_EQ(record_->AdminCompletionAligned, cq);
  EXPECT_NE(record_->AdminCompletionPages, 0u);
  EXPECT_TRUE(Platform().IsDxeBuffer(sq, 64));
  EXPECT_EQ(record_->ControllerStopped, 1);
}

// After a stop the queues are gone while AQA keeps its value; a later setup
// must bring the controller up again rather than report the stale state.
TEST_F(AdminQueueTest, SetupAfterStopRunsTheWholeWay) {
  ASSERT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
  ASSERT_EQ(ControllerStop(record_), EFI_SUCCESS);
  EXPECT_EQ(record_->AdminQueuesReady, 0);
  ASSERT_EQ(regs_.aqa, kAqa);
  regs_.log.clear();
  ASSERT_EQ(AdminQueueSetup(record_), EFI_SUCCESS);
  EXPECT_EQ(Allocations().size(), 4u);
  EXPECT_NE(regs_.cc & NVME_CC_EN, 0u);
  EXPECT_TRUE(regs_.rdy);
}

// ---- Against the controller model ------------------------------------------------

class AdminQueueModelTest : public testsupport::HandedOffTest {
 protected:
  EFI_STATUS ReadBlock(NVME_CONTROLLER_RECORD *controller, uint8_t *page) {
    NVME_COMMAND_REQUEST request{};
    request.Opcode = NVME_IO_READ;
    request.Nsid = 1;
    request.Prp1 = (uint64_t)(uintptr_t)page;
    request.QueueId = 1;
    request.TimeoutMs = 1000;
    NVME_COMPLETION_ENTRY completion{};
    return RunNvmeCommand(controller, &request, &completion);
  }
  EFI_STATUS Identify(NVME_CONTROLLER_RECORD *controller, uint8_t *page) {
    NVME_COMMAND_REQUEST request{};
    request.Opcode = NVME_ADMIN_IDENTIFY;
    request.Prp1 = (uint64_t)(uintptr_t)page;
    request.Cdw10 = 1;  // controller data structure
    request.AdminCommand = 1;
    request.TimeoutMs = 1000;
    NVME_COMPLETION_ENTRY completion{};
    return RunNvmeCommand(controller, &request, &completion);
  }
};

TEST_F(AdminQueueModelTest, BringUpAndStopDriveARealController) {
  NVME_CONTROLLER_RECORD *controller = Controller();
  ASSERT_NE(controller, nullptr);
  ASSERT_EQ(controller->AdminQueueSetup, &AdminQueueSetup);
  ASSERT_EQ(controller->ControllerStop, &ControllerStop);
  uint8_t *page = DxeBuffer(4096);

  ASSERT_EQ(controller->AdminQueueSetup(controller), EFI_SUCCESS);
  EXPECT_TRUE(Model().Ready());
  ASSERT_EQ(Identify(controller, page), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(page, page + 4096), Model().IdentifyControllerData());

  ASSERT_EQ(controller->ControllerStop(controller), EFI_SUCCESS);
  EXPECT_FALSE(Model().Ready());
  ASSERT_EQ(controller->AdminQueueSetup(controller), EFI_SUCCESS);
  EXPECT_TRUE(Model().Ready());
  std::memset(page, 0, 4096);
  EXPECT_EQ(Identify(controller, page), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(page, page + 4096), Model().IdentifyControllerData());
}

// A controller failed by a time-out is usable again once it has been
// brought up: the bring-up clears the latch and admin commands run. The
// quick path (queues still in place) is no way back for a failed
// controller: its positions no longer describe what it holds.
TEST_F(AdminQueueModelTest, SuccessfulBringUpClearsTheFailedLatch) {
  NVME_CONTROLLER_RECORD *controller = Controller();
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::DropCompletion;
  Model().InjectFault(fault);
  NVME_COMMAND_REQUEST request{};
  request.Opcode = NVME_ADMIN_GET_FEATURES;
  request.Cdw10 = 0x07;
  request.AdminCommand = 1;
  request.TimeoutMs = 1;
  NVME_COMPLETION_ENTRY completion{};
  ASSERT_EQ(RunNvmeCommand(controller, &request, &completion), EFI_TIMEOUT);
  ASSERT_EQ(controller->QueueRecoveryState, 1u);
  Model().ClearFaults();
  uint8_t *page = DxeBuffer(4096);
  EXPECT_EQ(Identify(controller, page), EFI_DEVICE_ERROR);

  ASSERT_EQ(controller->AdminQueueSetup(controller), EFI_SUCCESS);
  EXPECT_EQ(controller->QueueRecoveryState, 0u);
  EXPECT_EQ(Identify(controller, page), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(page, page + 4096), Model().IdentifyControllerData());

  // Failed again with its queues still programmed: the quick path would
  // answer success and leave every command refused. The bring-up goes the
  // whole way instead, and the controller is usable after it.
  controller->QueueRecoveryState = 1;
  const size_t allocations = Platform().IoMmuCalls().size();
  ASSERT_EQ(controller->AdminQueueSetup(controller), EFI_SUCCESS);
  EXPECT_GT(Platform().IoMmuCalls().size(), allocations);
  EXPECT_EQ(controller->QueueRecoveryState, 0u);
  EXPECT_EQ(Identify(controller, page), EFI_SUCCESS);
}

// The new admin queues are taken before anything else changes: a bring-up
// that cannot have them leaves the controller enabled on its queues, the
// shared positions (the I/O phase among them) and the record as they were,
// and both queue pairs go on working. Whatever it took goes back.
TEST_F(AdminQueueModelTest, AllocationFailureLeavesTheControllerAsItWas) {
  NVME_CONTROLLER_RECORD *controller = Controller();
  uint8_t *page = DxeBuffer(4096);
  for (uint64_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    // A pass of I/O commands first, so the I/O phase is one a reset would change.
    for (UINT32 i = 0; i <= controller->Queue1SubmissionQueueSize; i++)
      ASSERT_EQ(ReadBlock(controller, page), EFI_SUCCESS);
    const NVME_QUEUE_STATE before = QueueState();
    const NVME_CONTROLLER_RECORD recordBefore = *controller;
    const size_t calls = Platform().IoMmuCalls().size();
    Platform().Control(sim::Service::IoMmuAllocateBuffer).FailNth(nth, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(controller->AdminQueueSetup(controller), EFI_OUT_OF_RESOURCES);
    Platform().Control(sim::Service::IoMmuAllocateBuffer).Clear();

    EXPECT_EQ(std::memcmp(&before, &QueueState(), sizeof before), 0);
    EXPECT_EQ(std::memcmp(&recordBefore, controller, sizeof recordBefore), 0);
    EXPECT_TRUE(Model().Ready());
    size_t taken = 0, given = 0;
    for (size_t i = calls; i < Platform().IoMmuCalls().size(); i++) {
      const auto &call = Platform().IoMmuCalls()[i];
      if (call.status == EFI_SUCCESS)
        (call.allocate ? taken : given)++;
    }
    EXPECT_EQ(taken, given);
    EXPECT_EQ(ReadBlock(controller, page), EFI_SUCCESS);
    EXPECT_EQ(Identify(controller, page), EFI_SUCCESS);
  }
}

// After a stop the admin queues are gone: the record names none of the
// buffers it gave back, and an admin command is refused before a slot is
// written or a doorbell rung. I/O queue pair 1 is the DXE side's and stays.
TEST_F(AdminQueueModelTest, StoppedControllerNamesNoFreedQueueAndRefusesAdminCommands) {
  NVME_CONTROLLER_RECORD *controller = Controller();
  ASSERT_EQ(controller->AdminQueueSetup(controller), EFI_SUCCESS);
  uint8_t *sq = controller->AdminSubmissionAligned;
  ASSERT_EQ(controller->ControllerStop(controller), EFI_SUCCESS);
  size_t freed = 0;
  for (const auto &c : Platform().IoMmuCalls())
    freed += !c.allocate && c.status == EFI_SUCCESS;
  EXPECT_EQ(freed, 2u);
  EXPECT_EQ(controller->AdminSubmissionAligned, nullptr);
  EXPECT_EQ(controller->AdminSubmissionMapped, 0u);
  EXPECT_EQ(controller->AdminSubmissionPages, 0u);
  EXPECT_EQ(controller->AdminCompletionAligned, nullptr);
  EXPECT_EQ(controller->AdminCompletionMapped, 0u);
  ASSERT_EQ(controller->AdminCompletionPages, 0u);
  EXPECT_FALSE(Platform().IsDxeBuffer(sq, 64));

  const NVME_QUEUE_STATE before = QueueState();
  const uint64_t accesses = Platform().Mmio().AccessCount();
  EXPECT_EQ(Identify(controller, DxeBuffer(4096)), EFI_NOT_READY);
  EXPECT_EQ(Platform().Mmio().AccessCount(), accesses);
  EXPECT_EQ(std::memcmp(&before, &QueueState(), sizeof before), 0);
  // A second stop has nothing left to give back.
  const size_t calls = Platform().IoMmuCalls().size();
  EXPECT_EQ(controller->ControllerStop(controller), EFI_SUCCESS);
  EXPECT_EQ(Platform().IoMmuCalls().size(), calls);
  // And the controller comes up again on fresh queues.
  ASSERT_EQ(controller->AdminQueueSetup(controller), EFI_SUCCESS);
  EXPECT_EQ(Identify(controller, DxeBuffer(4096)), EFI_SUCCESS);
}

// Stopped, the controller is disabled: every command is refused with
// EFI_NOT_READY before a slot is written or a register touched, admin and
// I/O alike, whether the stop gave the admin queues back to an IoMmu or (with
// none) left the record naming the DXE side's. A bring-up ends the refusal.
class StoppedController : public AdminQueueModelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoppedController, RefusesEveryCommandUntilABringUp) {
  NVME_CONTROLLER_RECORD *controller = Controller();
  Platform().SetPresent(sim::PlatformProtocol::IoMmu, GetParam());
  ASSERT_EQ(controller->AdminQueueSetup(controller), EFI_SUCCESS);
  ASSERT_EQ(controller->ControllerStop(controller), EFI_SUCCESS);
  EXPECT_FALSE(Model().Ready());
  uint8_t *page = DxeBuffer(4096);

  const NVME_QUEUE_STATE before = QueueState();
  const uint64_t accesses = Platform().Mmio().AccessCount();
  const uint64_t reads = Platform().PmTimerReads();
  EXPECT_EQ(Identify(controller, page), EFI_NOT_READY);
  NVME_COMMAND_REQUEST read{};
  read.Opcode = NVME_IO_READ;
  read.Nsid = 1;
  read.Prp1 = (uint64_t)(uintptr_t)page;
  read.QueueId = 1;
  read.TimeoutMs = 1000;
  read.CommandId = 0x77;
  NVME_COMPLETION_ENTRY completion{};
  EXPECT_EQ(RunNvmeCommand(controller, &read, &completion), EFI_NOT_READY);
  EXPECT_EQ(read.CommandId, 0x77);
  EXPECT_EQ(NvmeReadWriteBlocks(Namespace(), Namespace()->NvmeBlockIO.Media->MediaId, 0, 512, (uint64_t)(uintptr_t)page,
                                NVME_IO_READ),
            EFI_NOT_READY);
  EXPECT_EQ(Platform().Mmio().AccessCount(), accesses);
  EXPECT_EQ(Platform().PmTimerReads(), reads);  // no wait
  EXPECT_EQ(std::memcmp(&before, &QueueState(), sizeof before), 0);
  EXPECT_EQ(controller->QueueRecoveryState, 0u);

  ASSERT_EQ(controller->AdminQueueSetup(controller), EFI_SUCCESS);
  EXPECT_EQ(Identify(controller, page), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(page, page + 4096), Model().IdentifyControllerData());
}
INSTANTIATE_TEST_SUITE_P(Stop, StoppedController, ::testing::Bool(),
                         [](const auto &param) { return std::string(param.param ? "WithIoMmu" : "WithoutIoMmu"); });

}  // namespace
