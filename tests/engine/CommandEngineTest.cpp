// RunNvmeCommand against the simulated controller,
// on queues the DXE peer created and handed off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Nvme/Registers.h"
#include "core/DriverState.h"
#include "engine/CommandEngine.h"
#include "engine/QueueRules.h"
#include "support/EntryCompare.h"
#include "support/HandedOffFixture.h"

namespace {

constexpr UINT32 kFeatureNumberOfQueues = 0x07;

// Each PM-timer read moves the clock far enough that one poll's stall is
// one start read and one poll: the polls of a wait can be counted in reads,
// two a poll, as many polls a millisecond as the poll interval gives.
constexpr uint64_t kTicksPerPmRead = 1000;
static_assert(kSmmCommandPollIntervalUs * 3579545 / 1000000 < kTicksPerPmRead, "one poll's stall is one read");
constexpr uint64_t kPollReadsPerMs = 2 * (1000 / kSmmCommandPollIntervalUs);

class CommandEngine : public testsupport::HandedOffTest {
 protected:
  void Configure(sim::PlatformConfig &config) override { config.pmTimerStep = kTicksPerPmRead; }
  void ConfigurePeer(NVME_PEER_OPTIONS &options) override {
    options.AdminQueueSize = 7;
    options.IoQueueSize = 7;
  }

  NVME_COMMAND_REQUEST GetFeatures() const {
    NVME_COMMAND_REQUEST r{};
    r.Opcode = NVME_ADMIN_GET_FEATURES;
    r.Cdw10 = kFeatureNumberOfQueues;
    r.AdminCommand = 1;
    r.QueueId = 0;
    r.TimeoutMs = 1000;
    return r;
  }
  NVME_COMMAND_REQUEST ReadOneBlock(uint8_t *buffer) const {
    NVME_COMMAND_REQUEST r{};
    r.Opcode = NVME_IO_READ;
    r.Nsid = 1;
    r.Prp1 = reinterpret_cast<UINT64>(buffer);
    r.QueueId = 1;
    r.TimeoutMs = 1000;
    return r;
  }
  static NVME_COMMAND_REQUEST AsyncEventRequest() {
    NVME_COMMAND_REQUEST r{};
    r.Opcode = NVME_ADMIN_ASYNC_EVENT_REQUEST;
    r.AdminCommand = 1;
    r.TimeoutMs = 1000;
    return r;
  }
  UINT16 NextAdminSlot(UINT16 slot) const {
    return (UINT16)(slot == Controller()->AdminCompletionQueueSize ? 0 : slot + 1);
  }
  EFI_STATUS Run(NVME_COMMAND_REQUEST &request) { return RunNvmeCommand(Controller(), &request, &completion_); }
  EFI_STATUS RunAdmin() {
    NVME_COMMAND_REQUEST r = GetFeatures();
    return Run(r);
  }
  uint64_t PmReads() const { return platform_->PmTimerReads(); }
  std::vector<uint8_t> AdminSubmissionQueue() const {
    const auto *c = Controller();
    return {c->AdminSubmissionAligned, c->AdminSubmissionAligned + 64 * (c->AdminSubmissionQueueSize + 1u)};
  }
  // The model's view of the admin or I/O queue pair agrees with the shared
  // queue state: the completion head is where the next completion lands and
  // the stored phase is the one it will carry (flipped once a pass starts).
  void ExpectStateInStepWithModel(uint16_t qid) {
    const auto cq = Model().CompletionQueue(qid);
    const auto sq = Model().SubmissionQueue(qid);
    const NVME_QUEUE_STATE &s = QueueState();
    const uint16_t head = qid == 0 ? s.AdminCompletionHead : s.IoCompletionHead;
    const uint16_t tail = qid == 0 ? s.AdminSubmissionTail : s.IoSubmissionTail;
    const uint8_t phase = (qid == 0 ? s.AdminPhase : s.IoPhase) & 1;
    EXPECT_EQ(cq.tail, head);
    EXPECT_EQ(sq.tail, tail);
    EXPECT_EQ(cq.phase, head == 0 ? (phase ^ 1) : phase);
  }

  NVME_COMPLETION_ENTRY completion_{};
};

TEST_F(CommandEngine, AdminCommandCompletesAndAdvancesTheQueue) {
  const NVME_QUEUE_STATE before = QueueState();
  NVME_COMMAND_REQUEST r = GetFeatures();
  r.CommandId = 0xBEEF;
  ASSERT_EQ(EFI_SUCCESS, Run(r));
  EXPECT_EQ(before.AdminCommandId, r.CommandId);
  EXPECT_EQ(before.AdminCommandId, completion_.CommandId);
  EXPECT_EQ(0u, completion_.SqId);
  EXPECT_EQ((UINT16)(before.AdminCommandId + 1), QueueState().AdminCommandId);
  EXPECT_EQ(completion_.SqHead, QueueState().AdminSubmissionHead);
  EXPECT_EQ(completion_.SqHead, QueueState().AdminCompletionHead);
  EXPECT_EQ(completion_.SqHead, Model().CompletionQueue(0).head);  // the head doorbell
  EXPECT_EQ(before.IoCommandId, QueueState().IoCommandId);
  ExpectStateInStepWithModel(0);
}

TEST_F(CommandEngine, FailedControllerIsRefusedWithoutTouchingAnything) {
  Controller()->QueueRecoveryState = 1;
  const NVME_QUEUE_STATE before = QueueState();
  const auto queue = AdminSubmissionQueue();
  const uint64_t seen = Model().CommandsSeen();
  NVME_COMMAND_REQUEST r = GetFeatures();
  r.CommandId = 0x1234;
  EXPECT_EQ(EFI_DEVICE_ERROR, Run(r));
  EXPECT_EQ(0x1234, r.CommandId);
  EXPECT_EQ(0, std::memcmp(&before, &QueueState(), sizeof(before)));
  EXPECT_EQ(queue, AdminSubmissionQueue());
  EXPECT_EQ(seen, Model().CommandsSeen());
  EXPECT_EQ(1u, Controller()->QueueRecoveryState);
}

// The submission queue is full when one more entry would make the tail
// catch up with the head; a head one past the last slot (the shared state
// may hold one) is slot 0 without the wrap. A full queue submits nothing and
// leaves the caller's request as it was, its CommandId included; any other
// head, however close ahead of the tail, takes the command.
// Positions from kPastLast on count from one past the last slot.
constexpr int kPastLast = 100;
struct FullCase {
  const char *name;
  int head, tail;
  bool full;
};
void PrintTo(const FullCase &c, std::ostream *os) { *os << c.name; }
class CommandEngineFull : public CommandEngine, public ::testing::WithParamInterface<FullCase> {
 protected:
  UINT16 Position(int value) const {
    const int pastLast = (int)Controller()->AdminSubmissionQueueSize + 1;
    return (UINT16)(value >= kPastLast - 10 ? pastLast + value - kPastLast : value);
  }
};

TEST_P(CommandEngineFull, OnlyAFullQueueIsRefused) {
  NVME_QUEUE_STATE &s = QueueState();
  // The model's tail and head follow the shared positions: walk it there.
  const UINT16 tail = Position(GetParam().tail);
  while (s.AdminSubmissionTail != tail)
    ASSERT_EQ(EFI_SUCCESS, RunAdmin());
  s.AdminSubmissionHead = Position(GetParam().head);
  const NVME_QUEUE_STATE before = s;
  const auto queue = AdminSubmissionQueue();
  const uint64_t seen = Model().CommandsSeen();
  NVME_COMMAND_REQUEST r = GetFeatures();
  r.CommandId = 0x5A5A;
  if (!GetParam().full) {
    EXPECT_EQ(EFI_SUCCESS, Run(r));
    EXPECT_EQ(before.AdminCommandId, r.CommandId);
    EXPECT_EQ(seen + 1, Model().CommandsSeen());
    return;
  }
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Run(r));
  EXPECT_EQ(0x5A5A, r.CommandId);
  EXPECT_EQ(0, std::memcmp(&before, &s, sizeof(before)));
  EXPECT_EQ(queue, AdminSubmissionQueue());
  EXPECT_EQ(seen, Model().CommandsSeen());
  EXPECT_EQ(0u, Controller()->QueueRecoveryState);
}
INSTANTIATE_TEST_SUITE_P(
    Heads, CommandEngineFull,
    ::testing::Values(FullCase{"HeadZeroTailLast", 0, kPastLast - 1, true}, FullCase{"TailJustBehindHead", 4, 3, true},
                      FullCase{"HeadOnePastTheLastSlotTailLast", kPastLast, kPastLast - 1, true},
                      FullCase{"HeadTwoAheadOfTheTail", 5, 3, false},
                      FullCase{"HeadOnePastTheLastSlotTailBeforeLast", kPastLast, kPastLast - 2, false}),
    [](const ::testing::TestParamInfo<FullCase> &p) { return std::string(p.param.name); });

TEST_F(CommandEngine, LastSlotWrapsTheTailToZero) {
  const UINT16 last = Controller()->AdminSubmissionQueueSize;
  while (QueueState().AdminSubmissionTail != last)
    ASSERT_EQ(EFI_SUCCESS, RunAdmin());
  const UINT16 id = QueueState().AdminCommandId;
  ASSERT_EQ(EFI_SUCCESS, RunAdmin());
  NVME_COMMAND_REQUEST slot;
  std::memcpy(&slot, Controller()->AdminSubmissionAligned + 64u * last, 64);
  EXPECT_EQ(id, slot.CommandId);
  EXPECT_EQ(NVME_ADMIN_GET_FEATURES, slot.Opcode);
  EXPECT_EQ(0u, QueueState().AdminSubmissionTail);
  EXPECT_EQ(0u, Model().SubmissionQueue(0).tail);  // the doorbell carried 0
  ExpectStateInStepWithModel(0);
}

// A command writes its 64-byte slot and nothing else of the queue's pages:
// the bytes after the slot, and after the last slot, keep their canary on
// every slot of a whole pass.
TEST_F(CommandEngine, OnlyTheTailSlotIsWritten) {
  uint8_t *queue = Controller()->AdminSubmissionAligned;
  const size_t bytes = Controller()->AdminSubmissionPages * 4096;
  const size_t slots = Controller()->AdminSubmissionQueueSize + 1u;
  ASSERT_LT(64 * slots, bytes);  // the last slot has bytes after it
  for (size_t i = 0; i <= slots; i++) {
    const size_t tail = QueueState().AdminSubmissionTail;
    std::memset(queue, 0xA5, bytes);
    ASSERT_EQ(EFI_SUCCESS, RunAdmin()) << i;
    for (size_t at = 0; at < bytes; at++) {
      if (at / 64 != tail && queue[at] != 0xA5) {
        ADD_FAILURE() << "byte " << at << " changed by the command in slot " << tail;
        break;
      }
    }
  }
}

TEST_F(CommandEngine, AsyncEventRequestIsNotAwaited) {
  const UINT16 id = QueueState().AdminCommandId;
  NVME_COMMAND_REQUEST aer = AsyncEventRequest();
  std::memset(&completion_, 0x5A, sizeof(completion_));
  const uint64_t reads = PmReads();
  ASSERT_EQ(EFI_SUCCESS, Run(aer));
  EXPECT_EQ(reads, PmReads());
  EXPECT_EQ(0xFFF0, aer.CommandId) << "the first identifier kept for event requests";
  EXPECT_EQ(1u, Model().OutstandingAsyncEvents());
  const auto *bytes = reinterpret_cast<const uint8_t *>(&completion_);
  for (size_t i = 0; i < sizeof(completion_); i++)
    EXPECT_EQ(0x5A, bytes[i]);
  // The request keeps its identifier, out of the counter's range: the next
  // command takes the counter's.
  EXPECT_EQ(id, QueueState().AdminCommandId);
  NVME_COMMAND_REQUEST next = GetFeatures();
  ASSERT_EQ(EFI_SUCCESS, Run(next));
  EXPECT_EQ(id, next.CommandId);
  NVME_COMMAND_REQUEST second = AsyncEventRequest();
  ASSERT_EQ(EFI_SUCCESS, Run(second));
  EXPECT_EQ(0xFFF1, second.CommandId);
}

// The request holds a submission slot the controller has fetched and no
// completion: the controller's reported submission head runs one ahead of
// the completions it posts. Every later command on both queues still
// completes, over several passes through each queue, and none goes out with
// the request's identifier (the model answers a duplicate with Command ID
// Conflict).
TEST_F(CommandEngine, OutstandingAsyncEventLeavesEveryLaterCommandWorking) {
  uint8_t *buffer = DxeBuffer(4096);
  NVME_COMMAND_REQUEST aer = AsyncEventRequest();
  ASSERT_EQ(EFI_SUCCESS, Run(aer));
  const size_t rounds = 3 * (Controller()->AdminSubmissionQueueSize + 1u);
  for (size_t i = 0; i < rounds; i++) {
    NVME_COMMAND_REQUEST admin = GetFeatures();
    ASSERT_EQ(EFI_SUCCESS, Run(admin)) << i;
    EXPECT_NE(aer.CommandId, admin.CommandId) << i;
    NVME_COMMAND_REQUEST read = ReadOneBlock(buffer);
    ASSERT_EQ(EFI_SUCCESS, Run(read)) << i;
    ExpectStateInStepWithModel(0);
    ExpectStateInStepWithModel(1);
  }
  EXPECT_EQ(1u, Model().OutstandingAsyncEvents());
  EXPECT_EQ(0u, Controller()->QueueRecoveryState);
}

// A request's completion lands in the slot the next admin command will
// watch: posted for an event, or at once when the request is over the
// controller's limit. That command takes it off the queue and finds its own
// completion in the next slot, also when the request's entry took the last
// slot and the command's begins the next pass.
struct AsyncEventCase {
  const char *name;
  bool overTheLimit;  // else an event is posted
  bool lastSlot;      // the request's completion lands in the queue's last slot
};
class CommandEngineAsyncEvents : public CommandEngine, public ::testing::WithParamInterface<AsyncEventCase> {
 protected:
  void ConfigureController(sim::NvmeControllerConfig &config) override { config.asyncEventLimit = 0; }
};

TEST_P(CommandEngineAsyncEvents, CompletionAheadOfACommandIsTakenOffTheQueue) {
  const UINT16 last = Controller()->AdminCompletionQueueSize;
  const UINT16 target = GetParam().lastSlot ? last : 3;
  if (GetParam().overTheLimit) {
    NVME_COMMAND_REQUEST held = AsyncEventRequest();
    ASSERT_EQ(EFI_SUCCESS, Run(held));
  }
  while (QueueState().AdminCompletionHead != target)
    ASSERT_EQ(EFI_SUCCESS, RunAdmin());
  NVME_COMMAND_REQUEST aer = AsyncEventRequest();
  ASSERT_EQ(EFI_SUCCESS, Run(aer));
  if (!GetParam().overTheLimit) {
    ASSERT_TRUE(Model().PostAsyncEvent(sim::nvme::aer::kTypeNotice, 0, 0x04));
  }
  ASSERT_TRUE(Model().CompletionQueue(0).tail != target) << "nothing was posted";

  NVME_COMMAND_REQUEST next = GetFeatures();
  ASSERT_EQ(EFI_SUCCESS, Run(next));
  EXPECT_EQ(next.CommandId, completion_.CommandId);
  EXPECT_EQ(0u, completion_.Status & ~NVME_STATUS_PHASE_TAG);
  EXPECT_EQ(NextAdminSlot(NextAdminSlot(target)), QueueState().AdminCompletionHead);
  ExpectStateInStepWithModel(0);
  // Its identifier is free again: the next request goes out with it. The
  // commands go on.
  NVME_COMMAND_REQUEST again = AsyncEventRequest();
  ASSERT_EQ(EFI_SUCCESS, Run(again));
  EXPECT_EQ(aer.CommandId, again.CommandId);
  for (UINT16 i = 0; i <= last; i++)
    ASSERT_EQ(EFI_SUCCESS, RunAdmin()) << i;
  ExpectStateInStepWithModel(0);
}
INSTANTIATE_TEST_SUITE_P(Entries, CommandEngineAsyncEvents,
                         ::testing::Values(AsyncEventCase{"EventPosted", false, false},
                                           AsyncEventCase{"EventPostedInTheLastSlot", false, true},
                                           AsyncEventCase{"OverTheLimit", true, false},
                                           AsyncEventCase{"OverTheLimitInTheLastSlot", true, true}),
                         [](const ::testing::TestParamInfo<AsyncEventCase> &p) { return std::string(p.param.name); });

// An event that arrives while a command is awaited: the request's entry
// lands where the command's completion was expected, the command's in the
// next slot.
TEST_F(CommandEngine, EventDuringTheWaitIsTakenOffBeforeTheCommand) {
  NVME_COMMAND_REQUEST aer = AsyncEventRequest();
  ASSERT_EQ(EFI_SUCCESS, Run(aer));
  Model().InjectFault({.kind = sim::NvmeFaultKind::DelayCompletion, .queueId = 0, .delayTicks = 20000});
  Platform().Clock().ScheduleAfter(5000, [this] { Model().PostAsyncEvent(sim::nvme::aer::kTypeHealth, 0, 0x02); });
  NVME_COMMAND_REQUEST next = GetFeatures();
  const UINT16 head = QueueState().AdminCompletionHead;
  ASSERT_EQ(EFI_SUCCESS, Run(next));
  EXPECT_EQ(next.CommandId, completion_.CommandId);
  EXPECT_EQ(NextAdminSlot(NextAdminSlot(head)), QueueState().AdminCompletionHead);
  EXPECT_EQ(0u, Model().OutstandingAsyncEvents());
  ExpectStateInStepWithModel(0);
}

// The driver remembers a bounded number of outstanding requests; one more is
// refused before anything is written.
class CommandEngineManyEvents : public CommandEngine {
 protected:
  void ConfigureController(sim::NvmeControllerConfig &config) override { config.asyncEventLimit = 15; }
  void ConfigurePeer(NVME_PEER_OPTIONS &options) override {
    CommandEngine::ConfigurePeer(options);
    options.AdminQueueSize = 31;
  }
};

TEST_F(CommandEngineManyEvents, RequestBeyondWhatIsRememberedIsRefusedUntouched) {
  for (int i = 0; i < NVME_SMM_TRACKED_ASYNC_EVENTS; i++) {
    NVME_COMMAND_REQUEST aer = AsyncEventRequest();
    ASSERT_EQ(EFI_SUCCESS, Run(aer)) << i;
  }
  const NVME_QUEUE_STATE before = QueueState();
  const uint64_t seen = Model().CommandsSeen();
  NVME_COMMAND_REQUEST aer = AsyncEventRequest();
  aer.CommandId = 0x4321;
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Run(aer));
  EXPECT_EQ(0x4321, aer.CommandId);
  EXPECT_EQ(0, std::memcmp(&before, &QueueState(), sizeof(before)));
  EXPECT_EQ(seen, Model().CommandsSeen());
  ASSERT_EQ(EFI_SUCCESS, RunAdmin());
}

// Only an admin command with that opcode is left outstanding. On an I/O
// queue 0x0C is another command (Verify, in the NVM command set) with a
// completion of its own: left unawaited, that completion would be taken for
// the next command's, which goes out with the same identifier.
TEST_F(CommandEngine, IoCommandWithTheAsyncEventOpcodeIsAwaited) {
  uint8_t *buffer = DxeBuffer(4096);
  const UINT16 id = QueueState().IoCommandId;
  NVME_COMMAND_REQUEST verify = ReadOneBlock(buffer);
  verify.Opcode = NVME_ADMIN_ASYNC_EVENT_REQUEST;
  EXPECT_EQ(EFI_DEVICE_ERROR, Run(verify));  // the model has no such command: Invalid Opcode
  EXPECT_EQ(id, completion_.CommandId);
  EXPECT_EQ(1u, completion_.SqId);
  EXPECT_EQ(sim::nvme::StatusField(0, sim::nvme::sc::kInvalidOpcode), completion_.Status & ~NVME_STATUS_PHASE_TAG);
  EXPECT_EQ((UINT16)(id + 1), QueueState().IoCommandId);
  ExpectStateInStepWithModel(1);

  NVME_COMMAND_REQUEST read = ReadOneBlock(buffer);
  ASSERT_EQ(EFI_SUCCESS, Run(read));
  EXPECT_EQ((UINT16)(id + 1), completion_.CommandId);
  EXPECT_EQ(0, completion_.Status & ~NVME_STATUS_PHASE_TAG);
  ExpectStateInStepWithModel(1);
  EXPECT_EQ(0u, Model().ViolationCount(sim::NvmeViolationKind::CompletionHeadAhead));
}

struct ErrorStatus {
  const char *name;
  uint8_t sct, sc;
};
class CommandEngineErrors : public CommandEngine, public ::testing::WithParamInterface<ErrorStatus> {};

TEST_P(CommandEngineErrors, ErrorCompletionIsConsumedAndReported) {
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::ReturnStatus;
  fault.queueId = 0;
  fault.sct = GetParam().sct;
  fault.sc = GetParam().sc;
  Model().InjectFault(fault);
  const UINT16 id = QueueState().AdminCommandId;
  EXPECT_EQ(EFI_DEVICE_ERROR, RunAdmin());
  EXPECT_EQ(id, completion_.CommandId);
  EXPECT_EQ(sim::nvme::StatusField(GetParam().sct, GetParam().sc), completion_.Status & ~NVME_STATUS_PHASE_TAG);
  EXPECT_EQ((UINT16)(id + 1), QueueState().AdminCommandId);
  EXPECT_EQ(completion_.SqHead, QueueState().AdminCompletionHead);
  EXPECT_EQ(0u, Controller()->QueueRecoveryState);
  ExpectStateInStepWithModel(0);
  EXPECT_EQ(EFI_SUCCESS, RunAdmin());
}
INSTANTIATE_TEST_SUITE_P(Codes, CommandEngineErrors,
                         ::testing::Values(ErrorStatus{"InvalidField", 0, sim::nvme::sc::kInvalidField},
                                           ErrorStatus{"TypeOnly", 1, 0}, ErrorStatus{"MediaError", 2, 0x81}),
                         [](const ::testing::TestParamInfo<ErrorStatus> &p) { return std::string(p.param.name); });

TEST_F(CommandEngine, StatusBitsFifteenToTwelveAreIgnored) {
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::StatusHighBits;
  fault.value = 0xF;
  Model().InjectFault(fault);
  EXPECT_EQ(EFI_SUCCESS, RunAdmin());
  EXPECT_EQ(0xF000, completion_.Status & 0xF000);
}

struct Unmatched {
  const char *name;
  sim::NvmeFaultKind kind;
};
class CommandEngineUnmatched : public CommandEngine, public ::testing::WithParamInterface<Unmatched> {};

// An entry that is not ours is never consumed: the wait runs out its budget
// of TimeoutMs of checks and the controller is failed for good.
TEST_P(CommandEngineUnmatched, TimesOutAfterTheFullBudgetAndFailsTheController) {
  sim::NvmeFault fault;
  fault.kind = GetParam().kind;
  Model().InjectFault(fault);
  const NVME_QUEUE_STATE before = QueueState();
  NVME_COMMAND_REQUEST r = GetFeatures();
  r.TimeoutMs = 3;
  const uint64_t reads = PmReads();
  EXPECT_EQ(EFI_TIMEOUT, Run(r));
  EXPECT_EQ(3 * kPollReadsPerMs, PmReads() - reads);  // one stall after each check
  EXPECT_EQ(before.AdminCommandId, QueueState().AdminCommandId);
  EXPECT_EQ(before.AdminCompletionHead, QueueState().AdminCompletionHead);
  EXPECT_EQ(before.AdminSubmissionHead, QueueState().AdminSubmissionHead);
  EXPECT_EQ(1u, Controller()->QueueRecoveryState);
  const uint64_t seen = Model().CommandsSeen();
  EXPECT_EQ(EFI_DEVICE_ERROR, RunAdmin());
  EXPECT_EQ(seen, Model().CommandsSeen());
}
INSTANTIATE_TEST_SUITE_P(Faults, CommandEngineUnmatched,
                         ::testing::Values(Unmatched{"Dropped", sim::NvmeFaultKind::DropCompletion},
                                           Unmatched{"WrongCommandId", sim::NvmeFaultKind::WrongCommandId},
                                           Unmatched{"WrongSqId", sim::NvmeFaultKind::WrongSqId},
                                           Unmatched{"StalePhase", sim::NvmeFaultKind::StalePhase}),
                         [](const ::testing::TestParamInfo<Unmatched> &p) { return std::string(p.param.name); });

// With a PM timer that never moves (a wrong port, a timer switched off) the
// 10 us stalls take no time; the wait still ends, as a time-out.
TEST_F(CommandEngine, StoppedTimerEndsTheWaitAsATimeOut) {
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::DropCompletion;
  Model().InjectFault(fault);
  platform_->SetPmTimerStep(0);
  EXPECT_EQ(EFI_TIMEOUT, RunAdmin());
  EXPECT_EQ(1u, Controller()->QueueRecoveryState);
}

// A completion that arrives while the wait's last stall runs is in the
// queue when the wait ends: the command completes and the controller is not
// failed. The last stall is the one that spends the budget, or one that
// finds the PM timer stopped (then the 100,000 reads it made are the only
// measure of time the wait has). One that arrives after the last look times
// out and fails the controller as before.
struct LateCase {
  const char *name;
  bool timerStopped;
  UINT32 timeoutMs;
  uint64_t delayTicks;  // after the doorbell; the clock moves kTicksPerPmRead ticks a read
  EFI_STATUS expected;
};
void PrintTo(const LateCase &c, std::ostream *os) { *os << c.name; }
class CommandEngineLate : public CommandEngine, public ::testing::WithParamInterface<LateCase> {};

TEST_P(CommandEngineLate, CompletionInTheQueueAtTheEndIsTaken) {
  const LateCase &c = GetParam();
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::DelayCompletion;
  fault.delayTicks = c.delayTicks;
  Model().InjectFault(fault);
  if (c.timerStopped) {
    platform_->SetPmTimerReading([](uint64_t, uint64_t) { return 0x123456u; });
  }
  const UINT16 id = QueueState().AdminCommandId;
  NVME_COMMAND_REQUEST r = GetFeatures();
  r.TimeoutMs = c.timeoutMs;
  EXPECT_EQ(c.expected, Run(r));
  const bool completed = c.expected == EFI_SUCCESS;
  EXPECT_EQ(completed ? 0u : 1u, Controller()->QueueRecoveryState);
  if (completed) {
    EXPECT_EQ(id, completion_.CommandId);
    EXPECT_EQ((UINT16)(id + 1), QueueState().AdminCommandId);
    ExpectStateInStepWithModel(0);
  }
}
INSTANTIATE_TEST_SUITE_P(Waits, CommandEngineLate,
                         ::testing::Values(
                             // The timer stops: the first stall gives up after 100,000 reads, and
                             // the completion came 50 reads in.
                             LateCase{"TimerStoppedCompletionDuringTheStall", true, 1000, 50 * kTicksPerPmRead,
                                      EFI_SUCCESS},
                             // 1 ms is kPollReadsPerMs reads, two a poll: the completion lands
                             // in the last stall, or just after the last look.
                             LateCase{"CompletionDuringTheLastStall", false, 1,
                                      (kPollReadsPerMs - 1) * kTicksPerPmRead + kTicksPerPmRead / 2, EFI_SUCCESS},
                             LateCase{"CompletionAfterTheLastLook", false, 1,
                                      kPollReadsPerMs * kTicksPerPmRead + kTicksPerPmRead / 2, EFI_TIMEOUT}),
                         [](const ::testing::TestParamInfo<LateCase> &p) { return std::string(p.param.name); });

TEST_F(CommandEngine, FatalStatusAbortsAtTheFirstPoll) {
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::FatalBeforePosting;
  Model().InjectFault(fault);
  const NVME_QUEUE_STATE before = QueueState();
  const uint64_t reads = PmReads();
  EXPECT_EQ(EFI_ABORTED, RunAdmin());
  EXPECT_EQ(reads, PmReads());  // no stall
  EXPECT_EQ(before.AdminCommandId, QueueState().AdminCommandId);
  EXPECT_EQ(before.AdminCompletionHead, QueueState().AdminCompletionHead);
  EXPECT_EQ(1u, Controller()->QueueRecoveryState);
  EXPECT_EQ(EFI_DEVICE_ERROR, RunAdmin());
}

TEST_F(CommandEngine, RecoveryStateOtherThanZeroOrOneIsLeftAsItIs) {
  Controller()->QueueRecoveryState = 2;
  ASSERT_EQ(EFI_SUCCESS, RunAdmin());
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::DropCompletion;
  Model().InjectFault(fault);
  NVME_COMMAND_REQUEST r = GetFeatures();
  r.TimeoutMs = 1;
  EXPECT_EQ(EFI_TIMEOUT, Run(r));
  EXPECT_EQ(2u, Controller()->QueueRecoveryState);
}

// A time-out of 0 would make an endless wait; it gets the time-out every
// command of the driver gets.
TEST_F(CommandEngine, ZeroTimeoutWaitsTheDriversTimeOut) {
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::DropCompletion;
  Model().InjectFault(fault);
  NVME_COMMAND_REQUEST r = GetFeatures();
  r.TimeoutMs = 0;
  const uint64_t reads = PmReads();
  EXPECT_EQ(EFI_TIMEOUT, Run(r));
  EXPECT_EQ(kSmmCommandTimeoutMs * kPollReadsPerMs, PmReads() - reads);
}

TEST_F(CommandEngine, QueueWithoutValidatedDoorbellsIsRefused) {
  const NVME_QUEUE_STATE before = QueueState();
  const uint64_t seen = Model().CommandsSeen();
  for (UINT16 qid : {2, 7, 0xFFFF}) {
    NVME_COMMAND_REQUEST r = GetFeatures();
    r.QueueId = qid;
    r.CommandId = 0x4321;
    EXPECT_EQ(EFI_INVALID_PARAMETER, Run(r)) << qid;
    EXPECT_EQ(0x4321, r.CommandId);
  }
  EXPECT_EQ(0, std::memcmp(&before, &QueueState(), sizeof(before)));
  EXPECT_EQ(seen, Model().CommandsSeen());
}

// Positions in the shared state that point past the queue would make the
// slot, or the watched entry, lie outside the validated queue memory.
TEST_F(CommandEngine, PositionsOutsideTheQueueAreRefused) {
  NVME_QUEUE_STATE &s = QueueState();
  const NVME_QUEUE_STATE good = s;
  const uint64_t seen = Model().CommandsSeen();
  s.AdminSubmissionTail = Controller()->AdminSubmissionQueueSize + 1;
  EXPECT_EQ(EFI_DEVICE_ERROR, RunAdmin());
  s = good;
  s.AdminCompletionHead = 0x8000;
  EXPECT_EQ(EFI_DEVICE_ERROR, RunAdmin());
  EXPECT_EQ(seen, Model().CommandsSeen());
  s = good;
  EXPECT_EQ(EFI_SUCCESS, RunAdmin());
}

// Rewrites the SqHead of every completion the controller posts, as a broken
// or hostile device would.
class SqHeadTamperer : public sim::MmioDevice {
 public:
  SqHeadTamperer(sim::NvmeController &model, NVME_CONTROLLER_RECORD *controller, const NVME_QUEUE_STATE &state)
      : model_(model), controller_(controller), state_(state) {}
  uint32_t Read32(uint64_t offset) override { return model_.Read32(offset); }
  void Write32(uint64_t offset, uint32_t value) override {
    const uint16_t head = state_.AdminCompletionHead;
    model_.Write32(offset, value);
    if (offset == NvmeSubmissionDoorbell(0, controller_->DoorBellStride) && armed_) {
      auto *entry = reinterpret_cast<NVME_COMPLETION_ENTRY *>(controller_->AdminCompletionAligned) + head;
      entry->SqHead = 0x7FFF;
      armed_ = false;
    }
  }
  bool armed_ = true;

 private:
  sim::NvmeController &model_;
  NVME_CONTROLLER_RECORD *controller_;
  const NVME_QUEUE_STATE &state_;
};

TEST_F(CommandEngine, ReportedHeadPastTheQueueIsConsumedAndKeptInRange) {
  SqHeadTamperer tamperer(Model(), Controller(), QueueState());
  const uint64_t length = Model().RegisterSpaceSize();
  platform_->Mmio().Detach(&Model());
  platform_->Mmio().Attach(Bar(), length, &tamperer);
  const UINT16 id = QueueState().AdminCommandId;
  EXPECT_EQ(EFI_DEVICE_ERROR, RunAdmin());
  EXPECT_EQ((UINT16)(id + 1), QueueState().AdminCommandId);
  EXPECT_EQ(QueueState().AdminSubmissionTail, QueueState().AdminSubmissionHead);
  EXPECT_EQ(QueueState().AdminSubmissionTail, QueueState().AdminCompletionHead);
  EXPECT_EQ(0u, Controller()->QueueRecoveryState);
  ExpectStateInStepWithModel(0);
  EXPECT_EQ(EFI_SUCCESS, RunAdmin());
  platform_->Mmio().Detach(&tamperer);
  platform_->Mmio().Attach(Bar(), length, &Model());
}

// Stands in for another processor, or a DMA device, that rewrites the shared
// queue state in DXE memory while SMM runs: right after the model has taken
// the admin submission doorbell (and, at zero latency, posted the
// completion), the test's rewrite runs once.
class QueueStateRewriter : public sim::MmioDevice {
 public:
  QueueStateRewriter(sim::NvmeController &model, const NVME_CONTROLLER_RECORD *controller,
                     std::function<void()> rewrite)
      : model_(model), controller_(controller), rewrite_(std::move(rewrite)) {}
  uint32_t Read32(uint64_t offset) override { return model_.Read32(offset); }
  void Write32(uint64_t offset, uint32_t value) override {
    model_.Write32(offset, value);
    if (offset == NvmeSubmissionDoorbell(0, controller_->DoorBellStride) && rewrite_) {
      auto rewrite = std::move(rewrite_);
      rewrite_ = nullptr;
      rewrite();
    }
  }

 private:
  sim::NvmeController &model_;
  const NVME_CONTROLLER_RECORD *controller_;
  std::function<void()> rewrite_;
};

class CommandEngineSharedState : public CommandEngine {
 protected:
  void Interpose(std::function<void()> rewrite) {
    rewriter_ = std::make_unique<QueueStateRewriter>(Model(), Controller(), std::move(rewrite));
    platform_->Mmio().Detach(&Model());
    platform_->Mmio().Attach(Bar(), Model().RegisterSpaceSize(), rewriter_.get());
  }
  void TearDown() override {
    if (rewriter_) {
      platform_->Mmio().Detach(rewriter_.get());
      platform_->Mmio().Attach(Bar(), Model().RegisterSpaceSize(), &Model());
    }
    CommandEngine::TearDown();
  }
  std::unique_ptr<QueueStateRewriter> rewriter_;
};

// The completion head was checked before the submission; a head moved
// afterwards, to another slot, must not be the one watched: the wait watches
// the slot it checked, where the controller posts.
TEST_F(CommandEngineSharedState, CompletionHeadMovedAfterItsCheckIsNotWatched) {
  NVME_QUEUE_STATE &s = QueueState();
  const UINT16 head = s.AdminCompletionHead;
  const UINT16 elsewhere = (UINT16)((head + 3) % (Controller()->AdminCompletionQueueSize + 1u));
  Interpose([&s, elsewhere] { s.AdminCompletionHead = elsewhere; });
  const UINT16 id = s.AdminCommandId;
  const uint64_t polls = PmReads();
  EXPECT_EQ(EFI_SUCCESS, RunAdmin());
  EXPECT_EQ(polls, PmReads());  // completed at the first look, no poll
  EXPECT_EQ(id, completion_.CommandId);
  EXPECT_EQ(completion_.SqHead, s.AdminCompletionHead);
  EXPECT_EQ(0u, Controller()->QueueRecoveryState);
  ExpectStateInStepWithModel(0);
}

// A reported head past the queue is replaced by the tail: the tail this
// command left, never one rewritten in shared memory since, which would go
// unchecked into both heads and the completion head doorbell.
TEST_F(CommandEngineSharedState, ReportedHeadPastTheQueueFallsBackToOurOwnTail) {
  NVME_QUEUE_STATE &s = QueueState();
  const NVME_CONTROLLER_RECORD *c = Controller();
  const UINT16 head = s.AdminCompletionHead;
  const UINT16 tail = s.AdminSubmissionTail;
  const UINT16 ours = tail == c->AdminSubmissionQueueSize ? 0 : (UINT16)(tail + 1);
  Interpose([&s, c, head] {
    reinterpret_cast<NVME_COMPLETION_ENTRY *>(c->AdminCompletionAligned)[head].SqHead = 0x7FFF;
    s.AdminSubmissionTail = 0x7FFF;
  });
  EXPECT_EQ(EFI_DEVICE_ERROR, RunAdmin());
  EXPECT_EQ(ours, s.AdminSubmissionHead);
  EXPECT_EQ(ours, s.AdminCompletionHead);
  EXPECT_EQ(ours, Model().CompletionQueue(0).head);  // the head doorbell
  ExpectNoViolations();
  // The rewritten tail itself is refused by the next command's check.
  EXPECT_EQ(EFI_DEVICE_ERROR, RunAdmin());
  s.AdminSubmissionTail = ours;
  EXPECT_EQ(EFI_SUCCESS, RunAdmin());
  ExpectStateInStepWithModel(0);
}

// Stands in for another processor that rewrites the caller's request while
// the command runs. The request's page is made read-only; the first write
// the engine makes to it (the CommandId it hands back to the caller) is
// caught, the page made writable again, and the request rewritten, once,
// before that write goes ahead.
class RequestRewriter {
 public:
  RequestRewriter(void *page, std::function<void()> rewrite) : page_(page), rewrite_(std::move(rewrite)) {
    struct sigaction action = {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_);
    active_ = this;
    mprotect(page_, 4096, PROT_READ);
  }
  ~RequestRewriter() {
    mprotect(page_, 4096, PROT_READ | PROT_WRITE);
    active_ = nullptr;
    sigaction(SIGSEGV, &previous_, nullptr);
  }
  bool Fired() const { return fired_; }

 private:
  static void OnFault(int, siginfo_t *info, void *) {
    RequestRewriter *self = active_;
    const auto *address = static_cast<uint8_t *>(info->si_addr);
    const auto *page = static_cast<uint8_t *>(self != nullptr ? self->page_ : nullptr);
    if (self == nullptr || address < page || address >= page + 4096) {
      signal(SIGSEGV, SIG_DFL);  // not ours: the access faults again and ends the program
      return;
    }
    mprotect(self->page_, 4096, PROT_READ | PROT_WRITE);
    self->fired_ = true;
    self->rewrite_();
  }
  static inline RequestRewriter *active_ = nullptr;
  void *page_;
  std::function<void()> rewrite_;
  struct sigaction previous_ = {};
  bool fired_ = false;
};

// The request is read once: a request rewritten after the engine looked at
// it (here an awaited Get Features turned into an Asynchronous Event Request,
// which completes only on an event) is still submitted and awaited as the
// command that was decided on.
TEST_F(CommandEngine, RequestRewrittenDuringTheCommandIsSubmittedAsItWasRead) {
  auto *request = static_cast<NVME_COMMAND_REQUEST *>(platform_->AllocateDxe(4096, {.align = 4096}));
  *request = GetFeatures();
  request->TimeoutMs = 5;
  const UINT16 id = QueueState().AdminCommandId;
  const UINT16 tail = QueueState().AdminSubmissionTail;
  EFI_STATUS status;
  {
    RequestRewriter rewriter(request, [request] {
      request->Opcode = NVME_ADMIN_ASYNC_EVENT_REQUEST;
      request->TimeoutMs = 0;
    });
    status = RunNvmeCommand(Controller(), request, &completion_);
    EXPECT_TRUE(rewriter.Fired());
  }
  EXPECT_EQ(EFI_SUCCESS, status);
  EXPECT_EQ(NVME_ADMIN_GET_FEATURES, Controller()->AdminSubmissionAligned[64u * tail]);
  EXPECT_EQ(0u, Model().OutstandingAsyncEvents());
  EXPECT_EQ(id, completion_.CommandId);
  EXPECT_EQ(id, request->CommandId);  // the caller still learns its identifier
  EXPECT_EQ(0u, Controller()->QueueRecoveryState);
  ExpectStateInStepWithModel(0);
}

// The DXE driver and this driver continue each other's identifiers, heads
// and phases on both queues, over several passes through each queue.
TEST_F(CommandEngine, DxeAndSmmCommandsInterleaveOverSeveralWraps) {
  uint8_t *buffer = DxeBuffer(4096);
  const size_t rounds = 4 * (Controller()->AdminSubmissionQueueSize + 1u);
  for (size_t i = 0; i < rounds; i++) {
    const NVME_QUEUE_STATE before = QueueState();
    NVME_COMMAND_REQUEST smmAdmin = GetFeatures();
    ASSERT_EQ(EFI_SUCCESS, Run(smmAdmin)) << i;
    EXPECT_EQ(before.AdminCommandId, smmAdmin.CommandId);
    NVME_COMMAND_REQUEST smmIo = ReadOneBlock(buffer);
    ASSERT_EQ(EFI_SUCCESS, Run(smmIo)) << i;
    EXPECT_EQ(before.IoCommandId, smmIo.CommandId);

    NVME_COMMAND_REQUEST dxeAdmin = GetFeatures();
    NVME_COMPLETION_ENTRY dxeCompletion{};
    ASSERT_EQ(EFI_SUCCESS, NvmePeerRunCommand(&Peer(), &dxeAdmin, &dxeCompletion)) << i;
    EXPECT_EQ((UINT16)(before.AdminCommandId + 1), dxeCompletion.CommandId);
    NVME_COMMAND_REQUEST dxeIo = ReadOneBlock(buffer);
    ASSERT_EQ(EFI_SUCCESS, NvmePeerRunCommand(&Peer(), &dxeIo, &dxeCompletion)) << i;
    EXPECT_EQ((UINT16)(before.IoCommandId + 1), dxeCompletion.CommandId);

    EXPECT_EQ((UINT16)(before.AdminCommandId + 2), QueueState().AdminCommandId);
    EXPECT_EQ((UINT16)(before.IoCommandId + 2), QueueState().IoCommandId);
    ExpectStateInStepWithModel(0);
    ExpectStateInStepWithModel(1);
  }
}

// Records the I/O queue pair's doorbell writes, and at each submission tail
// doorbell whether the controller had been given back every entry the
// drivers had taken off the completion queue.
class IoDoorbellRecorder : public sim::MmioDevice {
 public:
  IoDoorbellRecorder(sim::NvmeController &model, const NVME_CONTROLLER_RECORD *controller,
                     const NVME_QUEUE_STATE &state)
      : model_(model), controller_(controller), state_(state) {}
  uint32_t Read32(uint64_t offset) override { return model_.Read32(offset); }
  void Write32(uint64_t offset, uint32_t value) override {
    if (offset == NvmeSubmissionDoorbell(1, controller_->DoorBellStride)) {
      writes.push_back('T');
      if (model_.CompletionQueue(1).head != state_.IoCompletionHead)
        unreleasedAtSubmission++;
    } else if (offset == NvmeCompletionDoorbell(1, controller_->DoorBellStride)) {
      writes.push_back('H');
    }
    model_.Write32(offset, value);
  }
  std::string writes;
  int unreleasedAtSubmission = 0;

 private:
  sim::NvmeController &model_;
  const NVME_CONTROLLER_RECORD *controller_;
  const NVME_QUEUE_STATE &state_;
};

// An I/O entry is given back to the controller with the next command on the
// queue, by either driver: its head doorbell, then its tail doorbell, two
// writes a command, and no command is submitted while an entry taken off is
// still the controller's. Over several wraps of the 8-entry queue a release
// left out would also fill the completion queue and stop the commands.
TEST_F(CommandEngine, IoEntriesGoBackWithTheNextCommandOfEitherDriver) {
  IoDoorbellRecorder recorder(Model(), Controller(), QueueState());
  const uint64_t length = Model().RegisterSpaceSize();
  platform_->Mmio().Detach(&Model());
  platform_->Mmio().Attach(Bar(), length, &recorder);
  uint8_t *buffer = DxeBuffer(4096);
  const size_t rounds = 3 * (Controller()->Queue1CompletionQueueSize + 1u);
  std::string expected;
  for (size_t i = 0; i < rounds; i++) {
    NVME_COMMAND_REQUEST smmIo = ReadOneBlock(buffer);
    ASSERT_EQ(EFI_SUCCESS, Run(smmIo)) << i;
    NVME_COMMAND_REQUEST dxeIo = ReadOneBlock(buffer);
    NVME_COMPLETION_ENTRY dxeCompletion{};
    ASSERT_EQ(EFI_SUCCESS, NvmePeerRunCommand(&Peer(), &dxeIo, &dxeCompletion)) << i;
    expected += "HTHT";
  }
  EXPECT_EQ(expected, recorder.writes);
  EXPECT_EQ(0, recorder.unreleasedAtSubmission);
  // The last entry stays the controller's until the next command.
  EXPECT_EQ(NextSlot(Model().CompletionQueue(1).head, Controller()->Queue1CompletionQueueSize),
            QueueState().IoCompletionHead);
  ExpectStateInStepWithModel(1);
  platform_->Mmio().Detach(&recorder);
  platform_->Mmio().Attach(Bar(), length, &Model());
}

TEST_F(CommandEngine, WaitThatStartsAtSlotZeroExpectsTheOtherPhase) {
  // Walk the admin queue to its last slot, then show the stored phase flips
  // exactly when a wait starts at completion head 0.
  while (QueueState().AdminCompletionHead != 0)
    ASSERT_EQ(EFI_SUCCESS, RunAdmin());
  const UINT8 phase = QueueState().AdminPhase;
  ASSERT_EQ(EFI_SUCCESS, RunAdmin());
  EXPECT_EQ(phase ^ 1, QueueState().AdminPhase);
  ASSERT_NE(0u, QueueState().AdminCompletionHead);
  ASSERT_EQ(EFI_SUCCESS, RunAdmin());
  EXPECT_EQ(phase ^ 1, QueueState().AdminPhase);
}

// ---- Whole entries out and back --------------------------------------------------------------
// The 64 bytes a caller hands in reach the controller unchanged but for the
// identifier, on either queue; a command whose result is completion dword 0
// (Get Features) gives the caller exactly the 16 bytes the controller posted.
struct WholeEntryCase {
  const char *name;
  bool admin;
};
class CommandEngineWholeEntries : public CommandEngine, public ::testing::WithParamInterface<WholeEntryCase> {};

TEST_P(CommandEngineWholeEntries, GoOutAndComeBackWhole) {
  uint8_t *buffer = DxeBuffer(4096);
  constexpr UINT32 kInterruptCoalescing = 0x08, kSetting = 0x0A05;
  if (GetParam().admin) {
    NVME_COMMAND_REQUEST set = GetFeatures();
    set.Opcode = NVME_ADMIN_SET_FEATURES;
    set.Cdw10 = kInterruptCoalescing;
    set.Cdw11 = kSetting;
    ASSERT_EQ(EFI_SUCCESS, Run(set));
  }
  NVME_COMMAND_REQUEST r = GetParam().admin ? GetFeatures() : ReadOneBlock(buffer);
  if (GetParam().admin) {
    r.Cdw10 = kInterruptCoalescing;  // current value
  }
  // Dwords the command does not use still travel as the caller set them.
  r.Cdw2 = 0x02020202;
  r.Cdw3 = 0x03030303;
  r.Cdw13 = 0x13131313;
  r.Cdw14 = 0x14141414;
  r.Cdw15 = 0x15151515;
  if (!GetParam().admin) {
    r.Cdw12 = 0;  // one block; dwords 13-15 carry no protection information here
  }
  r.CommandId = 0xBEEF;
  const UINT16 id = GetParam().admin ? QueueState().AdminCommandId : QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Run(r));
  const sim::NvmeCommandLogEntry *fetched = Model().LastCommand();
  ASSERT_NE(nullptr, fetched);
  ASSERT_TRUE(fetched->posted);
  sim::nvme::SubmissionEntry expected = testsupport::AsSubmission(r);
  EXPECT_EQ(id, expected.CommandId);  // the engine gave it the queue's identifier
  EXPECT_TRUE(testsupport::SameSubmission(expected, fetched->entry));
  EXPECT_TRUE(testsupport::SameCompletion(fetched->completion, completion_));
  if (GetParam().admin) {
    EXPECT_EQ(kSetting, completion_.Dw0);  // the result, in completion dword 0
  }
}
INSTANTIATE_TEST_SUITE_P(Queues, CommandEngineWholeEntries,
                         ::testing::Values(WholeEntryCase{"AdminGetFeatures", true}, WholeEntryCase{"IoRead", false}),
                         [](const ::testing::TestParamInfo<WholeEntryCase> &p) { return std::string(p.param.name); });

}  // namespace
