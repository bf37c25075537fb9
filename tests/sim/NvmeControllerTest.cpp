// The controller model judged against the NVMe base specification, driven by
// a minimal host written here (not the driver, not the DXE peer). The host
// names registers and fields with the definitions in include/, the model
// decodes them with its own: a mask wrong in either shows here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Nvme/Command.h"
#include "Nvme/Registers.h"
#include "sim/NvmeController.h"

namespace {

using sim::NvmeController;
using sim::NvmeFault;
using sim::NvmeFaultKind;
using sim::NvmeViolationKind;
namespace st = sim::nvme::sc;

// Ticks in one millisecond of the virtual clock, by integer division of its rate. The tests write
// their register delays as multiples of it.
constexpr uint64_t kMs = sim::VirtualClock::kTicksPerSecond / 1000;

// Masks before shifting, because the same 16-bit word carries the phase tag in bit 0 and the
// status code type above the code. A success with phase 1 reads 0x0001 raw and gives 0 here.
uint16_t Sc(const NVME_COMPLETION_ENTRY &e) { return (e.Status & NVME_STATUS_SC_MASK) >> NVME_STATUS_SC_SHIFT; }
// The type decides how the code is read: 0 is generic, 1 command specific, 2 a media or data
// integrity error. The same code means different things under different types, so the tests on
// error paths mostly compare both.
uint16_t Sct(const NVME_COMPLETION_ENTRY &e) { return (e.Status & NVME_STATUS_SCT_MASK) >> NVME_STATUS_SCT_SHIFT; }

// A small polling host around one controller. The order is Build, Enable, then CreateIo for tests
// that need I/O, and after that Run, or Ring and Reap where the moment of completion matters. Host
// pointers are handed over unchanged as bus addresses, so a buffer has to stay allocated while the
// controller may still use it.
class NvmeModelTest : public ::testing::Test {
 protected:
  // The host's side of one submission and completion queue pair sharing an id. It holds what the
  // controller can't tell the host directly: where to write next, where to look next, and which
  // phase value marks a new completion.
  struct HostQueue {
    uint16_t qid = 0;
    uint8_t *sq = nullptr, *cq = nullptr;
    // tail is the next free submission slot and head the next completion slot to read. Both are
    // indices, not byte offsets, and wrap to 0 at entries.
    uint32_t entries = 0, tail = 0, head = 0;
    // Starts at 1 because the completion memory starts zeroed: an untouched slot has phase 0 and
    // can't be taken for a completion on the first pass.
    uint8_t phase = 1;
    uint16_t cid = 0;
  };

  // The controller goes first, since its queues and any pending work refer to the pages freed
  // after it.
  void TearDown() override {
    ctrl_.reset();
    for (void *p : pages_)
      std::free(p);
  }

  // Page alignment matters: queue bases and the second and later pages of a transfer must start on
  // a page boundary. The default zero fill is also what makes phase 1 a valid starting value for a
  // completion queue. The fixture owns the memory until TearDown.
  uint8_t *Pages(size_t n, uint8_t fill = 0) {
    void *p = std::aligned_alloc(4096, n * 4096);
    std::memset(p, fill, n * 4096);
    pages_.push_back(p);
    return (uint8_t *)p;
  }

  // Without arguments this gives one default namespace, which the I/O helpers address as namespace
  // 1. The assertion inside a helper leaves only the helper, so a refused namespace is recorded as
  // a failure but the calling test goes on.
  void Build(sim::NvmeControllerConfig cfg = {}, std::vector<sim::NvmeNamespaceConfig> nss = {{}}) {
    ctrl_ = std::make_unique<NvmeController>(clock_, cfg);
    for (auto &ns : nss)
      ASSERT_TRUE(ctrl_->AddNamespace(ns));
  }

  void WriteCc(uint32_t v) { ctrl_->Write32(NVME_REG_CC, v); }
  uint32_t Csts() { return ctrl_->Read32(NVME_REG_CSTS); }

  // Admin queues of `entries`, CC with 64/16-byte I/O entries, EN, then waits.
  void Enable(uint32_t entries = 8) {
    // Assigning a whole new HostQueue also resets tail, head, phase and command id to match the
    // fresh memory. One page holds 64 submission entries of 64 bytes or 256 completions of 16, so
    // entries may be at most 64 here.
    admin_ = HostQueue{0, Pages(1), Pages(1), entries};
    // Queue sizes in this register are zero-based: 8 entries are written as 7.
    ctrl_->Write32(NVME_REG_AQA, NvmeAqa(entries - 1, entries - 1));
    ctrl_->Write32(NVME_REG_ASQ_LO, (uint32_t)(uintptr_t)admin_.sq);
    ctrl_->Write32(NVME_REG_ASQ_HI, (uint32_t)((uintptr_t)admin_.sq >> 32));
    ctrl_->Write32(NVME_REG_ACQ_LO, (uint32_t)(uintptr_t)admin_.cq);
    ctrl_->Write32(NVME_REG_ACQ_HI, (uint32_t)((uintptr_t)admin_.cq >> 32));
    // EN comes last because the controller takes the admin queue size and addresses when it is
    // enabled. Setting it with those registers still empty is the fatal case tested further down.
    WriteCc(NVME_CC_BRINGUP_CONFIG | NVME_CC_EN);
    // No polling loop is needed: advancing the virtual clock by the configured delay reaches the
    // moment RDY must be set.
    clock_.Advance(ctrl_->Config().readyDelayTicks);
    ASSERT_TRUE(Csts() & NVME_CSTS_RDY);
  }

  uint32_t Dstrd() const { return ctrl_->Config().dstrd; }

  // Writes the entry, rings the tail doorbell; answers the slot the
  // completion will land in.
  NVME_COMPLETION_ENTRY *Ring(HostQueue &q, NVME_COMMAND_REQUEST cmd) {
    // The command is taken by value, so the caller's copy keeps its id and one command can be rung
    // several times. Ids count up from 0 separately for each queue.
    cmd.CommandId = q.cid++;
    // The entry must be complete before the doorbell write below, since the controller may fetch,
    // execute and complete the command inside that write.
    std::memcpy(q.sq + q.tail * 64, &cmd, 64);
    q.tail = (q.tail + 1) % q.entries;
    // Worked out from the head before the doorbell is rung. It is the new command's slot when no
    // earlier completion is waiting to be reaped; otherwise it points at the oldest waiting one.
    NVME_COMPLETION_ENTRY *slot = (NVME_COMPLETION_ENTRY *)(q.cq + q.head * 16);
    ctrl_->Write32(NvmeSubmissionDoorbell(q.qid, Dstrd()), q.tail);
    return slot;
  }

  // Only looks, and consumes nothing. The answer is meaningful for the slot at the head, as
  // q.phase describes the pass the head is on.
  bool Arrived(const HostQueue &q, const NVME_COMPLETION_ENTRY *slot) const { return (slot->Status & 1) == q.phase; }

  // Consumes the completion at the head.
  NVME_COMPLETION_ENTRY Reap(HostQueue &q) {
    NVME_COMPLETION_ENTRY e;
    // Copied out before the head doorbell is written, because that write hands the slot back and
    // lets the controller post a waiting completion.
    std::memcpy(&e, q.cq + q.head * 16, 16);
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value. After a miss the head still moves on.
    EXPECT_EQ(e.Status & 1, q.phase) << "no completion at head " << q.head;
    q.head = (q.head + 1) % q.entries;
    // The controller inverts the tag on each pass through the queue, so the expected value flips
    // when the head wraps. With 4 entries, completions 0 to 3 carry phase 1 and 4 to 7 carry phase
    // 0.
    if (q.head == 0)
      q.phase ^= 1;
    ctrl_->Write32(NvmeCompletionDoorbell(q.qid, Dstrd()), q.head);
    return e;
  }

  // Never advances the clock, so it suits commands whose completion is posted during the doorbell
  // write. Tests with a latency or a delaying fault use Ring, Advance and Arrived instead.
  NVME_COMPLETION_ENTRY Run(HostQueue &q, const NVME_COMMAND_REQUEST &cmd) {
    Ring(q, cmd);
    return Reap(q);
  }

  static NVME_COMMAND_REQUEST Cmd(uint8_t op, uint32_t nsid = 0, uint64_t prp1 = 0, uint32_t cdw10 = 0,
                                  uint32_t cdw11 = 0) {
    // Zeroes the fields not passed in, among them PRP2, the metadata pointer and the upper command
    // dwords. Ring fills in the command id later.
    NVME_COMMAND_REQUEST c{};
    c.Opcode = op;
    c.Nsid = nsid;
    c.Prp1 = prp1;
    c.Cdw10 = cdw10;
    c.Cdw11 = cdw11;
    return c;
  }

  void CreateIo(uint32_t entries = 16) {
    // Rounds the submission queue up to whole pages: 16 entries are 1024 bytes and take one page,
    // 65 entries are 4160 bytes and take two. The completion queue has one page, enough for 256
    // entries.
    io_ = HostQueue{1, Pages((entries * 64 + 4095) / 4096), Pages(1), entries};
    // The completion queue has to exist before the submission queue that names it. CDW10 holds the
    // zero-based size above the queue id, so 16 entries on queue 1 give 0x000F0001; bit 0 of CDW11
    // says the memory is contiguous. Shifting the status right by one drops the phase tag and
    // leaves 0 for success.
    ASSERT_EQ(Run(admin_, Cmd(NVME_ADMIN_CREATE_IO_CQ, 0, (uintptr_t)io_.cq, ((entries - 1) << 16) | 1, 1)).Status >> 1,
              0);
    // CDW11 differs from the command above: its upper half names the completion queue to use, here
    // 1, and bit 0 again says contiguous.
    ASSERT_EQ(Run(admin_, Cmd(NVME_ADMIN_CREATE_IO_SQ, 0, (uintptr_t)io_.sq, ((entries - 1) << 16) | 1, (1 << 16) | 1))
                      .Status >>
                  1,
              0);
  }

  static NVME_COMMAND_REQUEST Rw(uint8_t op, uint64_t lba, uint32_t blocks, const void *prp1, uint64_t prp2 = 0,
                                 uint32_t flags = 0, uint64_t mptr = 0) {
    // The 64-bit LBA is split over CDW10 and CDW11: block 1 << 32 becomes 0 and 1. The namespace
    // is fixed at 1, and tests for another one overwrite Nsid afterwards.
    NVME_COMMAND_REQUEST c = Cmd(op, 1, (uintptr_t)prp1, (uint32_t)lba, (uint32_t)(lba >> 32));
    c.Prp2 = prp2;
    // The block count is zero-based, so 4 blocks are sent as 3 and blocks must be at least 1. The
    // flags are the PRACT and PRCHK bits in the upper half, clear of the count.
    c.Cdw12 = (blocks - 1) | flags;
    c.MetadataPointer = mptr;
    return c;
  }

  // Shared by the controllers a test builds in turn and never set back, so a looping test must
  // rely on time differences, not on absolute ticks.
  sim::VirtualClock clock_;
  std::unique_ptr<NvmeController> ctrl_;
  std::vector<void *> pages_;
  HostQueue admin_, io_;
};

// ---- Registers and the enable / disable / shutdown machine ------------------------------

TEST_F(NvmeModelTest, ReportsCapabilitiesAndVersionAsConfigured) {
  sim::NvmeControllerConfig cfg;
  // The queue limit is zero-based, so 255 allows 256 entries. The timeout counts units of 500 ms,
  // and the page size fields are powers of two above 4 KiB, so 4 stands for 64 KiB.
  cfg.mqes = 255, cfg.timeOut = 7, cfg.dstrd = 2, cfg.mpsMin = 0, cfg.mpsMax = 4, cfg.version = 0x00010200;
  Build(cfg);
  // The 64-bit capability register is read as two 32-bit halves, and the high half is widened
  // before the shift so that its bits aren't lost.
  const NVME_CAP cap = {((uint64_t)ctrl_->Read32(NVME_REG_CAP_HI) << 32) | ctrl_->Read32(NVME_REG_CAP_LO)};
  EXPECT_EQ(cap.Mqes(), 255u);
  EXPECT_EQ(cap.To(), 7u);
  EXPECT_EQ(cap.Dstrd(), 2u);
  EXPECT_EQ(cap.Mpsmin(), 0u);
  // Fields the driver does not read, at their places in the NVMe base
  // specification: CQR bit 16, CSS bits 44:37 (bit 37 the NVM command set),
  // MPSMAX bits 55:52.
  EXPECT_EQ((cap.Value >> 16) & 1, 1u);
  EXPECT_EQ((cap.Value >> 37) & 1, 1u);
  EXPECT_EQ((cap.Value >> 52) & 0xF, 4u);
  EXPECT_EQ(ctrl_->Read32(NVME_REG_VS), 0x00010200u);
}

TEST_F(NvmeModelTest, BecomesReadyOnlyAfterTheReadyDelay) {
  sim::NvmeControllerConfig cfg;
  // The bring-up is written out in this test because Enable would advance the clock past the very
  // delay being measured.
  cfg.readyDelayTicks = 100 * kMs;
  Build(cfg);
  uint8_t *q = Pages(1);
  ctrl_->Write32(NVME_REG_AQA, NvmeAqa(3, 3));
  ctrl_->Write32(NVME_REG_ASQ_LO, (uint32_t)(uintptr_t)q);
  ctrl_->Write32(NVME_REG_ASQ_HI, (uint32_t)((uintptr_t)q >> 32));
  ctrl_->Write32(NVME_REG_ACQ_LO, (uint32_t)(uintptr_t)q + 2048);
  ctrl_->Write32(NVME_REG_ACQ_HI, (uint32_t)((uintptr_t)q >> 32));
  WriteCc(NVME_CC_BRINGUP_CONFIG | NVME_CC_EN);
  // Stops one tick short, then takes that last tick, which pins the change to exactly the
  // configured delay.
  clock_.Advance(100 * kMs - 1);
  EXPECT_FALSE(Csts() & NVME_CSTS_RDY);
  clock_.Advance(1);
  EXPECT_TRUE(Csts() & NVME_CSTS_RDY);
}

TEST_F(NvmeModelTest, ReadyDelayIsBoundedByCapTimeout) {
  sim::NvmeControllerConfig cfg;
  cfg.timeOut = 1;  // 500 ms
  // Asks for ten seconds although the advertised timeout allows 500 ms. The check at 501 ms passes
  // only if the model cuts the delay down to what it advertises.
  cfg.readyDelayTicks = 10 * sim::VirtualClock::kTicksPerSecond;
  Build(cfg);
  uint8_t *q = Pages(1);
  ctrl_->Write32(NVME_REG_AQA, NvmeAqa(3, 3));
  ctrl_->Write32(NVME_REG_ASQ_LO, (uint32_t)(uintptr_t)q);
  ctrl_->Write32(NVME_REG_ASQ_HI, (uint32_t)((uintptr_t)q >> 32));
  ctrl_->Write32(NVME_REG_ACQ_LO, (uint32_t)(uintptr_t)q + 2048);
  ctrl_->Write32(NVME_REG_ACQ_HI, (uint32_t)((uintptr_t)q >> 32));
  WriteCc(NVME_CC_BRINGUP_CONFIG | NVME_CC_EN);
  clock_.Advance(500 * kMs + kMs);
  EXPECT_TRUE(Csts() & NVME_CSTS_RDY);
}

TEST_F(NvmeModelTest, NeverReadySwitchKeepsRdyClear) {
  sim::NvmeControllerConfig cfg;
  cfg.neverReady = true;
  Build(cfg);
  uint8_t *q = Pages(1);
  ctrl_->Write32(NVME_REG_AQA, NvmeAqa(3, 3));
  ctrl_->Write32(NVME_REG_ASQ_LO, (uint32_t)(uintptr_t)q);
  ctrl_->Write32(NVME_REG_ASQ_HI, (uint32_t)((uintptr_t)q >> 32));
  ctrl_->Write32(NVME_REG_ACQ_LO, (uint32_t)(uintptr_t)q + 2048);
  ctrl_->Write32(NVME_REG_ACQ_HI, (uint32_t)((uintptr_t)q >> 32));
  WriteCc(NVME_CC_BRINGUP_CONFIG | NVME_CC_EN);
  clock_.Advance(60 * sim::VirtualClock::kTicksPerSecond);
  // Neither ready nor fatal: the host gets no error signal and can only give up by its own
  // timeout.
  EXPECT_EQ(Csts() & (NVME_CSTS_RDY | NVME_CSTS_CFS), 0u);
}

TEST_F(NvmeModelTest, EnablingWithoutAdminQueuesIsFatal) {
  Build();
  WriteCc(NVME_CC_BRINGUP_CONFIG | NVME_CC_EN);
  clock_.Advance(kMs * 100);
  EXPECT_TRUE(Csts() & NVME_CSTS_CFS);
  EXPECT_FALSE(Csts() & NVME_CSTS_RDY);
  EXPECT_EQ(ctrl_->ViolationCount(NvmeViolationKind::BadAdminQueueConfig), 1u);
}

// ASQ and ACQ name memory-page-aligned queues, the page being the one CC.MPS
// selects: with 8 or 16 KiB pages a base on a 4 KiB boundary alone is as
// bad as no queue at all.
TEST_F(NvmeModelTest, AdminQueuesOffTheMemoryPageAreFatalAtEnable) {
  struct {
    const char *name;
    uint8_t mps;
    uint64_t asqOffset, acqOffset;  // from a 16 KiB boundary
    bool ready;
  } cases[] = {
      {"4 KiB pages, 4 KiB boundaries", 0, 4096, 12288, true},
      {"8 KiB pages, 8 KiB boundaries", 1, 0, 8192, true},
      {"8 KiB pages, submission queue on 4 KiB", 1, 4096, 8192, false},
      {"16 KiB pages, completion queue on 8 KiB", 2, 0, 8192, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::NvmeControllerConfig cfg;
    cfg.mpsMin = 0;
    cfg.mpsMax = 2;
    Build(cfg);
    void *block = std::aligned_alloc(16384, 32768);
    pages_.push_back(block);
    const uint64_t base = (uint64_t)(uintptr_t)block;
    ctrl_->Write32(NVME_REG_AQA, NvmeAqa(3, 3));
    ctrl_->Write32(NVME_REG_ASQ_LO, (uint32_t)(base + c.asqOffset));
    ctrl_->Write32(NVME_REG_ASQ_HI, (uint32_t)((base + c.asqOffset) >> 32));
    ctrl_->Write32(NVME_REG_ACQ_LO, (uint32_t)(base + c.acqOffset));
    ctrl_->Write32(NVME_REG_ACQ_HI, (uint32_t)((base + c.acqOffset) >> 32));
    WriteCc(NVME_CC_BRINGUP_CONFIG | ((uint32_t)c.mps << NVME_CC_MPS_SHIFT) | NVME_CC_EN);
    clock_.Advance(ctrl_->Config().readyDelayTicks);
    EXPECT_EQ((Csts() & NVME_CSTS_RDY) != 0, c.ready);
    EXPECT_EQ((Csts() & NVME_CSTS_CFS) != 0, !c.ready);
    EXPECT_EQ(ctrl_->ViolationCount(NvmeViolationKind::BadAdminQueueConfig), c.ready ? 0u : 1u);
  }
}

TEST_F(NvmeModelTest, DisableDropsRdyAfterItsDelayAndDeletesTheQueues) {
  sim::NvmeControllerConfig cfg;
  cfg.disableDelayTicks = 5 * kMs;
  Build(cfg);
  Enable();
  CreateIo();
  // The same configuration with EN cleared. RDY must stay set until the delay has run out, because
  // a host waits for it to drop before enabling again.
  WriteCc(NVME_CC_BRINGUP_CONFIG);
  EXPECT_TRUE(Csts() & NVME_CSTS_RDY);
  clock_.Advance(5 * kMs);
  EXPECT_FALSE(Csts() & NVME_CSTS_RDY);
  EXPECT_FALSE(ctrl_->SubmissionQueue(1).exists);
  EXPECT_FALSE(ctrl_->CompletionQueue(1).exists);
  EXPECT_FALSE(ctrl_->SubmissionQueue(0).exists);
}

TEST_F(NvmeModelTest, ShutdownReportsOccurringThenComplete) {
  sim::NvmeControllerConfig cfg;
  cfg.shutdownDelayTicks = 20 * kMs;
  Build(cfg);
  Enable();
  // EN stays set while the shutdown is requested; the progress is reported in the SHST field and
  // not through RDY.
  WriteCc(NVME_CC_BRINGUP_CONFIG | NVME_CC_EN | NVME_CC_SHN_NORMAL);
  EXPECT_EQ(Csts() & NVME_CSTS_SHST_MASK, (uint32_t)NVME_CSTS_SHST_OCCURRING);
  clock_.Advance(20 * kMs);
  EXPECT_EQ(Csts() & NVME_CSTS_SHST_MASK, (uint32_t)NVME_CSTS_SHST_COMPLETE);
  // No commands are taken after a shutdown.
  Ring(admin_, Cmd(NVME_ADMIN_GET_FEATURES, 0, 0, 0x07));
  EXPECT_EQ(ctrl_->ViolationCount(NvmeViolationKind::DoorbellWhileNotReady), 1u);
  // Enable sends no admin command of its own, so zero shows that the command rung after the
  // shutdown was never fetched.
  EXPECT_EQ(ctrl_->CommandsSeen(), 0u);
}

TEST_F(NvmeModelTest, StuckShutdownStaysOccurring) {
  sim::NvmeControllerConfig cfg;
  cfg.shutdownStuck = true;
  Build(cfg);
  Enable();
  WriteCc(NVME_CC_BRINGUP_CONFIG | NVME_CC_EN | NVME_CC_SHN_ABRUPT);
  clock_.Advance(60 * sim::VirtualClock::kTicksPerSecond);
  EXPECT_EQ(Csts() & NVME_CSTS_SHST_MASK, (uint32_t)NVME_CSTS_SHST_OCCURRING);
}

// ---- Completion queue mechanics -----------------------------------------------------------

TEST_F(NvmeModelTest, PhaseTagFlipsOnEveryWrapAndSqHeadFollows) {
  Build();
  Enable(4);
  CreateIo(4);
  // Thirteen commands on four entries go through three wraps and one more slot, so both directions
  // of the phase flip are seen. Command 3 still has phase 1 and reports submission head 0, command
  // 4 has phase 0, command 8 has phase 1 again.
  for (uint32_t i = 0; i < 13; i++) {
    const uint8_t expectedPhase = (uint8_t)(((i / 4) % 2) == 0 ? 1 : 0);
    const uint32_t slot = i % 4;
    NVME_COMPLETION_ENTRY *e = Ring(io_, Cmd(NVME_IO_FLUSH, 1));
    ASSERT_EQ((uint8_t *)e, io_.cq + slot * 16);
    EXPECT_EQ(e->Status & 1, expectedPhase) << "command " << i;
    EXPECT_EQ(e->SqHead, (i + 1) % 4) << "command " << i;
    EXPECT_EQ(e->SqId, 1);
    EXPECT_EQ(e->CommandId, (uint16_t)i);
    Reap(io_);
  }
  EXPECT_TRUE(ctrl_->Violations().empty());
}

TEST_F(NvmeModelTest, CompletionsWaitWhileTheQueueIsFull) {
  Build();
  Enable();
  CreateIo(4);
  // Three commands fill a four-entry completion queue; the fourth waits.
  NVME_COMMAND_REQUEST flush = Cmd(NVME_IO_FLUSH, 1);
  for (int i = 0; i < 3; i++)
    Ring(io_, flush);
  // One slot of a queue must stay empty, because head equal to tail means empty. Four entries
  // therefore hold three completions.
  EXPECT_EQ(ctrl_->CompletionQueue(1).tail, 3u);
  Ring(io_, flush);
  EXPECT_EQ(ctrl_->CompletionQueue(1).tail, 3u);
  Reap(io_);
  // Reaping one entry frees a slot, the waiting fourth completion goes into slot 3, and the tail
  // wraps from 3 to 0.
  EXPECT_EQ(ctrl_->CompletionQueue(1).tail, 0u);
}

TEST_F(NvmeModelTest, CompletionLatencyDefersPosting) {
  sim::NvmeControllerConfig cfg;
  cfg.completionLatencyTicks = 50;
  Build(cfg);
  Enable();
  NVME_COMPLETION_ENTRY *e = Ring(admin_, Cmd(NVME_ADMIN_GET_FEATURES, 0, 0, 0x07));
  EXPECT_FALSE(Arrived(admin_, e));
  clock_.Advance(50);
  EXPECT_TRUE(Arrived(admin_, e));
}

TEST_F(NvmeModelTest, DoorbellStrictness) {
  Build();
  Enable(4);
  // Valid tail values for four entries are 0 to 3. The bad value is counted and nothing is
  // fetched.
  ctrl_->Write32(NvmeSubmissionDoorbell(0, 0), 4);  // beyond a 4-entry queue
  EXPECT_EQ(ctrl_->ViolationCount(NvmeViolationKind::DoorbellBeyondQueue), 1u);
  EXPECT_EQ(ctrl_->CommandsSeen(), 0u);
  ctrl_->Write32(NvmeSubmissionDoorbell(3, 0), 1);  // queue 3 was never created
  EXPECT_EQ(ctrl_->ViolationCount(NvmeViolationKind::DoorbellForMissingQueue), 1u);
  Run(admin_, Cmd(NVME_ADMIN_GET_FEATURES, 0, 0, 0x07));
  // Run has posted one completion and moved the head to 1. A head of 3 would claim two entries
  // that were never written.
  ctrl_->Write32(NvmeCompletionDoorbell(0, 0), 3);  // only one entry was ever posted
  EXPECT_EQ(ctrl_->ViolationCount(NvmeViolationKind::CompletionHeadAhead), 1u);
}

// ---- Admin commands ------------------------------------------------------------------------

TEST_F(NvmeModelTest, IdentifyDescribesControllerAndNamespaces) {
  sim::NvmeControllerConfig cfg;
  cfg.mdts = 6;
  sim::NvmeNamespaceConfig a, b;
  a.nsid = 1, a.capacityBlocks = 4096;
  // The ids leave a gap at 2 on purpose, so the highest id, the number of namespaces and the list
  // of active ids can be told apart.
  b.nsid = 3, b.blockSize = 4096, b.metadataSize = 16, b.extendedLba = true, b.formatIndex = 2, b.capacityBlocks = 100;
  Build(cfg, {a, b});
  Enable();
  uint8_t *page = Pages(1);
  ASSERT_EQ(Run(admin_, Cmd(NVME_ADMIN_IDENTIFY, 0, (uintptr_t)page, 1)).Status >> 1, 0);
  EXPECT_EQ(page[77], 6);
  // Each half byte is a power of two, for the required and the largest entry size: 0x66 means
  // 64-byte submission entries, and 0x44 below means 16-byte completions.
  EXPECT_EQ(page[512], 0x66);
  EXPECT_EQ(page[513], 0x44);
  EXPECT_EQ(page[516], 3);  // NN: highest NSID
  ASSERT_EQ(Run(admin_, Cmd(NVME_ADMIN_IDENTIFY, 0, (uintptr_t)page, 2)).Status >> 1, 0);
  // The active list is in ascending order and ends at the first zero, so it reads 1, 3, 0.
  EXPECT_EQ(((uint32_t *)page)[0], 1u);
  EXPECT_EQ(((uint32_t *)page)[1], 3u);
  EXPECT_EQ(((uint32_t *)page)[2], 0u);
  ASSERT_EQ(Run(admin_, Cmd(NVME_ADMIN_IDENTIFY, 3, (uintptr_t)page, 0)).Status >> 1, 0);
  EXPECT_EQ(*(uint64_t *)page, 100u);
  EXPECT_EQ(page[26], 0x12);  // format 2, extended
  // Format descriptors start at byte 128 and take four bytes each, so format 2 is at offset 8 from
  // there. The low 16 bits are the metadata size and the third byte is the block size as a power
  // of two: 12 for 4096.
  const uint32_t lbaf = *(uint32_t *)&page[128 + 8];
  EXPECT_EQ(lbaf & 0xFFFF, 16u);
  EXPECT_EQ((lbaf >> 16) & 0xFF, 12u);
  // Id 2 is within the reported range but unused, so the command succeeds with a zeroed structure.
  // The page still holds the capacity 100 from the previous Identify, which proves the zeros were
  // really written. Id 9 further down is beyond the range and fails.
  ASSERT_EQ(Run(admin_, Cmd(NVME_ADMIN_IDENTIFY, 2, (uintptr_t)page, 0)).Status >> 1, 0);  // inactive
  EXPECT_EQ(*(uint64_t *)page, 0u);
  EXPECT_EQ(Sc(Run(admin_, Cmd(NVME_ADMIN_IDENTIFY, 9, (uintptr_t)page, 0))), st::kInvalidNamespace);
  EXPECT_EQ(Sc(Run(admin_, Cmd(NVME_ADMIN_IDENTIFY, 0, (uintptr_t)page, 0x55))), st::kInvalidField);
}

TEST_F(NvmeModelTest, QueueCreationErrors) {
  Build();
  Enable();
  uint8_t *q = Pages(1);
  // Each row breaks one rule and expects its own answer. Because they all fail, no queue is left
  // behind and the rows can share one page and one controller. A size field of 7 means eight
  // entries.
  struct Case {
    const char *what;
    NVME_COMMAND_REQUEST cmd;
    uint8_t sct, sc;
  } cases[] = {
      {"CQ id 0", Cmd(NVME_ADMIN_CREATE_IO_CQ, 0, (uintptr_t)q, (7u << 16) | 0, 1), 1, st::kInvalidQueueId},
      {"CQ size 0", Cmd(NVME_ADMIN_CREATE_IO_CQ, 0, (uintptr_t)q, 1, 1), 1, st::kInvalidQueueSize},
      {"CQ over MQES", Cmd(NVME_ADMIN_CREATE_IO_CQ, 0, (uintptr_t)q, (2000u << 16) | 1, 1), 1, st::kInvalidQueueSize},
      {"CQ not contiguous", Cmd(NVME_ADMIN_CREATE_IO_CQ, 0, (uintptr_t)q, (7u << 16) | 1, 0), 0, st::kInvalidField},
      {"SQ without CQ", Cmd(NVME_ADMIN_CREATE_IO_SQ, 0, (uintptr_t)q, (7u << 16) | 1, (1u << 16) | 1), 1,
       st::kCompletionQueueInvalid},
      {"delete missing SQ", Cmd(NVME_ADMIN_DELETE_IO_SQ, 0, 0, 1), 1, st::kInvalidQueueId},
      {"unknown opcode", Cmd(0x7F), 0, st::kInvalidOpcode},
  };
  for (auto &c : cases) {
    const NVME_COMPLETION_ENTRY e = Run(admin_, c.cmd);
    EXPECT_EQ(Sct(e), c.sct) << c.what;
    EXPECT_EQ(Sc(e), c.sc) << c.what;
  }
}

TEST_F(NvmeModelTest, CompletionQueueInUseCannotBeDeleted) {
  Build();
  Enable();
  CreateIo();
  // Deletion runs in the reverse order of creation: the completion queue can go once no submission
  // queue posts to it.
  EXPECT_EQ(Sc(Run(admin_, Cmd(NVME_ADMIN_DELETE_IO_CQ, 0, 0, 1))), st::kInvalidQueueDeletion);
  EXPECT_EQ(Run(admin_, Cmd(NVME_ADMIN_DELETE_IO_SQ, 0, 0, 1)).Status >> 1, 0);
  EXPECT_EQ(Run(admin_, Cmd(NVME_ADMIN_DELETE_IO_CQ, 0, 0, 1)).Status >> 1, 0);
}

TEST_F(NvmeModelTest, NumberOfQueuesFeatureAndItsSequenceRule) {
  Build();
  Enable();
  // Both counts are zero-based, completion queues in the upper half and submission queues in the
  // lower: 3 and 2 ask for four and three. The completion's first dword returns what was granted,
  // here the request unchanged.
  NVME_COMPLETION_ENTRY e = Run(admin_, Cmd(NVME_ADMIN_SET_FEATURES, 0, 0, 0x07, (3u << 16) | 2));
  EXPECT_EQ(e.Status >> 1, 0);
  EXPECT_EQ(e.Dw0, (3u << 16) | 2);
  EXPECT_EQ(Run(admin_, Cmd(NVME_ADMIN_GET_FEATURES, 0, 0, 0x07)).Dw0, (3u << 16) | 2);
  CreateIo();
  EXPECT_EQ(Sc(Run(admin_, Cmd(NVME_ADMIN_SET_FEATURES, 0, 0, 0x07, 0))), st::kCommandSequenceError);
  EXPECT_EQ(Sc(Run(admin_, Cmd(NVME_ADMIN_GET_FEATURES, 0, 0, 0xC0))), st::kInvalidField);
}

// Get Features answers the value its SEL field names: the current one, the
// default (also for "saved": nothing here can be saved), or what the host
// may do with the feature. Values above 011b are reserved.
TEST_F(NvmeModelTest, GetFeaturesAnswersTheSelectedValue) {
  Build();
  Enable();
  // A value other than 0 is set first, so that the current value and the default of 0 can be told
  // apart.
  ASSERT_EQ(Run(admin_, Cmd(NVME_ADMIN_SET_FEATURES, 0, 0, 0x08, 0x0A05)).Status >> 1, 0);  // interrupt coalescing
  // For selector 3 the answer is a set of capability bits; bit 2 alone means the feature can be
  // changed but not saved and is not specific to a namespace.
  struct {
    uint32_t sel;
    uint32_t dw0;
  } cases[] = {{0, 0x0A05}, {1, 0}, {2, 0}, {3, 1u << 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sel);
    const NVME_COMPLETION_ENTRY e = Run(admin_, Cmd(NVME_ADMIN_GET_FEATURES, 0, 0, 0x08 | (c.sel << 8)));
    EXPECT_EQ(e.Status >> 1, 0);
    EXPECT_EQ(e.Dw0, c.dw0);
  }
  EXPECT_EQ(Sc(Run(admin_, Cmd(NVME_ADMIN_GET_FEATURES, 0, 0, 0x08 | (4u << 8)))), st::kInvalidField);
}

// The Volatile Write Cache feature exists on a controller that reports a
// cache (it starts enabled), and on no other.
TEST_F(NvmeModelTest, VolatileWriteCacheFeatureOnlyWithACache) {
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache);
    sim::NvmeControllerConfig cfg;
    cfg.volatileWriteCache = cache;
    Build(cfg);
    Enable();
    NVME_COMPLETION_ENTRY e = Run(admin_, Cmd(NVME_ADMIN_GET_FEATURES, 0, 0, 0x06));
    EXPECT_EQ(Sc(e), cache ? 0 : st::kInvalidField);
    if (cache) {
      EXPECT_EQ(e.Dw0, 1u);
      ASSERT_EQ(Run(admin_, Cmd(NVME_ADMIN_SET_FEATURES, 0, 0, 0x06, 0)).Status >> 1, 0);
      EXPECT_EQ(Run(admin_, Cmd(NVME_ADMIN_GET_FEATURES, 0, 0, 0x06)).Dw0, 0u);
    }
  }
}

TEST_F(NvmeModelTest, AsyncEventRequestsAreHeldUpToTheLimit) {
  sim::NvmeControllerConfig cfg;
  cfg.asyncEventLimit = 1;  // two outstanding
  Build(cfg);
  Enable();
  Ring(admin_, Cmd(NVME_ADMIN_ASYNC_EVENT_REQUEST));
  NVME_COMPLETION_ENTRY *slot = Ring(admin_, Cmd(NVME_ADMIN_ASYNC_EVENT_REQUEST));
  EXPECT_FALSE(Arrived(admin_, slot));
  EXPECT_EQ(ctrl_->OutstandingAsyncEvents(), 2u);
  // The comma operator rings first and reaps second. The two held requests have posted nothing, so
  // the refusal of the third is the first completion and lands in the head slot.
  const NVME_COMPLETION_ENTRY e = (Ring(admin_, Cmd(NVME_ADMIN_ASYNC_EVENT_REQUEST)), Reap(admin_));
  EXPECT_EQ(Sct(e), 1);
  EXPECT_EQ(Sc(e), st::kAsyncEventLimitExceeded);
  EXPECT_EQ(e.SqHead, 3);  // all three were fetched
}

// An event completes the oldest outstanding request, its type, information
// and log page in dword 0; an event that finds none waiting completes the
// next request at once.
TEST_F(NvmeModelTest, PostedEventCompletesTheOldestRequest) {
  Build();
  Enable();
  Ring(admin_, Cmd(NVME_ADMIN_ASYNC_EVENT_REQUEST));  // identifier 0
  Ring(admin_, Cmd(NVME_ADMIN_ASYNC_EVENT_REQUEST));  // identifier 1
  ASSERT_TRUE(ctrl_->PostAsyncEvent(sim::nvme::aer::kTypeHealth, 0x01, 0x02));
  NVME_COMPLETION_ENTRY e = Reap(admin_);
  EXPECT_EQ(e.CommandId, 0);
  EXPECT_EQ(e.Status >> 1, 0);
  EXPECT_EQ(e.Dw0, 0x00020101u);
  EXPECT_EQ(e.SqHead, 2);
  EXPECT_EQ(ctrl_->OutstandingAsyncEvents(), 1u);

  ASSERT_TRUE(ctrl_->PostAsyncEvent(sim::nvme::aer::kTypeNotice, 0x00, 0x04));
  EXPECT_EQ(Reap(admin_).CommandId, 1);
  EXPECT_FALSE(ctrl_->PostAsyncEvent(sim::nvme::aer::kTypeError, 0x03, 0x01));
  e = Run(admin_, Cmd(NVME_ADMIN_ASYNC_EVENT_REQUEST));
  EXPECT_EQ(e.CommandId, 2);
  EXPECT_EQ(e.Dw0, 0x00010300u);
  EXPECT_EQ(ctrl_->OutstandingAsyncEvents(), 0u);
  EXPECT_TRUE(ctrl_->Violations().empty());
}

// Identifiers are unique among a queue's outstanding commands: one fetched
// with the identifier of a held request is not run, completes with Command
// ID Conflict, and leaves the held request as it was. Another queue may use
// the same identifier, and a completed command's identifier is free again.
TEST_F(NvmeModelTest, IdentifierOfAnOutstandingCommandIsAConflict) {
  Build();
  Enable();
  CreateIo();
  Ring(admin_, Cmd(NVME_ADMIN_ASYNC_EVENT_REQUEST));
  const uint16_t held = (uint16_t)(admin_.cid - 1);
  admin_.cid = held;
  const uint64_t identifies = ctrl_->AdminCommandsSeen(NVME_ADMIN_IDENTIFY);
  NVME_COMPLETION_ENTRY e = Run(admin_, Cmd(NVME_ADMIN_IDENTIFY, 0, (uintptr_t)Pages(1), 1));
  EXPECT_EQ(e.CommandId, held);
  EXPECT_EQ(Sct(e), 0);
  EXPECT_EQ(Sc(e), st::kCommandIdConflict);
  EXPECT_EQ(ctrl_->ViolationCount(NvmeViolationKind::CommandIdConflict), 1u);
  EXPECT_EQ(ctrl_->AdminCommandsSeen(NVME_ADMIN_IDENTIFY), identifies + 1);  // fetched, not run
  EXPECT_EQ(ctrl_->OutstandingAsyncEvents(), 1u);
  ctrl_->ClearViolations();

  io_.cid = held;
  EXPECT_EQ(Run(io_, Rw(NVME_IO_READ, 0, 1, Pages(1))).Status >> 1, 0);
  ASSERT_TRUE(ctrl_->PostAsyncEvent(sim::nvme::aer::kTypeNotice, 0, 0x04));
  EXPECT_EQ(Reap(admin_).CommandId, held);
  admin_.cid = held;
  EXPECT_EQ(Run(admin_, Cmd(NVME_ADMIN_IDENTIFY, 0, (uintptr_t)Pages(1), 1)).Status >> 1, 0);
  EXPECT_TRUE(ctrl_->Violations().empty());
}

TEST_F(NvmeModelTest, SmartLogCountsReadsAndWrites) {
  Build();
  Enable();
  CreateIo();
  uint8_t *data = Pages(1);
  Run(io_, Rw(NVME_IO_WRITE, 0, 1, data));
  Run(io_, Rw(NVME_IO_READ, 0, 1, data));
  Run(io_, Rw(NVME_IO_READ, 0, 1, data));
  uint8_t *log = Pages(1);
  // The upper half of CDW10 is a zero-based count of dwords: 127 asks for 128, which is 512 bytes.
  // The low byte is the log page, and the namespace id of all ones means the whole controller.
  ASSERT_EQ(Run(admin_, Cmd(NVME_ADMIN_GET_LOG_PAGE, 0xFFFFFFFF, (uintptr_t)log, (127u << 16) | 2)).Status >> 1, 0);
  // The count of host reads starts at byte 64 and that of host writes at byte 80. Both are 16
  // bytes wide, and the low eight are enough here.
  EXPECT_EQ(*(uint64_t *)&log[64], 2u);
  EXPECT_EQ(*(uint64_t *)&log[80], 1u);
  EXPECT_EQ(Sc(Run(admin_, Cmd(NVME_ADMIN_GET_LOG_PAGE, 0, (uintptr_t)log, (127u << 16) | 0x70))), st::kInvalidLogPage);
}

// ---- Data transfer -------------------------------------------------------------------------

TEST_F(NvmeModelTest, TwoPageTransferWithOffsetInTheFirstPage) {
  Build();
  Enable();
  CreateIo();
  uint8_t *buf = Pages(2);
  for (int i = 0; i < 1024; i++)
    buf[3072 + i] = (uint8_t)i;
  // The second half gets another pattern than the first, so swapped pages or one page used twice
  // would show. The transfer is four blocks of 512 bytes: 1024 bytes through PRP1 and 1024 through
  // PRP2.
  for (int i = 0; i < 1024; i++)
    buf[4096 + i] = (uint8_t)(0xA0 ^ i);
  // 2 blocks: 1024 bytes at the end of the first page, 1024 at the start of the second.
  ASSERT_EQ(Run(io_, Rw(NVME_IO_WRITE, 10, 4, buf + 3072, (uintptr_t)(buf + 4096))).Status >> 1, 0);
  const std::vector<uint8_t> stored = ctrl_->ReadData(1, 10, 4);
  EXPECT_EQ(0, std::memcmp(stored.data(), buf + 3072, 2048));
}

// A disk of known content that costs nothing to set up: an image read
// through and left as it is (copy-on-write), or blocks made on demand. The
// block written is kept; the others read as the backing has them.
TEST_F(NvmeModelTest, CopyOnWriteBackingKeepsWritesAsideAndReadsTheRestThrough) {
  auto content = [](uint64_t lba, uint8_t *block) {
    for (int i = 0; i < 512; i++)
      block[i] = (uint8_t)(lba * 37 + i);
  };
  std::vector<uint8_t> original(4 * 512);
  for (uint64_t lba = 0; lba < 4; lba++)
    content(lba, &original[lba * 512]);
  std::string path = ::testing::TempDir() + "nvme-model-cow-XXXXXX";
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, original.data(), original.size()), (ssize_t)original.size());
  close(fd);

  sim::NvmeNamespaceConfig image;
  image.capacityBlocks = 0;  // from the file's size
  image.imagePath = path;
  image.imageCopyOnWrite = true;
  sim::NvmeNamespaceConfig generated;
  generated.capacityBlocks = 4;
  generated.blockContent = content;
  for (const auto &[name, ns] : {std::pair{"image", image}, std::pair{"generated", generated}}) {
    SCOPED_TRACE(name);
    Build({}, {ns});
    Enable();
    CreateIo();
    EXPECT_EQ(ctrl_->Namespace(1)->capacityBlocks, 4u);
    uint8_t *buf = Pages(1, 0xC3);
    ASSERT_EQ(Run(io_, Rw(NVME_IO_WRITE, 1, 1, buf)).Status >> 1, 0);
    std::memset(buf, 0, 4096);
    ASSERT_EQ(Run(io_, Rw(NVME_IO_READ, 0, 4, buf)).Status >> 1, 0);
    std::vector<uint8_t> expected = original;
    std::memset(&expected[512], 0xC3, 512);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 2048), expected);
  }
  std::vector<uint8_t> after(original.size() + 1);
  FILE *file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  after.resize(std::fread(after.data(), 1, after.size(), file));
  std::fclose(file);
  std::remove(path.c_str());
  EXPECT_EQ(after, original) << "the image was changed";
}

TEST_F(NvmeModelTest, PrpListChainsIntoASecondListPage) {
  sim::NvmeControllerConfig cfg;
  // Zero means no transfer limit. The 40 blocks used below make 20 KiB, or five pages: one through
  // PRP1 and four through the list.
  cfg.mdts = 0;
  Build(cfg);
  Enable();
  CreateIo();
  // Five data pages, on purpose not adjacent. The list starts two slots
  // before the end of its page: slot 0 names page 2, the last slot chains.
  std::vector<uint8_t *> data;
  for (int p = 0; p < 5; p++) {
    data.push_back(Pages(1));
    Pages(1);
    std::memset(data.back(), 0x10 + p, 4096);
  }
  uint8_t *list1 = Pages(1), *list2 = Pages(1);
  // Only two 8-byte slots remain in this page, but four pages have to be listed. The last slot of
  // a list page is a pointer to the next list when more entries follow, so slot 1 leads to list2
  // with the remaining three.
  uint64_t *tail = (uint64_t *)(list1 + 4096 - 16);
  tail[0] = (uintptr_t)data[1];
  tail[1] = (uintptr_t)list2;
  ((uint64_t *)list2)[0] = (uintptr_t)data[2];
  ((uint64_t *)list2)[1] = (uintptr_t)data[3];
  ((uint64_t *)list2)[2] = (uintptr_t)data[4];
  ASSERT_EQ(Run(io_, Rw(NVME_IO_WRITE, 0, 40, data[0], (uintptr_t)tail)).Status >> 1, 0);
  const std::vector<uint8_t> stored = ctrl_->ReadData(1, 0, 40);
  for (int p = 0; p < 5; p++)
    EXPECT_EQ(stored[p * 4096 + 7], 0x10 + p) << "page " << p;
  // And back, through the same list.
  for (auto *d : data)
    std::memset(d, 0, 4096);
  ASSERT_EQ(Run(io_, Rw(NVME_IO_READ, 0, 40, data[0], (uintptr_t)tail)).Status >> 1, 0);
  for (int p = 0; p < 5; p++)
    EXPECT_EQ(data[p][4095], 0x10 + p) << "page " << p;
}

TEST_F(NvmeModelTest, PrpOffsetErrors) {
  Build();
  Enable();
  CreateIo();
  uint8_t *buf = Pages(4);
  uint8_t *list = Pages(1);
  ((uint64_t *)list)[0] = (uintptr_t)buf + 4096 + 8;  // list entry with an offset
  ((uint64_t *)list)[1] = (uintptr_t)buf + 8192;
  // What PRP2 means depends on the length. Up to two pages, as with 16 blocks, it is the second
  // page itself and may have no offset; with 24 blocks, or three pages, it points to a list. PRP1
  // alone may start inside a page, on a dword boundary.
  struct Case {
    const char *what;
    NVME_COMMAND_REQUEST cmd;
  } cases[] = {
      {"PRP1 not dword aligned", Rw(NVME_IO_READ, 0, 1, buf + 2)},
      {"PRP2 page with an offset", Rw(NVME_IO_READ, 0, 16, buf, (uintptr_t)buf + 4096 + 512)},
      {"list pointer not qword aligned", Rw(NVME_IO_READ, 0, 24, buf, (uintptr_t)list + 4)},
      {"list entry with an offset", Rw(NVME_IO_READ, 0, 24, buf, (uintptr_t)list)},
  };
  for (auto &c : cases) {
    // Violations add up over commands, so they are cleared to make the count below belong to this
    // row.
    ctrl_->ClearViolations();
    const NVME_COMPLETION_ENTRY e = Run(io_, c.cmd);
    EXPECT_EQ(Sct(e), 0) << c.what;
    EXPECT_EQ(Sc(e), st::kPrpOffsetInvalid) << c.what;
    EXPECT_EQ(ctrl_->ViolationCount(NvmeViolationKind::PrpOffsetInvalid), 1u) << c.what;
  }
}

TEST_F(NvmeModelTest, MdtsLimitsDataAndInterleavedMetadata) {
  sim::NvmeControllerConfig cfg;
  cfg.mdts = 1;  // 8 KiB
  sim::NvmeNamespaceConfig plain, ext, sep;
  plain.nsid = 1;
  ext.nsid = 2, ext.metadataSize = 8, ext.extendedLba = true;
  sep.nsid = 3, sep.metadataSize = 8;
  Build(cfg, {plain, ext, sep});
  Enable();
  CreateIo();
  uint8_t *buf = Pages(4);
  uint8_t *list = Pages(1);
  for (int k = 0; k < 3; k++)
    ((uint64_t *)list)[k] = (uintptr_t)buf + 4096 * (k + 1);
  uint8_t *meta = Pages(1);
  // The limit is 8192 bytes. Plain blocks: 16 make 8192 and pass, 17 make 8704 and fail. With 8
  // interleaved bytes a block counts 520, so 15 make 7800 and 16 make 8320, which fails. Separate
  // metadata is not counted, so 16 blocks pass again.
  struct Case {
    uint32_t nsid, blocks;
    bool rejected;
  } cases[] = {{1, 16, false}, {1, 17, true}, {2, 15, false}, {2, 16, true}, {3, 16, false}};
  for (auto &c : cases) {
    ctrl_->ClearViolations();
    // The accepted rows need two pages, so PRP2 is then taken as the second data page and the
    // bytes of the list page are written as data. That does no harm, as only the status is
    // compared.
    NVME_COMMAND_REQUEST cmd = Rw(NVME_IO_WRITE, 0, c.blocks, buf, (uintptr_t)list, 0, (uintptr_t)meta);
    cmd.Nsid = c.nsid;
    const NVME_COMPLETION_ENTRY e = Run(io_, cmd);
    EXPECT_EQ(Sc(e), c.rejected ? st::kInvalidField : 0) << "ns " << c.nsid << " blocks " << c.blocks;
    EXPECT_EQ(ctrl_->ViolationCount(NvmeViolationKind::TransferBeyondMdts), c.rejected ? 1u : 0u);
  }
}

TEST_F(NvmeModelTest, LbaRangeChecks) {
  sim::NvmeNamespaceConfig ns;
  ns.capacityBlocks = 100;
  Build({}, {ns});
  Enable();
  CreateIo();
  uint8_t *buf = Pages(2);
  // The last valid block is 99, so 98 + 2 just fits. The two large starts catch arithmetic slips:
  // ~0 + 2 wraps round to 1, and 1 << 32 becomes block 0 if cut to 32 bits.
  struct Case {
    uint64_t slba;
    uint32_t blocks;
    bool inRange;
  } cases[] = {{99, 1, true},   {98, 2, true},     {99, 2, false},
               {100, 1, false}, {~0ull, 2, false}, {1ull << 32, 1, false}};
  for (auto &c : cases) {
    const NVME_COMPLETION_ENTRY e = Run(io_, Rw(NVME_IO_READ, c.slba, c.blocks, buf, (uintptr_t)buf + 4096));
    EXPECT_EQ(Sc(e), c.inRange ? 0 : st::kLbaOutOfRange) << c.slba << "+" << c.blocks;
  }
  NVME_COMMAND_REQUEST other = Rw(NVME_IO_READ, 0, 1, buf);
  other.Nsid = 2;
  EXPECT_EQ(Sc(Run(io_, other)), st::kInvalidNamespace);
}

// ---- Metadata and protection information ----------------------------------------------------

TEST_F(NvmeModelTest, ExtendedMetadataTravelsInlineAfterEachBlock) {
  sim::NvmeNamespaceConfig ns;
  ns.metadataSize = 8, ns.extendedLba = true;
  Build({}, {ns});
  Enable();
  CreateIo();
  uint8_t *buf = Pages(1);
  // With inline metadata the host's stride is 520 bytes, not 512, so the second block starts at
  // byte 520 and its metadata at 1032. Different fill values for the blocks and their metadata
  // expose a wrong stride.
  for (int b = 0; b < 2; b++) {
    std::memset(buf + b * 520, 0x40 + b, 512);
    std::memset(buf + b * 520 + 512, 0x70 + b, 8);
  }
  ASSERT_EQ(Run(io_, Rw(NVME_IO_WRITE, 5, 2, buf)).Status >> 1, 0);
  EXPECT_EQ(ctrl_->ReadData(1, 5, 2), [] {
    std::vector<uint8_t> v(1024, 0x40);
    std::fill(v.begin() + 512, v.end(), 0x41);
    return v;
  }());
  EXPECT_EQ(ctrl_->ReadMetadata(1, 5, 2), (std::vector<uint8_t>{0x70, 0x70, 0x70, 0x70, 0x70, 0x70, 0x70, 0x70, 0x71,
                                                                0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71}));
  std::memset(buf, 0, 4096);
  ASSERT_EQ(Run(io_, Rw(NVME_IO_READ, 5, 2, buf)).Status >> 1, 0);
  EXPECT_EQ(buf[520 + 512], 0x71);
  EXPECT_EQ(buf[1040], 0);  // nothing past the two interleaved blocks
}

TEST_F(NvmeModelTest, SeparateMetadataTravelsThroughTheMetadataPointer) {
  sim::NvmeNamespaceConfig ns;
  ns.metadataSize = 8;
  Build({}, {ns});
  Enable();
  CreateIo();
  uint8_t *buf = Pages(1), *meta = Pages(1);
  std::memset(buf, 0x5A, 1024);
  std::memset(meta, 0x33, 16);
  ASSERT_EQ(Run(io_, Rw(NVME_IO_WRITE, 7, 2, buf, 0, 0, (uintptr_t)meta)).Status >> 1, 0);
  EXPECT_EQ(ctrl_->ReadData(1, 7, 2), std::vector<uint8_t>(1024, 0x5A));
  EXPECT_EQ(ctrl_->ReadMetadata(1, 7, 2), std::vector<uint8_t>(16, 0x33));
  // Clears more than the 16 bytes two blocks need, so the byte just after them shows whether the
  // read wrote too far.
  std::memset(meta, 0, 64);
  ASSERT_EQ(Run(io_, Rw(NVME_IO_READ, 7, 2, buf, 0, 0, (uintptr_t)meta)).Status >> 1, 0);
  EXPECT_EQ(meta[15], 0x33);
  EXPECT_EQ(meta[16], 0);
}

// With PRACT and MS 8 no metadata crosses the interface, in either format:
// the host moves 512 bytes per block and the controller keeps the PI.
TEST_F(NvmeModelTest, PractWithEightByteProtectionInformationMovesDataOnly) {
  for (const bool extended : {true, false}) {
    SCOPED_TRACE(extended ? "extended" : "separate");
    sim::NvmeNamespaceConfig ns;
    ns.metadataSize = 8, ns.extendedLba = extended, ns.piType = 1;
    Build({}, {ns});
    Enable();
    CreateIo();
    // The 0xEE bytes behind the data act as a marker: if the controller took or returned inline
    // metadata, they would turn up in the stored data or be overwritten in the buffer.
    uint8_t *buf = Pages(1, 0xEE);
    std::memset(buf, 0x11, 1024);
    // MPTR 0: the controller must not look at it.
    NVME_COMMAND_REQUEST write = Rw(NVME_IO_WRITE, 3, 2, buf, 0, NVME_RW_CDW12_PRACT);
    write.Cdw14 = 3;
    ASSERT_EQ(Run(io_, write).Status >> 1, 0);
    const std::vector<uint8_t> stored = ctrl_->ReadData(1, 3, 2);
    EXPECT_EQ(stored, std::vector<uint8_t>(1024, 0x11));  // the 0xEE bytes after the data were not taken
    const std::vector<uint8_t> pi = ctrl_->ReadMetadata(1, 3, 2);
    // Each 8-byte tuple holds the guard in bytes 0 and 1, the application tag in 2 and 3 and the
    // reference tag in 4 to 7. The low two bytes are enough for tags as small as 3 and 4.
    EXPECT_EQ((pi[6] << 8) | pi[7], 3);  // reference tag from the initial one, big-endian
    EXPECT_EQ((pi[14] << 8) | pi[15], 4);
    EXPECT_NE((pi[0] << 8) | pi[1], 0);  // guard generated
    std::memset(buf, 0xEE, 4096);
    // 7 << 26 turns on the guard, application and reference checks together. CDW14 must be 3
    // again, as a checked type 1 read has to start at the low bits of its LBA.
    NVME_COMMAND_REQUEST read = Rw(NVME_IO_READ, 3, 2, buf, 0, NVME_RW_CDW12_PRACT | (7u << 26));
    read.Cdw14 = 3;
    ASSERT_EQ(Run(io_, read).Status >> 1, 0);
    EXPECT_EQ(buf[1023], 0x11);
    EXPECT_EQ(buf[1024], 0xEE);  // PI stripped
    EXPECT_TRUE(ctrl_->Violations().empty());
    TearDown();
    // The vector still holds the freed pointers, and the framework runs TearDown once more after
    // the test body, which would free them twice.
    pages_.clear();
  }
}

TEST_F(NvmeModelTest, PractWithLargerMetadataStillTransfersIt) {
  sim::NvmeNamespaceConfig ns;
  ns.metadataSize = 16, ns.extendedLba = true, ns.piType = 1;
  Build({}, {ns});
  Enable();
  CreateIo();
  uint8_t *buf = Pages(1);
  // One block with its inline metadata: 512 + 16 bytes.
  std::memset(buf, 0x22, 528);
  NVME_COMMAND_REQUEST write = Rw(NVME_IO_WRITE, 9, 1, buf, 0, NVME_RW_CDW12_PRACT);
  write.Cdw14 = 9;
  ASSERT_EQ(Run(io_, write).Status >> 1, 0);
  const std::vector<uint8_t> meta = ctrl_->ReadMetadata(1, 9, 1);
  EXPECT_EQ(meta[0], 0x22);                  // host's own metadata bytes kept
  EXPECT_EQ((meta[14] << 8) | meta[15], 9);  // PI inserted in the last eight
}

TEST_F(NvmeModelTest, GuardCheckCatchesCorruptedData) {
  sim::NvmeNamespaceConfig ns;
  ns.metadataSize = 8, ns.piType = 1;
  Build({}, {ns});
  Enable();
  CreateIo();
  uint8_t *buf = Pages(1), *meta = Pages(1);
  ASSERT_EQ(Run(io_, Rw(NVME_IO_WRITE, 0, 1, buf, 0, NVME_RW_CDW12_PRACT)).Status >> 1, 0);
  std::vector<uint8_t> data = ctrl_->ReadData(1, 0, 1);
  data[100] ^= 1;
  // Replaces the data behind the controller's back and leaves the stored protection information
  // alone, so the guard no longer matches the block.
  ctrl_->WriteData(1, 0, data);
  // 4 << 26 is bit 28, the guard check alone. PRACT is not set, so the metadata is returned
  // through its pointer.
  const NVME_COMPLETION_ENTRY e = Run(io_, Rw(NVME_IO_READ, 0, 1, buf, 0, 4u << 26, (uintptr_t)meta));
  EXPECT_EQ(Sct(e), 2);
  EXPECT_EQ(Sc(e), st::kGuardCheckError);
}

// The reference tag the controller generates comes from the command's
// initial tag, never from the LBA: counting up one a block for types 1 and
// 2, the same for every block for type 3. The application tag is LBAT.
struct GeneratedTagCase {
  const char *name;
  uint8_t type;
  uint32_t initialTag;
  uint32_t step;  // added per block
};
class GeneratedTags : public NvmeModelTest, public ::testing::WithParamInterface<GeneratedTagCase> {};

TEST_P(GeneratedTags, FollowTheInitialReferenceTag) {
  const GeneratedTagCase &c = GetParam();
  sim::NvmeNamespaceConfig ns;
  ns.metadataSize = 8, ns.piType = c.type;
  Build({}, {ns});
  Enable();
  CreateIo();
  uint8_t *buf = Pages(1, 0x3C);
  // The write starts at LBA 100, which matches none of the initial tags in the table, so a tag
  // derived from the LBA would fail.
  NVME_COMMAND_REQUEST write = Rw(NVME_IO_WRITE, 100, 3, buf, 0, NVME_RW_CDW12_PRACT);
  write.Cdw14 = c.initialTag;
  write.Cdw15 = 0xFFFF0ABC;  // LBAT 0x0ABC under a full mask
  ASSERT_EQ(Run(io_, write).Status >> 1, 0);
  const std::vector<uint8_t> pi = ctrl_->ReadMetadata(1, 100, 3);
  for (uint32_t i = 0; i < 3; i++) {
    const uint8_t *p = &pi[8 * i];
    // The sum is unsigned 32-bit and wraps like the tag itself: from 0xFFFFFFFF the three blocks
    // carry 0xFFFFFFFF, 0 and 1.
    EXPECT_EQ((uint32_t)((p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7]), c.initialTag + c.step * i) << i;
    EXPECT_EQ((p[2] << 8) | p[3], 0x0ABC) << i;
  }
}
INSTANTIATE_TEST_SUITE_P(Types, GeneratedTags,
                         ::testing::Values(GeneratedTagCase{"Type1", 1, 0x5000, 1},
                                           GeneratedTagCase{"Type1Wraps", 1, 0xFFFFFFFF, 1},
                                           GeneratedTagCase{"Type2", 2, 0x77, 1},
                                           GeneratedTagCase{"Type3", 3, 0x77, 0}),
                         [](const ::testing::TestParamInfo<GeneratedTagCase> &p) { return std::string(p.param.name); });

// How reads with PRCHK judge the stored information: a type 1 command that
// asks for the reference check must start at its SLBA's low 32 bits; a
// wrong tag, application tag or escape value each has its own answer.
TEST_F(NvmeModelTest, ProtectionChecksOnRead) {
  constexpr uint32_t kRef = 1u << 26, kApp = 1u << 27, kGuard = 1u << 28;
  // Each row writes two blocks with generated tags, then reads them with its own checks. A type 1
  // read starting at the wrong tag fails as a bad command, type 1, while a mismatch with what is
  // stored fails as type 2. CDW15 holds the expected application tag below its mask: stored 0x0A0B
  // under 0x00FF compares as 0x0B.
  struct Case {
    const char *what;
    uint8_t type;
    uint32_t writeTag;  // initial reference tag of the write of LBA 0x1_0000_0040
    uint16_t storedApp;
    uint32_t readTag;
    uint32_t prchk;
    uint32_t cdw15;
    uint8_t sct, sc;
  } cases[] = {
      {"type 1 tags of the LBA", 1, 0x40, 0, 0x40, kRef | kGuard, 0, 0, 0},
      {"type 1 initial tag not the LBA", 1, 0x40, 0, 0x41, kRef, 0, 1, st::kInvalidProtectionInformation},
      {"type 1 stored tags wrong", 1, 0x0, 0, 0x40, kRef, 0, 2, st::kReferenceTagCheckError},
      {"type 1 wrong initial tag without the check", 1, 0x40, 0, 0x7, kGuard, 0, 0, 0},
      {"type 2 any initial tag", 2, 0x1234, 0, 0x1234, kRef, 0, 0, 0},
      {"type 2 other initial tag", 2, 0x1234, 0, 0x1235, kRef, 0, 2, st::kReferenceTagCheckError},
      {"type 3 reference not checked", 3, 0x1234, 0, 0x9999, kRef | kGuard, 0, 0, 0},
      {"application tag under mask", 1, 0x40, 0x0A0B, 0x40, kApp, 0x00FF000B, 0, 0},
      {"application tag differs", 1, 0x40, 0x0A0B, 0x40, kApp, 0x00FF000C, 2, st::kApplicationTagCheckError},
      {"type 1 escape turns checks off", 1, 0x0, 0xFFFF, 0x40, kRef | kApp | kGuard, 0xFFFF0000, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::NvmeNamespaceConfig ns;
    // Large enough for an LBA above 32 bits, so the tests show that just its low half, 0x40,
    // counts as the reference tag.
    ns.metadataSize = 8, ns.piType = c.type, ns.capacityBlocks = (1ull << 32) + 0x100;
    Build({}, {ns});
    Enable();
    CreateIo();
    const uint64_t lba = (1ull << 32) + 0x40;
    uint8_t *buf = Pages(1, 0x5D);
    NVME_COMMAND_REQUEST write = Rw(NVME_IO_WRITE, lba, 2, buf, 0, NVME_RW_CDW12_PRACT);
    write.Cdw14 = c.writeTag;
    write.Cdw15 = c.storedApp;
    ASSERT_EQ(Run(io_, write).Status >> 1, 0);
    // PRACT strips the 8 bytes on a read but the requested checks still run, so no metadata buffer
    // is needed.
    NVME_COMMAND_REQUEST read = Rw(NVME_IO_READ, lba, 2, buf, 0, NVME_RW_CDW12_PRACT | c.prchk);
    read.Cdw14 = c.readTag;
    read.Cdw15 = c.cdw15;
    const NVME_COMPLETION_ENTRY e = Run(io_, read);
    EXPECT_EQ(Sct(e), c.sct);
    EXPECT_EQ(Sc(e), c.sc);
    TearDown();
    pages_.clear();
  }
}

// ---- SMRAM and fault injection ------------------------------------------------------------------

TEST_F(NvmeModelTest, RefusesDmaIntoSmram) {
  Build();
  Enable();
  CreateIo();
  uint8_t *smram = Pages(1, 0xC5);
  // Set after the queues are created, and true for any overlap of the two half-open ranges; a
  // transfer that ends exactly where the page starts doesn't count.
  ctrl_->SetSmramPredicate(
      [smram](uint64_t a, uint64_t n) { return a < (uintptr_t)smram + 4096 && a + n > (uintptr_t)smram; });
  const NVME_COMPLETION_ENTRY e = Run(io_, Rw(NVME_IO_READ, 0, 1, smram));
  EXPECT_EQ(Sc(e), st::kDataTransferError);
  EXPECT_EQ(ctrl_->ViolationCount(NvmeViolationKind::DmaIntoSmram), 1u);
  for (int i = 0; i < 4096; i++)
    ASSERT_EQ(smram[i], 0xC5);
  // The other direction: a write command makes the controller read host memory, and that is
  // counted under a separate kind.
  Run(io_, Rw(NVME_IO_WRITE, 0, 1, smram));
  EXPECT_EQ(ctrl_->ViolationCount(NvmeViolationKind::DmaFromSmram), 1u);
}

TEST_F(NvmeModelTest, FaultsBendTheCompletion) {
  struct Case {
    const char *what;
    NvmeFaultKind kind;
    uint16_t value;
    bool posted;  // a new entry with the current phase appears
    bool cfs;
  } cases[] = {
      {"drop", NvmeFaultKind::DropCompletion, 0, false, false},
      {"stale phase", NvmeFaultKind::StalePhase, 0, false, false},
      {"wrong cid", NvmeFaultKind::WrongCommandId, 0, true, false},
      {"wrong sq", NvmeFaultKind::WrongSqId, 0, true, false},
      {"high bits", NvmeFaultKind::StatusHighBits, 0xF, true, false},
      {"fatal before", NvmeFaultKind::FatalBeforePosting, 0, false, true},
      {"fatal after", NvmeFaultKind::FatalAfterPosting, 0, true, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Build();
    Enable();
    CreateIo();
    NvmeFault f;
    f.kind = c.kind, f.queueId = 1, f.value = c.value;
    ctrl_->InjectFault(f);
    // Ring and not Run, because Reap would report a failure for the rows in which no completion is
    // posted.
    NVME_COMPLETION_ENTRY *slot = Ring(io_, Cmd(NVME_IO_FLUSH, 1));
    EXPECT_EQ(Arrived(io_, slot), c.posted);
    EXPECT_EQ((Csts() & NVME_CSTS_CFS) != 0, c.cfs);
    if (c.kind == NvmeFaultKind::WrongCommandId) {
      // This is the first command on the new I/O queue, so its true id is 0 and any other value
      // comes from the fault.
      EXPECT_NE(slot->CommandId, 0);
    }
    if (c.kind == NvmeFaultKind::WrongSqId) {
      EXPECT_EQ(slot->SqId, 2);
    }
    if (c.kind == NvmeFaultKind::StatusHighBits) {
      // The value 0xF goes into the top four bits and the rest is a plain success with phase 1,
      // which makes 0xF001.
      EXPECT_EQ(slot->Status, 0xF001);
    }
    TearDown();
    pages_.clear();
  }
}

TEST_F(NvmeModelTest, FaultHitsTheNthMatchingCommandOnly) {
  Build();
  Enable();
  CreateIo();
  NvmeFault f;
  // The write does not match the opcode and so doesn't use up the skip. The first read does, the
  // second is hit, and the third succeeds because the fault is spent.
  f.kind = NvmeFaultKind::ReturnStatus, f.queueId = 1, f.opcode = NVME_IO_READ, f.skip = 1;
  f.sct = 2, f.sc = 0x81;
  ctrl_->InjectFault(f);
  uint8_t *buf = Pages(1);
  EXPECT_EQ(Run(io_, Rw(NVME_IO_WRITE, 0, 1, buf)).Status >> 1, 0);
  EXPECT_EQ(Run(io_, Rw(NVME_IO_READ, 0, 1, buf)).Status >> 1, 0);
  const NVME_COMPLETION_ENTRY e = Run(io_, Rw(NVME_IO_READ, 0, 1, buf));
  EXPECT_EQ(Sct(e), 2);
  EXPECT_EQ(Sc(e), 0x81);
  EXPECT_EQ(Run(io_, Rw(NVME_IO_READ, 0, 1, buf)).Status >> 1, 0);
}

TEST_F(NvmeModelTest, DelayedCompletionArrivesLater) {
  Build();
  Enable();
  NvmeFault f;
  f.kind = NvmeFaultKind::DelayCompletion, f.delayTicks = 2 * sim::VirtualClock::kTicksPerSecond;
  ctrl_->InjectFault(f);
  NVME_COMPLETION_ENTRY *slot = Ring(admin_, Cmd(NVME_ADMIN_GET_FEATURES, 0, 0, 0x07));
  clock_.Advance(sim::VirtualClock::kTicksPerSecond);
  EXPECT_FALSE(Arrived(admin_, slot));
  clock_.Advance(sim::VirtualClock::kTicksPerSecond);
  EXPECT_TRUE(Arrived(admin_, slot));
}

TEST_F(NvmeModelTest, CommandLogRecordsWhenEachCompletionWasPosted) {
  const struct {
    uint64_t latency;
    uint64_t delay;  // a DelayCompletion fault on top, 0 for none
  } cases[] = {{0, 0}, {50, 0}, {0, 700}, {50, 700}};
  // The fault is injected after Enable, which sends no command, so it lands on the one Get
  // Features below. Latency and fault delay add up: 50 and 700 must give 750 ticks between fetch
  // and posting.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "latency " << c.latency << ", delay " << c.delay);
    sim::NvmeControllerConfig cfg;
    cfg.completionLatencyTicks = c.latency;
    Build(cfg);
    Enable();
    if (c.delay != 0) {
      NvmeFault f;
      f.kind = NvmeFaultKind::DelayCompletion, f.delayTicks = c.delay;
      ctrl_->InjectFault(f);
    }
    NVME_COMPLETION_ENTRY *e = Ring(admin_, Cmd(NVME_ADMIN_GET_FEATURES, 0, 0, 0x07));
    clock_.Advance(c.latency + c.delay);
    ASSERT_TRUE(Arrived(admin_, e));
    const sim::NvmeCommandLogEntry *log = ctrl_->LastCommand();
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->posted);
    EXPECT_EQ(log->postTick - log->fetchTick, c.latency + c.delay);
  }
}

TEST_F(NvmeModelTest, CountsCommandsPerQueueAndOpcode) {
  Build();
  Enable();
  CreateIo();
  uint8_t *buf = Pages(1);
  Run(io_, Rw(NVME_IO_WRITE, 0, 1, buf));
  Run(io_, Rw(NVME_IO_READ, 0, 1, buf));
  Run(io_, Rw(NVME_IO_READ, 0, 1, buf));
  // CreateIo accounts for two admin commands, one per queue, and the three transfers make five.
  EXPECT_EQ(ctrl_->CommandsSeen(), 5u);
  EXPECT_EQ(ctrl_->CommandsSeenOnQueue(0), 2u);
  EXPECT_EQ(ctrl_->CommandsSeenOnQueue(1), 3u);
  EXPECT_EQ(ctrl_->IoCommandsSeen(NVME_IO_READ), 2u);
  EXPECT_EQ(ctrl_->AdminCommandsSeen(NVME_ADMIN_CREATE_IO_SQ), 1u);
  ASSERT_NE(ctrl_->LastCommand(), nullptr);
  EXPECT_EQ(ctrl_->LastCommand()->entry.Opcode, NVME_IO_READ);
  EXPECT_TRUE(ctrl_->LastCommand()->posted);
}

}  // namespace
