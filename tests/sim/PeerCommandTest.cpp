// The DXE peer on its own: bring-up failures, its command conventions over
// queue wraps; and the legacy caller's publication of its block.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "Nvme/Registers.h"
#include "dxe/DxeNvmePeer.h"
#include "sim/LegacyCaller.h"
#include "sim/NvmeController.h"
#include "sim/SimPeerEnvironment.h"
#include "support/PlatformFixture.h"

namespace {

// Pages a start takes before its first namespace (controller record, queue
// state, the four queues of three-entry sizes, Identify and scratch pages,
// the legacy buffer and the hand-off buffer).
constexpr uint64_t kPagesBeforeNamespaces = 11;

class PeerCommandTest : public testsupport::PlatformTest {
 protected:
  EFI_STATUS Start(sim::NvmeControllerConfig config = {}, uint16_t adminSize = 3) {
    Attach(config);
    return StartPeer(adminSize);
  }
  void Attach(sim::NvmeControllerConfig config, const std::vector<sim::NvmeNamespaceConfig> &namespaces = {{}}) {
    model_ = std::make_unique<sim::NvmeController>(Platform().Clock(), config);
    for (const auto &ns : namespaces)
      EXPECT_TRUE(model_->AddNamespace(ns)) << ns.nsid;
    bar_ = Platform().ReserveMmioRange(model_->RegisterSpaceSize());
    Platform().Mmio().Attach(bar_, model_->RegisterSpaceSize(), model_.get());
    env_ = std::make_unique<sim::SimPeerEnvironment>(Platform());
  }
  EFI_STATUS StartPeer(uint16_t adminSize = 3) {
    NVME_PEER_OPTIONS options;
    NvmePeerDefaultOptions(&options);
    options.AdminQueueSize = adminSize;
    options.IoQueueSize = 3;
    return NvmePeerStart(&peer_, env_->Env(), bar_, &options);
  }
  void TearDown() override {
    if (model_) {
      for (auto &v : model_->Violations())
        ADD_FAILURE() << sim::NvmeViolationName(v.kind) << ": " << v.detail;
      Platform().Mmio().Detach(model_.get());
    }
    env_.reset();
    model_.reset();
    PlatformTest::TearDown();
  }
  std::unique_ptr<sim::NvmeController> model_;
  std::unique_ptr<sim::SimPeerEnvironment> env_;
  NVME_DXE_PEER peer_{};
  uint64_t bar_ = 0;
};

TEST_F(PeerCommandTest, FindsNoControllerBehindAnEmptyBar) {
  env_ = std::make_unique<sim::SimPeerEnvironment>(Platform());
  EXPECT_EQ(EFI_NOT_FOUND, NvmePeerStart(&peer_, env_->Env(), Platform().ReserveMmioRange(0x4000), nullptr));
}

TEST_F(PeerCommandTest, GivesUpOnAControllerThatNeverBecomesReady) {
  sim::NvmeControllerConfig config;
  config.neverReady = true;
  config.timeOut = 2;
  EXPECT_EQ(EFI_TIMEOUT, Start(config));
}

// A start that fails at any step leaves nothing behind: the controller it
// programmed disabled (its queues lie in the pages going back), every page
// given back newest first, so NvmeDxe's arena (handing pages out in order)
// takes all of them back, and a peer that starts again on the same pages.
struct FailedStartCase {
  const char *name;
  bool neverReady;
  std::optional<uint8_t> refusedOpcode;  // this admin command completes with an error
  uint32_t refusedSkip;                  // after this many of its kind went through
  uint64_t pageLimit;                    // the environment's pages (0: enough)
  EFI_STATUS expected;
  bool programmed;  // the controller was enabled before the failure
};
class FailedStart : public PeerCommandTest, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStart, GivesBackEveryPageAndLeavesTheControllerDisabled) {
  const FailedStartCase &c = GetParam();
  sim::NvmeControllerConfig config;
  config.neverReady = c.neverReady;
  config.timeOut = 2;
  Attach(config);
  env_->UseArena(64);
  ASSERT_NE(nullptr, env_->Arena());
  if (c.refusedOpcode) {
    sim::NvmeFault refuse;
    refuse.kind = sim::NvmeFaultKind::ReturnStatus, refuse.queueId = 0, refuse.opcode = c.refusedOpcode;
    refuse.skip = c.refusedSkip, refuse.sct = 0, refuse.sc = 0x02;
    model_->InjectFault(refuse);
  }
  env_->SetPageLimit(c.pageLimit);
  ASSERT_EQ(c.expected, StartPeer());
  ASSERT_FALSE(env_->Allocations().empty());
  EXPECT_EQ(env_->PagesHeld(), 0u);
  EXPECT_EQ(env_->BadFrees(), 0);
  EXPECT_EQ(env_->Freed(), std::vector<uint64_t>(env_->Allocations().rbegin(), env_->Allocations().rend()));
  EXPECT_EQ(env_->Arena()->Next, env_->Arena()->Base);
  EXPECT_EQ(model_->Cc() & NVME_CC_EN, 0u);
  EXPECT_FALSE(model_->Ready());
  if (!c.programmed) {
    EXPECT_EQ(model_->Cc(), 0u) << "a controller the start never programmed is left alone";
  }
  EXPECT_EQ(EFI_NOT_STARTED, NvmePeerResume(&peer_));

  if (c.neverReady)
    return;
  model_->ClearFaults();
  env_->SetPageLimit(0);
  const size_t failedAllocations = env_->Allocations().size();
  ASSERT_EQ(EFI_SUCCESS, StartPeer());
  ASSERT_GT(env_->Allocations().size(), failedAllocations);
  EXPECT_EQ(env_->Allocations()[failedAllocations], env_->Arena()->Base);
  uint8_t *buf = (uint8_t *)Platform().AllocateDxe(4096, {.align = 4096});
  EXPECT_EQ(EFI_SUCCESS, NvmePeerReadWrite(&peer_, 0, NVME_IO_WRITE, 0, 1, (uintptr_t)buf));
}

INSTANTIATE_TEST_SUITE_P(
    Peer, FailedStart,
    ::testing::Values(
        FailedStartCase{"NeverReady", true, std::nullopt, 0, 0, EFI_TIMEOUT, true},
        FailedStartCase{"IdentifyControllerRefused", false, NVME_ADMIN_IDENTIFY, 0, 0, EFI_DEVICE_ERROR, true},
        FailedStartCase{"CreateQueueRefused", false, NVME_ADMIN_CREATE_IO_CQ, 0, 0, EFI_DEVICE_ERROR, true},
        FailedStartCase{"IdentifyNamespaceRefused", false, NVME_ADMIN_IDENTIFY, 2, 0, EFI_DEVICE_ERROR, true},
        FailedStartCase{"PagesRunOutAtTheQueues", false, std::nullopt, 0, 3, EFI_OUT_OF_RESOURCES, false}),
    [](const auto &param) { return std::string(param.param.name); });

// A namespace whose pages cannot be had loses only itself: the pages it got
// go back, the others (also one after it) are served and handed over, and
// the peer reports the one left out.
TEST_F(PeerCommandTest, ANamespaceWithoutPagesIsLeftOutAndTheOthersServed) {
  sim::NvmeNamespaceConfig plain, separate, last;
  separate.nsid = 2, separate.metadataSize = 8;  // needs the 2 MiB metadata buffer
  last.nsid = 3;
  Attach({}, {plain, separate, last});
  env_->SetPageLimit(kPagesBeforeNamespaces + 3 * 4 + 2);  // room for three namespaces, not for 512 pages more
  ASSERT_EQ(EFI_SUCCESS, StartPeer());
  ASSERT_EQ(peer_.NamespaceCount, 2u);
  EXPECT_EQ(peer_.Namespaces[0]->NamespaceId, 1u);
  EXPECT_EQ(peer_.Namespaces[1]->NamespaceId, 3u);
  EXPECT_EQ(env_->PagesHeld(), kPagesBeforeNamespaces + 2 * 4);
  ASSERT_EQ(env_->Reports().size(), 1u);
  EXPECT_EQ(env_->Reports()[0].event, (uint32_t)NvmePeerNamespaceWithoutPages);
  EXPECT_EQ(env_->Reports()[0].nsid, 2u);
  NvmePeerHandOff(&peer_);
  EXPECT_EQ(env_->Sent().size(), 3u);  // the controller and the two namespaces
  uint8_t *buf = (uint8_t *)Platform().AllocateDxe(4096, {.align = 4096});
  std::memset(buf, 0x3C, 512);
  ASSERT_EQ(EFI_SUCCESS, NvmePeerReadWrite(&peer_, 1, NVME_IO_WRITE, 9, 1, (uintptr_t)buf));
  EXPECT_EQ(model_->ReadData(3, 9, 1), std::vector<uint8_t>(512, 0x3C));
}

// Which namespaces a controller has: from its active namespace list since
// NVMe 1.1, by identifying NSIDs 1 to NN before (an older controller has no
// such list); past the most served, the first left out is reported.
struct DiscoveryCase {
  const char *name;
  uint32_t version;
  std::vector<uint32_t> nsids;
  size_t served;
  uint32_t firstLeftOut;  // 0: none
};
class NamespaceDiscovery : public PeerCommandTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(NamespaceDiscovery, ServesTheActiveNamespacesAndReportsThoseLeftOut) {
  const DiscoveryCase &c = GetParam();
  sim::NvmeControllerConfig config;
  config.version = c.version;
  std::vector<sim::NvmeNamespaceConfig> namespaces;
  for (uint32_t nsid : c.nsids) {
    sim::NvmeNamespaceConfig ns;
    ns.nsid = nsid, ns.capacityBlocks = 64 + nsid;
    namespaces.push_back(ns);
  }
  Attach(config, namespaces);
  ASSERT_EQ(EFI_SUCCESS, StartPeer());
  ASSERT_EQ(peer_.NamespaceCount, c.served);
  for (size_t i = 0; i < c.served; i++) {
    EXPECT_EQ(peer_.Namespaces[i]->NamespaceId, c.nsids[i]) << i;
    EXPECT_EQ(peer_.Media[i]->LastBlock, 63u + c.nsids[i]) << i;
  }
  if (c.firstLeftOut == 0) {
    EXPECT_TRUE(env_->Reports().empty());
  } else {
    ASSERT_EQ(env_->Reports().size(), 1u);
    EXPECT_EQ(env_->Reports()[0].event, (uint32_t)NvmePeerNamespacesBeyondLimit);
    EXPECT_EQ(env_->Reports()[0].nsid, c.firstLeftOut);
  }
}

std::vector<uint32_t> Nsids(uint32_t first, uint32_t count) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < count; i++)
    v.push_back(first + i);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Peer, NamespaceDiscovery,
    ::testing::Values(DiscoveryCase{"ListedSparse", sim::nvme::vs::Make(1, 4, 0), {2, 5, 9}, 3, 0},
                      DiscoveryCase{"ScannedSparseBelow11", sim::nvme::vs::Make(1, 0, 0), {2, 5, 9}, 3, 0},
                      DiscoveryCase{"ListedPastSixteen", sim::nvme::vs::Make(1, 4, 0), Nsids(1, 18), 16, 17},
                      DiscoveryCase{"ScannedPastSixteen", sim::nvme::vs::Make(1, 0, 0), Nsids(3, 18), 16, 19}),
    [](const auto &param) { return std::string(param.param.name); });

// A controller whose smallest memory page is larger than 4 KiB is programmed
// with that page size and given queues on its page boundaries; NvmeDxe's
// reservation for a controller covers what such a start takes.
class LargerPages : public PeerCommandTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(LargerPages, AreTheQueuesBoundariesAndTheStartFitsTheReservation) {
  sim::NvmeControllerConfig config;
  config.mpsMin = config.mpsMax = GetParam();
  sim::NvmeNamespaceConfig separate;
  separate.metadataSize = 8;
  Attach(config, {separate});
  ASSERT_EQ(EFI_SUCCESS, StartPeer());
  const uint64_t page = 4096ULL << GetParam();
  EXPECT_EQ(model_->PageSize(), page);
  EXPECT_EQ(peer_.Controller->MemoryPageSize, page);
  for (uint16_t q : {0, 1}) {
    EXPECT_EQ(model_->SubmissionQueue(q).base % page, 0u) << q;
    EXPECT_EQ(model_->CompletionQueue(q).base % page, 0u) << q;
  }
  uint8_t *buf = (uint8_t *)Platform().AllocateDxe(6 * 65536, {.align = 4096});
  for (size_t i = 0; i < 6 * 65536; i++)
    buf[i] = (uint8_t)(i * 7 + i / 4096);
  // 200 blocks off a page boundary: a PRP list of data pages of this size.
  ASSERT_EQ(EFI_SUCCESS, NvmePeerReadWrite(&peer_, 0, NVME_IO_WRITE, 40, 200, (uintptr_t)buf + 512));
  EXPECT_EQ(model_->ReadData(1, 40, 200), std::vector<uint8_t>(buf + 512, buf + 512 + 200 * 512));
  NVME_PEER_OPTIONS options;
  NvmePeerDefaultOptions(&options);
  options.AdminQueueSize = 3, options.IoQueueSize = 3;
  EXPECT_LE(env_->PagesHeld(), NvmePeerPagesWanted(&options));
}
INSTANTIATE_TEST_SUITE_P(Peer, LargerPages, ::testing::Values(1, 2, 4),
                         [](const auto &param) { return "Mps" + std::to_string(4u << param.param) + "KiB"; });

// An Asynchronous Event Request would stay outstanding on the shared admin
// queue, holding the completion slot the next command of either side waits
// on: the peer refuses it before anything is written.
TEST_F(PeerCommandTest, RefusesAnAsyncEventRequestWithoutTouchingTheQueues) {
  ASSERT_EQ(EFI_SUCCESS, Start());
  const NVME_QUEUE_STATE before = *peer_.QueueState;
  const uint64_t seen = model_->CommandsSeenOnQueue(0);
  NVME_COMMAND_REQUEST aer{};
  aer.Opcode = NVME_ADMIN_ASYNC_EVENT_REQUEST;
  aer.AdminCommand = 1;
  NVME_COMPLETION_ENTRY done{};
  EXPECT_EQ(EFI_UNSUPPORTED, NvmePeerRunCommand(&peer_, &aer, &done));
  EXPECT_EQ(model_->CommandsSeenOnQueue(0), seen);
  EXPECT_EQ(0, std::memcmp(&before, peer_.QueueState, sizeof before));
}

TEST_F(PeerCommandTest, KeepsTheQueueConventionsOverManyWraps) {
  ASSERT_EQ(EFI_SUCCESS, Start());
  uint8_t *buf = (uint8_t *)Platform().AllocateDxe(4096, {.align = 4096});
  for (int i = 0; i < 11; i++) {
    NVME_COMMAND_REQUEST get{};
    get.Opcode = NVME_ADMIN_GET_FEATURES;
    get.Cdw10 = 0x07;
    get.AdminCommand = 1;
    NVME_COMPLETION_ENTRY done{};
    ASSERT_EQ(EFI_SUCCESS, NvmePeerRunCommand(&peer_, &get, &done)) << i;
    EXPECT_EQ(done.CommandId, get.CommandId);
    std::memset(buf, i, 512);
    ASSERT_EQ(EFI_SUCCESS, NvmePeerReadWrite(&peer_, 0, NVME_IO_WRITE, (uint64_t)i, 1, (uintptr_t)buf)) << i;
  }
  EXPECT_EQ(peer_.QueueState->IoCommandId, 11);
  EXPECT_EQ(peer_.QueueState->IoSubmissionTail, 11 % 4);
  EXPECT_EQ(peer_.QueueState->IoCompletionHead, model_->CompletionQueue(1).tail);
  EXPECT_EQ(model_->ReadData(1, 10, 1), std::vector<uint8_t>(512, 10));
}

TEST_F(PeerCommandTest, ReportsADeviceErrorAndConsumesTheCompletion) {
  ASSERT_EQ(EFI_SUCCESS, Start());
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::ReturnStatus, fault.queueId = 1, fault.sct = 2, fault.sc = 0x81;
  model_->InjectFault(fault);
  uint8_t *buf = (uint8_t *)Platform().AllocateDxe(4096, {.align = 4096});
  EXPECT_EQ(EFI_DEVICE_ERROR, NvmePeerReadWrite(&peer_, 0, NVME_IO_READ, 0, 1, (uintptr_t)buf));
  EXPECT_EQ(EFI_SUCCESS, NvmePeerReadWrite(&peer_, 0, NVME_IO_READ, 0, 1, (uintptr_t)buf));
}

// How a command that is not complete at the first look ends: the entry is
// awaited for as long as a slow device may take (kDxeIoCommandTimeoutMs), as the
// environment's clock measures it, whatever the stalls cost; without a
// clock the stalls counted end it, never early. A failed controller is
// noticed within a millisecond, and the wait reads the controller's
// registers about once a millisecond, not at every poll. A lost command is
// followed by the controller's reset (a few reads more).
struct WaitCase {
  const char *name;
  sim::NvmeFaultKind kind;
  uint64_t delayMs;
  uint64_t stallStretch;  // a stall lasts this many times what it asks
  bool timer;             // the environment has a clock
  EFI_STATUS expected;
  uint64_t minMs, maxMs;  // virtual time the command took (a simulated 1 us stall is 1.1 us)
};
class PeerWait : public PeerCommandTest, public ::testing::WithParamInterface<WaitCase> {};
// The I/O time-out, and a delay well inside it (seconds: a slow device).
constexpr uint64_t kIo = kDxeIoCommandTimeoutMs;
constexpr uint64_t kSlow = kDxeIoCommandTimeoutMs / 6;

TEST_P(PeerWait, EndsAsTheControllerAnswersOrItsTimeOutHasPassed) {
  const WaitCase &c = GetParam();
  ASSERT_EQ(EFI_SUCCESS, Start());
  env_->SetStallStretch(c.stallStretch);
  if (!c.timer)
    env_->WithoutTimer();
  sim::NvmeFault fault;
  fault.kind = c.kind, fault.queueId = 1;
  fault.delayTicks = sim::VirtualClock::MicrosecondsToTicks(c.delayMs * 1000);
  model_->InjectFault(fault);
  uint8_t *buf = (uint8_t *)Platform().AllocateDxe(4096, {.align = 4096});
  const uint64_t start = Platform().Clock().Now();
  const uint64_t readsBefore = env_->MmioReads();
  EXPECT_EQ(c.expected, NvmePeerReadWrite(&peer_, 0, NVME_IO_READ, 0, 1, (uintptr_t)buf));
  const uint64_t tookMs = (Platform().Clock().Now() - start) * 1000 / sim::VirtualClock::kTicksPerSecond;
  EXPECT_GE(tookMs, c.minMs);
  EXPECT_LE(tookMs, c.maxMs);
  EXPECT_LE(env_->MmioReads() - readsBefore, tookMs + (c.expected == EFI_SUCCESS ? 2 : 16));
}

INSTANTIATE_TEST_SUITE_P(
    Completions, PeerWait,
    ::testing::Values(
        WaitCase{"Late", sim::NvmeFaultKind::DelayCompletion, 30, 1, true, EFI_SUCCESS, 30, 32},
        WaitCase{"SlowButInTime", sim::NvmeFaultKind::DelayCompletion, kSlow, 1, true, EFI_SUCCESS, kSlow, kSlow + 10},
        WaitCase{"Never", sim::NvmeFaultKind::DropCompletion, 0, 1, true, EFI_TIMEOUT, kIo, kIo + 20},
        WaitCase{"NeverWithStallsFourTimesLonger", sim::NvmeFaultKind::DropCompletion, 0, 4, true, EFI_TIMEOUT, kIo,
                 kIo + 20},
        WaitCase{"NeverWithoutAClock", sim::NvmeFaultKind::DropCompletion, 0, 1, false, EFI_TIMEOUT, kIo, kIo + 100},
        WaitCase{"FailedController", sim::NvmeFaultKind::FatalBeforePosting, 0, 1, true, EFI_ABORTED, 0, 10}),
    [](const auto &param) { return std::string(param.param.name); });

// A command whose completion is posted by the time the peer looks costs
// its two doorbells and nothing else: no register read, no stall, no clock.
// Under an emulator every register read and every stall (which reads a
// timer) holds up the emulated controller that is to answer.
TEST_F(PeerCommandTest, ACompletionFoundAtOnceCostsNoRegisterReadStallOrTimer) {
  ASSERT_EQ(EFI_SUCCESS, Start());
  uint8_t *buf = (uint8_t *)Platform().AllocateDxe(4096, {.align = 4096});
  const uint64_t reads = env_->MmioReads(), stalls = env_->Stalls(), time = Platform().Clock().Now();
  for (int i = 0; i < 8; i++)
    ASSERT_EQ(EFI_SUCCESS, NvmePeerReadWrite(&peer_, 0, NVME_IO_READ, (uint64_t)i * 8, 8, (uintptr_t)buf)) << i;
  EXPECT_EQ(env_->MmioReads(), reads);
  EXPECT_EQ(env_->Stalls(), stalls);
  EXPECT_EQ(Platform().Clock().Now(), time);
}

// The controller's own waits (ready, not ready) last CAP.TO on the clock,
// however long the stalls between the looks take.
TEST_F(PeerCommandTest, AControllerNeverReadyIsGivenUpAfterCapToOnTheClock) {
  sim::NvmeControllerConfig config;
  config.neverReady = true;
  config.timeOut = 2;  // 1 s
  Attach(config);
  env_->SetStallStretch(4);
  const uint64_t start = Platform().Clock().Now();
  EXPECT_EQ(EFI_TIMEOUT, StartPeer());
  const uint64_t tookMs = (Platform().Clock().Now() - start) * 1000 / sim::VirtualClock::kTicksPerSecond;
  EXPECT_GE(tookMs, 1000u);
  EXPECT_LE(tookMs, 1010u);
}

// Before the platform resets, every namespace's volatile write cache goes
// to the medium and the controller is shut down normally, awaited on the
// clock; one that never completes its shutdown is given up after 5 s. At
// ExitBootServices only the flushes: the controller stays on its queues
// for NvmeSmm.
struct ShutdownCase {
  const char *name;
  bool volatileCache;
  bool stuck;
  EFI_STATUS expected;
  uint64_t flushes;
  uint64_t minMs, maxMs;
};
class PeerShutdown : public PeerCommandTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(PeerShutdown, FlushesEveryNamespaceThenShutsTheControllerDown) {
  const ShutdownCase &c = GetParam();
  sim::NvmeControllerConfig config;
  config.volatileWriteCache = c.volatileCache;
  config.shutdownStuck = c.stuck;
  sim::NvmeNamespaceConfig second;
  second.nsid = 4;
  Attach(config, {{}, second});
  ASSERT_EQ(EFI_SUCCESS, StartPeer());
  ASSERT_EQ(EFI_SUCCESS, NvmePeerFlushAll(&peer_));
  EXPECT_EQ(model_->IoCommandsSeen(NVME_IO_FLUSH), c.flushes);
  EXPECT_TRUE(model_->Ready());
  EXPECT_EQ(model_->Csts() & NVME_CSTS_SHST_MASK, NVME_CSTS_SHST_NORMAL) << "ExitBootServices shuts nothing down";

  env_->SetStallStretch(3);
  const uint64_t start = Platform().Clock().Now();
  EXPECT_EQ(c.expected, NvmePeerShutdown(&peer_));
  const uint64_t tookMs = (Platform().Clock().Now() - start) * 1000 / sim::VirtualClock::kTicksPerSecond;
  EXPECT_EQ(model_->IoCommandsSeen(NVME_IO_FLUSH), 2 * c.flushes);
  EXPECT_EQ(model_->Cc() & NVME_CC_SHN_MASK, NVME_CC_SHN_NORMAL);
  if (!c.stuck) {
    EXPECT_EQ(model_->Csts() & NVME_CSTS_SHST_MASK, NVME_CSTS_SHST_COMPLETE);
  }
  EXPECT_GE(tookMs, c.minMs);
  EXPECT_LE(tookMs, c.maxMs);
}

INSTANTIATE_TEST_SUITE_P(Peer, PeerShutdown,
                         ::testing::Values(ShutdownCase{"VolatileCache", true, false, EFI_SUCCESS, 2, 3, 20},
                                           ShutdownCase{"NoVolatileCache", false, false, EFI_SUCCESS, 0, 3, 20},
                                           ShutdownCase{"ShutdownNeverCompletes", true, true, EFI_TIMEOUT, 2, 5000,
                                                        5010}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(PeerCommandTest, LegacyCallerPublishesItsBlockThroughTheEbda) {
  sim::LegacyCaller caller(Platform(), 0x9FC0);
  EXPECT_EQ(Platform().EbdaSegment(), 0x9FC0);
  uint8_t *buffer = caller.AllocateBuffer(512);
  ASSERT_LT((uintptr_t)buffer, 1ull << 32);
  const sim::LegacyCaller::Outcome out = caller.Read(0x80, 5, 1, buffer, 0x5A);
  EXPECT_EQ(out.smiStatus, EFI_NOT_FOUND);  // nothing bound to SMI 0x42 yet
  EXPECT_EQ(out.statusCode, 0x5A);
  uint32_t published;
  std::memcpy(&published, Platform().LowMemory() + 0x9FC00 + 0x104, 4);
  EXPECT_EQ(published, (uint32_t)(uintptr_t)caller.Block());
  EXPECT_EQ(caller.Block()->Function, LEGACY_NVME_FUNCTION);
  EXPECT_EQ(caller.Block()->SubFunction, LEGACY_NVME_SUBFUNCTION_READ);
  EXPECT_EQ(UINT64{caller.Block()->Lba}, 5u);  // packed block: read by value
  EXPECT_EQ(UINT32{caller.Block()->BufferAddress}, (uint32_t)(uintptr_t)buffer);
}

}  // namespace
