// The controller's owner. From ready to boot on NvmeSmm serves other SMM
// drivers and legacy INT13 callers, also once an operating system runs; an
// operating system's NVMe driver resets the controller onto queues of its
// own when it starts. From then on the controller is not NvmeSmm's: every
// request is refused before anything is written or rung, until
// AdminQueueSetup brings the controller up on NvmeSmm's queues again (what
// an SMM driver does at resume from S3, before the operating system's
// driver runs again).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Nvme/Registers.h"
#include "engine/AdminQueue.h"
#include "engine/CommandEngine.h"
#include "sim/LegacyCaller.h"
#include "support/HandedOffFixture.h"

namespace {

constexpr uint8_t kDevice = 0x80;

struct TakeOverCase {
  const char *name;
  bool disableOnly;    // the driver disabled the controller and went no further
  bool sameQueueSize;  // its admin queues have the sizes the record names
};

class ControllerOwner : public testsupport::HandedOffTest, public ::testing::WithParamInterface<TakeOverCase> {
 protected:
  void Configure(sim::PlatformConfig &config) override { config.legacyBiosPresent = true; }

  void SetUp() override {
    HandedOffTest::SetUp();
    if (HasFatalFailure())
      return;
    Platform().SignalEndOfDxe();
    Platform().SignalReadyToBoot();
    Platform().SignalLegacyBoot();
    caller_ = std::make_unique<sim::LegacyCaller>(Platform());
  }
  void TearDown() override {
    caller_.reset();
    HandedOffTest::TearDown();
  }

  void WaitReady(bool ready) {
    for (int i = 0; i < 1000 && Model().Ready() != ready; i++)
      Platform().Clock().Advance(sim::VirtualClock::MicrosecondsToTicks(1000));
    ASSERT_EQ(ready, Model().Ready());
  }

  // What an operating system's NVMe driver does first: disable the
  // controller, then enable it on admin queues of its own.
  void OsTakesTheController(const TakeOverCase &c) {
    Model().Write32(NVME_REG_CC, NVME_CC_BRINGUP_CONFIG);
    WaitReady(false);
    if (c.disableOnly)
      return;
    const uint32_t entries = c.sameQueueSize ? Controller()->AdminSubmissionQueueSize + 1u : 16;
    const uint64_t sq = (uint64_t)(uintptr_t)DxeBuffer(4096), cq = (uint64_t)(uintptr_t)DxeBuffer(4096);
    Model().Write32(NVME_REG_AQA, NvmeAqa(entries - 1, entries - 1));
    Model().Write32(NVME_REG_ASQ_LO, (uint32_t)sq);
    Model().Write32(NVME_REG_ASQ_HI, (uint32_t)(sq >> 32));
    Model().Write32(NVME_REG_ACQ_LO, (uint32_t)cq);
    Model().Write32(NVME_REG_ACQ_HI, (uint32_t)(cq >> 32));
    Model().Write32(NVME_REG_CC, NVME_CC_BRINGUP_CONFIG | NVME_CC_EN);
    WaitReady(true);
  }

  EFI_STATUS Identify(uint8_t *page) {
    NVME_COMMAND_REQUEST request{};
    request.Opcode = NVME_ADMIN_IDENTIFY;
    request.Prp1 = (uint64_t)(uintptr_t)page;
    request.Cdw10 = 1;  // the controller data structure
    request.AdminCommand = 1;
    request.TimeoutMs = 1000;
    NVME_COMPLETION_ENTRY completion{};
    return RunNvmeCommand(Controller(), &request, &completion);
  }
  EFI_STATUS ReadBlock(uint8_t *page) {
    NVME_COMMAND_REQUEST request{};
    request.Opcode = NVME_IO_READ;
    request.Nsid = 1;
    request.Prp1 = (uint64_t)(uintptr_t)page;
    request.QueueId = 1;
    request.TimeoutMs = 1000;
    NVME_COMPLETION_ENTRY completion{};
    return RunNvmeCommand(Controller(), &request, &completion);
  }
  std::vector<uint8_t> Queue(const uint8_t *base, uint32_t zeroBasedSize) const {
    return {base, base + 64 * (zeroBasedSize + 1ull)};
  }

  std::unique_ptr<sim::LegacyCaller> caller_;
};

TEST_P(ControllerOwner, RequestsAreRefusedUntilABringUpTakesTheControllerBack) {
  NVME_CONTROLLER_RECORD *c = Controller();
  // As a bring-up after the hand-off would leave it: the quick path of the
  // next one is tempted.
  c->AdminQueuesReady = 1;
  const std::vector<uint8_t> disk = Model().ReadData(1, 0, 8);
  OsTakesTheController(GetParam());
  const auto osAdminTail = Model().SubmissionQueue(0).tail;

  const NVME_QUEUE_STATE before = QueueState();
  const auto adminQueue = Queue(c->AdminSubmissionAligned, c->AdminSubmissionQueueSize);
  const auto ioQueue = Queue(c->Queue1SubmissionAligned, c->Queue1SubmissionQueueSize);
  const uint64_t seen = Model().CommandsSeen();
  uint8_t *page = DxeBuffer(4096);
  EXPECT_EQ(EFI_ACCESS_DENIED, Identify(page));
  EXPECT_EQ(EFI_ACCESS_DENIED, ReadBlock(page));
  uint8_t *buffer = caller_->AllocateBuffer(4096);
  std::memset(buffer, 0x5C, 4096);
  EXPECT_EQ(INT13_STATUS_READ_FAILED, caller_->Read(kDevice, 0, 8, buffer).statusCode);
  EXPECT_EQ(INT13_STATUS_WRITE_FAILED, caller_->Write(kDevice, 0, 8, buffer).statusCode);
  EXPECT_EQ(INT13_STATUS_READ_FAILED, caller_->Read(kDevice, 0, 1, buffer + 1).statusCode);  // bounced

  // Nothing was written into our queues, rung, or run.
  EXPECT_EQ(0, std::memcmp(&before, &QueueState(), sizeof before));
  EXPECT_EQ(adminQueue, Queue(c->AdminSubmissionAligned, c->AdminSubmissionQueueSize));
  EXPECT_EQ(ioQueue, Queue(c->Queue1SubmissionAligned, c->Queue1SubmissionQueueSize));
  EXPECT_EQ(seen, Model().CommandsSeen());
  EXPECT_EQ(osAdminTail, Model().SubmissionQueue(0).tail);
  EXPECT_EQ(disk, Model().ReadData(1, 0, 8));
  EXPECT_EQ(0u, c->QueueRecoveryState);

  // The bring-up takes it back, whatever AQA says, and admin commands run.
  ASSERT_EQ(EFI_SUCCESS, c->AdminQueueSetup(c));
  ASSERT_EQ(EFI_SUCCESS, Identify(page));
  EXPECT_EQ(Model().IdentifyControllerData(), std::vector<uint8_t>(page, page + 4096));
}
INSTANTIATE_TEST_SUITE_P(TakenOver, ControllerOwner,
                         ::testing::Values(TakeOverCase{"ResetOntoQueuesOfItsOwn", false, true},
                                           TakeOverCase{"ResetOntoQueuesOfAnotherSize", false, false},
                                           TakeOverCase{"Disabled", true, false}),
                         [](const ::testing::TestParamInfo<TakeOverCase> &p) { return std::string(p.param.name); });

// A controller the DXE side put back on the pages of the hand-off (after it
// was disabled) is ours again: the records describe it.
TEST_F(ControllerOwner, ControllerBackOnTheHandedOffQueuesIsServed) {
  uint8_t *page = DxeBuffer(4096);
  uint8_t *buffer = caller_->AllocateBuffer(4096);
  ASSERT_EQ(EFI_SUCCESS, Identify(page));
  Model().Write32(NVME_REG_CC, NVME_CC_BRINGUP_CONFIG);
  WaitReady(false);
  EXPECT_EQ(EFI_ACCESS_DENIED, ReadBlock(page));
  ASSERT_EQ(EFI_SUCCESS, NvmePeerResume(&Peer()));
  EXPECT_TRUE(ControllerStillOurs(Controller()));
  ASSERT_EQ(EFI_SUCCESS, Identify(page));
  ASSERT_EQ(EFI_SUCCESS, ReadBlock(page));
  EXPECT_EQ(INT13_STATUS_SUCCESS, caller_->Read(kDevice, 0, 8, buffer).statusCode);
  EXPECT_EQ(Model().ReadData(1, 0, 8), std::vector<uint8_t>(buffer, buffer + 4096));
}

}  // namespace
