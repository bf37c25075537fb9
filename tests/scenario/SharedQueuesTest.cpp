// Both drivers on the shared queues of one controller while an SMM client
// keeps an Asynchronous Event Request outstanding on the admin queue, as it
// may from ready to boot on while NvmeDxe still serves Block I/O and Pass
// Thru: each driver goes on from the positions the other left, the
// request's completion is taken off by whichever driver's command meets it,
// no command of either driver takes an identifier a request holds, and
// requests whose completions NvmeDxe took off, or a reset aborted, are
// forgotten by NvmeSmm. Positions are checked against the model, data
// against its store; the fixture fails a case for any violation the model
// records (Command ID Conflict, a completion head ahead of what was posted).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Nvme/Registers.h"
#include "core/DriverState.h"
#include "dxe/DxeBlockIo.h"
#include "dxe/DxePassThru.h"
#include "engine/CommandEngine.h"
#include "support/HandedOffFixture.h"
#include "transfer/BlockTransfer.h"

namespace {

constexpr UINT32 kFeatureNumberOfQueues = 0x07;

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; i++)
    v[i] = (uint8_t)(seed + i * 11 + (i >> 7));
  return v;
}

class SharedQueues : public testsupport::HandedOffTest {
 protected:
  void ConfigureController(sim::NvmeControllerConfig &c) override { c.asyncEventLimit = asyncEventLimit_; }
  void ConfigurePeer(NVME_PEER_OPTIONS &o) override {
    o.AdminQueueSize = adminQueueSize_;
    o.IoQueueSize = 7;
  }
  void SetUp() override {
    testsupport::HandedOffTest::SetUp();
    ASSERT_EQ(EFI_SUCCESS, NvmePeerInitPassThru(&passThru_, &Peer()));
    ASSERT_EQ(EFI_SUCCESS, NvmePeerInitBlockDevice(&device_, &Peer(), 0));
  }

  // ---- NvmeSmm, as an SMM client calls it
  EFI_STATUS Smm(NVME_COMMAND_REQUEST &request) {
    NVME_COMPLETION_ENTRY completion{};
    return RunNvmeCommand(Controller(), &request, &completion);
  }
  EFI_STATUS SmmAsyncEventRequest(UINT16 *identifier = nullptr) {
    NVME_COMMAND_REQUEST r{};
    r.Opcode = NVME_ADMIN_ASYNC_EVENT_REQUEST, r.AdminCommand = 1, r.TimeoutMs = 1000;
    const EFI_STATUS status = Smm(r);
    if (identifier != nullptr)
      *identifier = r.CommandId;
    return status;
  }
  EFI_STATUS SmmGetFeatures() {
    NVME_COMMAND_REQUEST r{};
    r.Opcode = NVME_ADMIN_GET_FEATURES, r.Cdw10 = kFeatureNumberOfQueues, r.AdminCommand = 1, r.TimeoutMs = 1000;
    return Smm(r);
  }
  EFI_STATUS SmmRead(UINT64 lba, std::vector<uint8_t> &out) {
    NVME_NAMESPACE_RECORD *ns = Namespace(0);
    uint8_t *buffer = DxeBuffer(out.size());
    const EFI_STATUS status = NvmeReadWriteBlocks(ns, ns->NvmeBlockIO.Media->MediaId, lba, out.size(),
                                                  (UINT64)(uintptr_t)buffer, NVME_IO_READ);
    std::memcpy(out.data(), buffer, out.size());
    return status;
  }

  // ---- NvmeDxe's protocols
  EFI_STATUS PassThruAdmin(UINT8 opcode, UINT32 cdw10, void *data = nullptr, UINT32 length = 0) {
    EFI_NVM_EXPRESS_COMMAND command{};
    command.Cdw0 = opcode, command.Flags = EFI_NVME_CDW10_VALID, command.Cdw10 = cdw10;
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
    packet.QueueType = EFI_NVME_ADMIN_QUEUE;
    packet.NvmeCmd = &command;
    packet.NvmeCompletion = &passThruCompletion_;
    packet.TransferBuffer = data, packet.TransferLength = length;
    return passThru_.PassThru.PassThru(&passThru_.PassThru, 0, &packet, nullptr);
  }
  EFI_STATUS PassThruGetFeatures() { return PassThruAdmin(NVME_ADMIN_GET_FEATURES, kFeatureNumberOfQueues); }
  // Identify Controller through Pass Thru, checked against the model's.
  void PassThruIdentify() {
    uint8_t *data = DxeBuffer(4096);
    ASSERT_EQ(EFI_SUCCESS, PassThruAdmin(NVME_ADMIN_IDENTIFY, 0x01, data, 4096));
    EXPECT_EQ(0, std::memcmp(data, Model().IdentifyControllerData().data(), 4096));
  }
  EFI_STATUS BlockIo(bool write, UINT64 lba, UINTN bytes, void *buffer) {
    EFI_BLOCK_IO_PROTOCOL *io = &device_.BlockIo;
    return ((EFI_BLOCK_READ_WRITE)(write ? io->WriteBlocks : io->ReadBlocks))(io, 0, lba, bytes, buffer);
  }
  UINT16 PassThruCommandId() const { return (UINT16)passThruCompletion_.DW3; }
  // A block written through Block I/O, read back by NvmeSmm and found in the
  // model's store.
  void BlockIoWriteReadBack(UINT64 lba, uint8_t seed) {
    const auto data = Pattern(1024, seed);
    uint8_t *buffer = DxeBuffer(data.size());
    std::memcpy(buffer, data.data(), data.size());
    ASSERT_EQ(EFI_SUCCESS, BlockIo(true, lba, data.size(), buffer));
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(EFI_SUCCESS, SmmRead(lba, back));
    EXPECT_EQ(data, back);
    EXPECT_EQ(data, Model().ReadData(1, lba, 2));
  }

  // The shared positions of the admin queue say what the controller holds:
  // the completion head is where its next completion lands, the tail where
  // it fetches next.
  void ExpectAdminInStepWithModel() {
    EXPECT_EQ(Model().CompletionQueue(0).tail, QueueState().AdminCompletionHead);
    EXPECT_EQ(Model().SubmissionQueue(0).tail, QueueState().AdminSubmissionTail);
  }
  UINT16 NextAdminSlot(UINT16 slot) const { return (UINT16)(slot == adminQueueSize_ ? 0 : slot + 1); }
  // NvmeDxe's next admin command is held back long enough for an event to
  // come first, while it waits.
  void EventWhileTheNextCommandWaits() {
    Model().InjectFault({.kind = sim::NvmeFaultKind::DelayCompletion, .queueId = 0, .delayTicks = 20000});
    Platform().Clock().ScheduleAfter(5000, [this] { Model().PostAsyncEvent(sim::nvme::aer::kTypeHealth, 0, 0x02); });
  }

  uint8_t asyncEventLimit_ = 3;
  uint16_t adminQueueSize_ = 7;
  NVME_PEER_PASS_THRU passThru_{};
  NVME_PEER_BLOCK_DEVICE device_{};
  EFI_NVM_EXPRESS_COMPLETION passThruCompletion_{};
};

// The SMM client's request stays outstanding over several passes through
// both queues of NvmeDxe's Block I/O and Pass Thru commands, NvmeSmm's in
// between; then its event arrives while a Pass Thru command of NvmeDxe
// waits, and both drivers go on, an SMM client leaving a new request
// outstanding with the identifier the first one gave back.
TEST_F(SharedQueues, AnOutstandingEventRequestLeavesBothDriversServing) {
  UINT16 request = 0;
  ASSERT_EQ(EFI_SUCCESS, SmmAsyncEventRequest(&request));
  for (int round = 0; round < 2 * (adminQueueSize_ + 1) + 1; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(EFI_SUCCESS, PassThruGetFeatures());
    EXPECT_NE(request, PassThruCommandId());
    BlockIoWriteReadBack(2 * (UINT64)round, (uint8_t)round);
    ASSERT_EQ(EFI_SUCCESS, SmmGetFeatures());
    PassThruIdentify();
    ExpectAdminInStepWithModel();
    ASSERT_EQ(1u, Model().OutstandingAsyncEvents());
  }

  EventWhileTheNextCommandWaits();
  const UINT16 head = QueueState().AdminCompletionHead;
  ASSERT_EQ(EFI_SUCCESS, PassThruGetFeatures());
  EXPECT_EQ(QueueState().AdminCommandId, (UINT16)(PassThruCommandId() + 1));
  EXPECT_EQ(0u, Model().OutstandingAsyncEvents());
  EXPECT_EQ(NextAdminSlot(NextAdminSlot(head)), QueueState().AdminCompletionHead);
  ExpectAdminInStepWithModel();

  ASSERT_EQ(EFI_SUCCESS, SmmGetFeatures());
  UINT16 again = 0;
  ASSERT_EQ(EFI_SUCCESS, SmmAsyncEventRequest(&again));
  EXPECT_EQ(request, again);
  for (int round = 0; round < adminQueueSize_ + 1; round++) {
    SCOPED_TRACE(round);
    PassThruIdentify();
    BlockIoWriteReadBack(100 + (UINT64)round, (uint8_t)(0x80 + round));
    ASSERT_EQ(EFI_SUCCESS, SmmGetFeatures());
  }
  ExpectAdminInStepWithModel();
  EXPECT_EQ(0u, Controller()->QueueRecoveryState);
  EXPECT_EQ(0u, PeerEnvironment().Reports().size()) << "NvmeDxe reset the controller";
}

// However the request's completion reaches the slot NvmeDxe's admin command
// watches (an event before the command or while it waits, or at once over
// the controller's limit, in the middle of the queue or in its last slot,
// the command's own completion then beginning a new pass), the command
// takes it off and completes.
struct EventCase {
  const char *name;
  bool overTheLimit;  // the request completes at once with an error, else an event completes it
  bool duringTheWait;
  bool lastSlot;  // the request's completion lands in the queue's last slot
};
class SharedQueuesEvents : public SharedQueues, public ::testing::WithParamInterface<EventCase> {
 protected:
  SharedQueuesEvents() { asyncEventLimit_ = 0; }
};

TEST_P(SharedQueuesEvents, NvmeDxeTakesTheCompletionOffAndFindsItsOwn) {
  const EventCase &c = GetParam();
  if (c.overTheLimit) {
    ASSERT_EQ(EFI_SUCCESS, SmmAsyncEventRequest());  // the one the controller takes, left outstanding
  }
  const UINT16 target = c.lastSlot ? adminQueueSize_ : 3;
  while (NextAdminSlot(QueueState().AdminCompletionHead) != target)
    ASSERT_EQ(EFI_SUCCESS, PassThruGetFeatures());
  ASSERT_EQ(EFI_SUCCESS, SmmGetFeatures());  // NvmeSmm's command leaves the head on the target
  ASSERT_EQ(target, QueueState().AdminCompletionHead);
  UINT16 request = 0;
  ASSERT_EQ(EFI_SUCCESS, SmmAsyncEventRequest(&request));
  if (c.duringTheWait) {
    EventWhileTheNextCommandWaits();
  } else if (!c.overTheLimit) {
    ASSERT_TRUE(Model().PostAsyncEvent(sim::nvme::aer::kTypeNotice, 0, 0x04));
  }

  const UINT16 id = QueueState().AdminCommandId;
  ASSERT_EQ(EFI_SUCCESS, PassThruGetFeatures());
  EXPECT_EQ(id, PassThruCommandId());
  EXPECT_EQ(0u, (passThruCompletion_.DW3 >> 17) & 0x7FF) << "the command's own, successful status";
  EXPECT_EQ(NextAdminSlot(NextAdminSlot(target)), QueueState().AdminCompletionHead);
  ExpectAdminInStepWithModel();
  for (int i = 0; i <= adminQueueSize_; i++) {
    ASSERT_EQ(EFI_SUCCESS, PassThruGetFeatures()) << i;
    ASSERT_EQ(EFI_SUCCESS, SmmGetFeatures()) << i;
  }
  ExpectAdminInStepWithModel();
  EXPECT_EQ(0u, PeerEnvironment().Reports().size()) << "NvmeDxe reset the controller";
}
INSTANTIATE_TEST_SUITE_P(Completions, SharedQueuesEvents,
                         ::testing::Values(EventCase{"EventBeforeTheCommand", false, false, false},
                                           EventCase{"EventBeforeTheCommandInTheLastSlot", false, false, true},
                                           EventCase{"EventWhileItWaits", false, true, false},
                                           EventCase{"EventWhileItWaitsInTheLastSlot", false, true, true},
                                           EventCase{"OverTheLimit", true, false, false},
                                           EventCase{"OverTheLimitInTheLastSlot", true, false, true}),
                         [](const ::testing::TestParamInfo<EventCase> &p) { return std::string(p.param.name); });

// Identifiers from the shared counter, as each driver's commands take them:
// the counter runs up to FFEFh and wraps there, and a counter left anywhere
// in FFF0h..FFFFh (the event requests' range, and FFFFh, which the error log
// uses for "no command") starts again at 0. With a request outstanding, no
// command of either driver goes out with its identifier, also once the
// counter has come round to it, 65536 admin commands later (the model
// answers a duplicate with Command ID Conflict).
struct IdentifierCase {
  const char *name;
  bool atTheRequest;  // the counter holds the outstanding request's identifier
  UINT16 counter;
  UINT16 taken;
  UINT16 after;
};
enum class Sender { SmmAdmin, SmmIo, PassThruAdmin, BlockIo };
using IdentifierParam = std::tuple<IdentifierCase, Sender>;
class SharedQueuesIdentifiers : public SharedQueues, public ::testing::WithParamInterface<IdentifierParam> {};
std::string IdentifierCaseName(const ::testing::TestParamInfo<IdentifierParam> &info) {
  static const char *const kSenders[] = {"NvmeSmmAdmin", "NvmeSmmIo", "PassThruAdmin", "BlockIo"};
  return std::string(std::get<0>(info.param).name) + "_" + kSenders[(int)std::get<1>(info.param)];
}

TEST_P(SharedQueuesIdentifiers, NoCommandTakesAnEventRequestsIdentifier) {
  const auto &[c, sender] = GetParam();
  UINT16 request = 0;
  ASSERT_EQ(EFI_SUCCESS, SmmAsyncEventRequest(&request));
  const bool admin = sender == Sender::SmmAdmin || sender == Sender::PassThruAdmin;
  UINT16 &counter = admin ? QueueState().AdminCommandId : QueueState().IoCommandId;
  counter = c.atTheRequest ? request : c.counter;
  std::vector<uint8_t> block(512);
  switch (sender) {
    case Sender::SmmAdmin:
      ASSERT_EQ(EFI_SUCCESS, SmmGetFeatures());
      break;
    case Sender::SmmIo:
      ASSERT_EQ(EFI_SUCCESS, SmmRead(0, block));
      break;
    case Sender::PassThruAdmin:
      ASSERT_EQ(EFI_SUCCESS, PassThruGetFeatures());
      break;
    case Sender::BlockIo:
      ASSERT_EQ(EFI_SUCCESS, BlockIo(false, 0, 512, DxeBuffer(512)));
      break;
  }
  const sim::NvmeCommandLogEntry *last = Model().LastCommand();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(admin ? 0 : 1, last->sqId);
  EXPECT_EQ(c.taken, last->entry.CommandId);
  EXPECT_EQ(c.after, counter);
  EXPECT_EQ(1u, Model().OutstandingAsyncEvents());
}
INSTANTIATE_TEST_SUITE_P(
    Counters, SharedQueuesIdentifiers,
    ::testing::Combine(::testing::Values(IdentifierCase{"Five", false, 5, 5, 6},
                                         IdentifierCase{"LastBeforeTheRange", false, 0xFFEF, 0xFFEF, 0},
                                         IdentifierCase{"ComeRoundToTheRequest", true, 0, 0, 1},
                                         IdentifierCase{"LastOfTheRange", false, 0xFFF7, 0, 1},
                                         IdentifierCase{"NoCommand", false, 0xFFFF, 0, 1}),
                       ::testing::Values(Sender::SmmAdmin, Sender::SmmIo, Sender::PassThruAdmin, Sender::BlockIo)),
    IdentifierCaseName);

// NvmeSmm remembers the requests it left outstanding, at most eight. When
// their completions are gone without its knowing (NvmeDxe's command took
// them off, or NvmeDxe reset the controller, which aborts them), the shared
// positions show nothing outstanding, and NvmeSmm forgets them: an SMM
// client can leave requests outstanding again, on the same identifiers.
enum class Gone { TakenOffByNvmeDxe, AbortedByAReset };
class SharedQueuesForgotten : public SharedQueues, public ::testing::WithParamInterface<Gone> {
 protected:
  SharedQueuesForgotten() {
    asyncEventLimit_ = 15;
    adminQueueSize_ = 31;
  }
};

TEST_P(SharedQueuesForgotten, RequestsGoneUnseenAreForgotten) {
  std::vector<UINT16> first(NVME_SMM_TRACKED_ASYNC_EVENTS);
  for (UINT16 &id : first)
    ASSERT_EQ(EFI_SUCCESS, SmmAsyncEventRequest(&id));
  ASSERT_EQ(EFI_OUT_OF_RESOURCES, SmmAsyncEventRequest()) << "no room for a ninth";
  if (GetParam() == Gone::TakenOffByNvmeDxe) {
    for (size_t i = 0; i < first.size(); i++)
      ASSERT_TRUE(Model().PostAsyncEvent(sim::nvme::aer::kTypeNotice, 0, 0x04));
    ASSERT_EQ(EFI_SUCCESS, PassThruGetFeatures());
  } else {
    ASSERT_EQ(EFI_SUCCESS, NvmePeerReset(&Peer()));
  }
  EXPECT_EQ(0u, Model().OutstandingAsyncEvents());
  for (UINT16 id : first) {
    UINT16 again = 0;
    ASSERT_EQ(EFI_SUCCESS, SmmAsyncEventRequest(&again));
    EXPECT_EQ(id, again);
  }
  EXPECT_EQ((uint32_t)first.size(), Model().OutstandingAsyncEvents());
  ASSERT_EQ(EFI_SUCCESS, SmmGetFeatures());
  PassThruIdentify();
  ExpectAdminInStepWithModel();
}
INSTANTIATE_TEST_SUITE_P(Ways, SharedQueuesForgotten, ::testing::Values(Gone::TakenOffByNvmeDxe, Gone::AbortedByAReset),
                         [](const ::testing::TestParamInfo<Gone> &p) {
                           return std::string(p.param == Gone::TakenOffByNvmeDxe ? "TakenOffByNvmeDxe"
                                                                                 : "AbortedByAReset");
                         });

}  // namespace
