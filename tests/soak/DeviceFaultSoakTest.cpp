// Device-fault soak: long random INT13 (software SMI 0x42 through the legacy
// caller) and exported-command workloads against two handed-off controllers
// whose model injects random faults: dropped, delayed, wrong-identifier,
// wrong-queue, stale-phase and error-status completions, fatal status before
// and after posting, and harmless high status bits.
//
// A time-out or a fatal status fails a controller for good, so the run is cut
// into epochs: each one builds a fresh platform, loads the driver, hands both
// controllers over and runs requests until both have failed or the epoch's
// share is used up. The disks outlive the epochs in a shadow copy.
//
// Oracles, checked after every request and at the end of every epoch:
//   - a request that reported success read what the disk holds, or left on
//     the disk exactly what it wrote;
//   - a request that failed reported a failure code (INT13 0x04/0x05, an EFI
//     error), and every block it addressed holds either its old or (for a
//     write) its new contents;
//   - no block outside the requests changed (whole disks compared);
//   - a controller fails for good exactly when a fault leaves it without a
//     completion, and afterwards refuses every request;
//   - SMRAM outside the driver's allocations keeps its canaries, the platform
//     saw no misuse, and the model saw no violation other than the doorbells
//     a fatal status makes unwelcome.
//
// Deterministic: epoch e draws from the run's seed and e. The short run
// is part of the suite; NVMESMM_SOAK_REQUESTS and NVMESMM_SOAK_SEED choose a
// longer run or another seed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Legacy/Int13Request.h"
#include "Nvme/Command.h"
#include "Pi/Protocols.h"
#include "core/DriverState.h"
#include "sim/LegacyCaller.h"
#include "sim/NvmeController.h"
#include "dxe/DxeNvmePeer.h"
#include "engine/CommandEngine.h"
#include "sim/SimPeerEnvironment.h"
#include "support/PlatformFixture.h"

namespace {

using sim::NvmeFaultKind;

uint64_t EnvOr(const char *name, uint64_t fallback) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 0) : fallback;
}

// One disk of the run: how the controller is built and what it must hold.
struct DiskSpec {
  uint16_t controllerNumber;
  uint8_t legacyDevice;
  uint32_t blockSize;
  uint64_t blocks;
  uint8_t mdts;       // 4 KiB << mdts per command
  uint16_t maxInt13;  // largest INT13 request, in blocks
};

const DiskSpec kDisks[] = {
    {0, 0x80, 512, 2048, 1, 40},  // 8 KiB per command: large requests are split
    {1, 0x81, 4096, 512, 2, 9},   // 16 KiB per command, bounce buffer of one full block
};
constexpr size_t kDiskCount = sizeof(kDisks) / sizeof(kDisks[0]);
constexpr uint64_t kCommandBufferBytes = 2 * 4096;  // PRP1 and PRP2, no list

enum class Path { Int13Aligned, Int13Bounced, Command };

// What a fault does to the request it hits and to the controller.
struct FaultEffect {
  bool requestFails;  // the request must report a failure
  bool requestMay;    // the request may succeed or fail
  bool latches;       // the controller is failed afterwards
};

FaultEffect EffectOf(NvmeFaultKind kind, bool longDelay) {
  switch (kind) {
    case NvmeFaultKind::DelayCompletion:
      return longDelay ? FaultEffect{true, false, true} : FaultEffect{false, false, false};
    case NvmeFaultKind::StatusHighBits:
      return {false, false, false};
    case NvmeFaultKind::ReturnStatus:
      return {true, false, false};
    // The completion is posted before the fatal status rises: the step that
    // carried it succeeds; a later step of the same request, or the next
    // request, finds the controller failed.
    case NvmeFaultKind::FatalAfterPosting:
      return {false, true, true};
    default:
      return {true, false, true};  // no completion of ours ever arrives
  }
}

const char *KindName(NvmeFaultKind kind) {
  switch (kind) {
    case NvmeFaultKind::DropCompletion:
      return "dropped";
    case NvmeFaultKind::DelayCompletion:
      return "delayed";
    case NvmeFaultKind::WrongCommandId:
      return "wrong CID";
    case NvmeFaultKind::WrongSqId:
      return "wrong SQ id";
    case NvmeFaultKind::StalePhase:
      return "stale phase";
    case NvmeFaultKind::ReturnStatus:
      return "error status";
    case NvmeFaultKind::FatalBeforePosting:
      return "CFS before posting";
    case NvmeFaultKind::FatalAfterPosting:
      return "CFS after posting";
    case NvmeFaultKind::StatusHighBits:
      return "status bits 15:12";
  }
  return "?";
}

struct Figures {
  uint64_t epochs = 0, requests = 0, int13 = 0, commands = 0, reads = 0, writes = 0;
  uint64_t succeeded = 0, failed = 0, refusedAfterFailure = 0, outOfRange = 0;
  uint64_t faultsInjected = 0, faultsFired = 0, controllersFailed = 0;
  uint64_t blocksChecked = 0, blocksWritten = 0, toleratedViolations = 0;
  std::map<std::string, uint64_t> byKind;
};

class DeviceFaultSoak : public testsupport::PlatformTest {
 protected:
  void Configure(sim::PlatformConfig &config) override { config.legacyBiosPresent = true; }

  struct Live {
    std::unique_ptr<sim::NvmeController> model;
    std::unique_ptr<sim::SimPeerEnvironment> env;
    NVME_DXE_PEER peer{};
    bool failed = false;        // as the driver must see it
    bool fatalFired = false;    // doorbells after this are the fault's doing
    bool latchPending = false;  // failed by a fatal status the driver has not met yet
  };

  void SetUp() override {
    PlatformTest::SetUp();
    seed_ = EnvOr("NVMESMM_SOAK_SEED", 20240607);
    std::mt19937_64 rng(seed_);
    for (size_t d = 0; d < kDiskCount; d++) {
      shadow_[d].resize(kDisks[d].blockSize * kDisks[d].blocks);
      for (auto &b : shadow_[d])
        b = (uint8_t)rng();
    }
  }

  void TearDown() override {
    EndEpoch();
    PlatformTest::TearDown();
  }

  // A fresh platform with the driver loaded and both controllers handed over,
  // through End of DXE, Ready to boot and Legacy boot.
  void StartEpoch() {
    sim::PlatformConfig config;
    Configure(config);
    Rebuild(config);
    ASSERT_EQ(EFI_SUCCESS, RunModuleEntry());
    for (size_t d = 0; d < kDiskCount; d++) {
      const DiskSpec &spec = kDisks[d];
      Live &live = live_[d];
      sim::NvmeControllerConfig cc;
      cc.mdts = spec.mdts;
      live.model = std::make_unique<sim::NvmeController>(Platform().Clock(), cc);
      sim::NvmeNamespaceConfig ns;
      ns.blockSize = spec.blockSize;
      ns.capacityBlocks = spec.blocks;
      ASSERT_TRUE(live.model->AddNamespace(ns));
      live.model->WriteData(1, 0, shadow_[d]);
      sim::SmmPlatform *platform = &Platform();
      live.model->SetSmramPredicate([platform](uint64_t a, uint64_t n) { return platform->OverlapsSmram(a, n); });
      const uint64_t bar = Platform().ReserveMmioRange(live.model->RegisterSpaceSize());
      ASSERT_NE(0u, bar);
      Platform().Mmio().Attach(bar, live.model->RegisterSpaceSize(), live.model.get());
      live.env = std::make_unique<sim::SimPeerEnvironment>(Platform());
      NVME_PEER_OPTIONS options;
      NvmePeerDefaultOptions(&options);
      options.ControllerNumber = spec.controllerNumber;
      options.FirstLegacyDeviceNumber = spec.legacyDevice;
      live.peer = NVME_DXE_PEER{};
      ASSERT_EQ(EFI_SUCCESS, NvmePeerStart(&live.peer, live.env->Env(), bar, &options));
      ASSERT_EQ(EFI_SUCCESS, NvmePeerHandOff(&live.peer));
      ASSERT_NE(nullptr, gNvmeSmm.ControllerTable[spec.controllerNumber]);
      live.failed = false;
      live.fatalFired = false;
      live.latchPending = false;
    }
    ASSERT_EQ(EFI_SUCCESS, Platform().SignalEndOfDxe());
    ASSERT_EQ(EFI_SUCCESS, Platform().SignalReadyToBoot());
    ASSERT_EQ(EFI_SUCCESS, Platform().SignalLegacyBoot());
    command_ = static_cast<SMM_NVME_COMMAND_PROTOCOL *>(Platform().FindSmmProtocol(gSmmNvmeCommandProtocolGuid));
    ASSERT_NE(nullptr, command_);
    caller_ = std::make_unique<sim::LegacyCaller>(Platform());
    aligned_ = caller_->AllocateBuffer(40 * 512 > 9 * 4096 ? 40 * 512 : 9 * 4096);
    bounced_ = caller_->AllocateBuffer(9 * 4096, 8);  // IoAlign 4: a start 8 bytes into a page is misaligned
    commandBuffer_ = caller_->AllocateBuffer(kCommandBufferBytes);
    ASSERT_TRUE(aligned_ && bounced_ && commandBuffer_);
    ClearMessages();
    figures_.epochs++;
  }

  // Whole-disk comparison, platform and model checks; then the epoch's
  // controllers are taken off the bus.
  void EndEpoch() {
    if (!live_[0].model)
      return;
    for (size_t d = 0; d < kDiskCount; d++) {
      Live &live = live_[d];
      const std::vector<uint8_t> disk = live.model->ReadData(1, 0, kDisks[d].blocks);
      const uint32_t bs = kDisks[d].blockSize;
      for (uint64_t lba = 0; lba < kDisks[d].blocks; lba++) {
        if (std::memcmp(disk.data() + lba * bs, shadow_[d].data() + lba * bs, bs) != 0) {
          ADD_FAILURE() << "disk " << d << " block " << lba << " changed outside every request (epoch "
                        << figures_.epochs << ")";
          std::memcpy(shadow_[d].data() + lba * bs, disk.data() + lba * bs, bs);
        }
      }
      figures_.blocksChecked += kDisks[d].blocks;
      for (const auto &v : live.model->Violations()) {
        if (live.fatalFired && v.kind == sim::NvmeViolationKind::DoorbellWhileNotReady) {
          figures_.toleratedViolations++;  // the driver cannot know of CFS before it rings
          continue;
        }
        ADD_FAILURE() << "disk " << d << ": model violation " << sim::NvmeViolationName(v.kind) << ": " << v.detail;
      }
    }
    ExpectPlatformClean();
    caller_.reset();
    for (auto &live : live_) {
      if (live.model)
        Platform().Mmio().Detach(live.model.get());
      live.env.reset();
      live.model.reset();
    }
  }

  static bool LatchIsPending(NvmeFaultKind kind, bool ok, bool wasFailed) {
    return kind == NvmeFaultKind::FatalAfterPosting && ok && !wasFailed;
  }

  uint64_t Next(uint64_t bound) { return bound == 0 ? 0 : rng_() % bound; }

  // A random fault on the request's opcode, hitting one of the commands the
  // request will send.
  struct Armed {
    bool armed = false;
    NvmeFaultKind kind{};
    bool longDelay = false;
    uint32_t skip = 0;
  };
  Armed ArmFault(Live &live, uint8_t opcode, uint32_t commands, uint32_t timeoutMs) {
    Armed a;
    if (Next(100) >= 7)
      return a;
    static const NvmeFaultKind kinds[] = {
        NvmeFaultKind::DropCompletion,     NvmeFaultKind::DelayCompletion,   NvmeFaultKind::DelayCompletion,
        NvmeFaultKind::WrongCommandId,     NvmeFaultKind::WrongSqId,         NvmeFaultKind::StalePhase,
        NvmeFaultKind::ReturnStatus,       NvmeFaultKind::ReturnStatus,      NvmeFaultKind::ReturnStatus,
        NvmeFaultKind::FatalBeforePosting, NvmeFaultKind::FatalAfterPosting, NvmeFaultKind::StatusHighBits,
    };
    sim::NvmeFault fault;
    fault.kind = kinds[Next(sizeof(kinds) / sizeof(kinds[0]))];
    fault.queueId = 1;
    fault.opcode = opcode;
    fault.skip = (uint32_t)Next(commands);
    const uint64_t budgetTicks = sim::VirtualClock::MicrosecondsToTicks((uint64_t)timeoutMs * 1000);
    a.longDelay = Next(2) == 0;
    fault.delayTicks = a.longDelay ? budgetTicks * 3 : 500 + Next(budgetTicks / 4);
    static const uint8_t errors[][2] = {{0, 0x04}, {0, 0x06}, {0, 0x80}, {1, 0x01}, {2, 0x81}, {2, 0x82}, {7, 0xFF}};
    const auto &e = errors[Next(sizeof(errors) / sizeof(errors[0]))];
    fault.sct = e[0];
    fault.sc = e[1];
    // Wrong identifiers take the model's default (the right one inverted or
    // plus one): a chosen value could happen to be the right one.
    fault.value = fault.kind == NvmeFaultKind::StatusHighBits ? (uint16_t)(1 + Next(15)) : 0;
    live.model->InjectFault(fault);
    a.armed = true;
    a.kind = fault.kind;
    a.skip = fault.skip;
    figures_.faultsInjected++;
    return a;
  }

  // Commands a request of `bytes` sends on a healthy controller.
  static uint32_t CommandsFor(const DiskSpec &spec, Path path, uint64_t blocks) {
    if (path == Path::Command)
      return 1;
    if (path == Path::Int13Bounced)
      return (uint32_t)blocks;
    const uint64_t step = 4096ull << spec.mdts;
    return (uint32_t)((blocks * spec.blockSize + step - 1) / step);
  }

  void OneRequest() {
    size_t d = Next(kDiskCount);
    // Requests to a failed controller are still made, but most of the load
    // goes where faults can still do something.
    if (live_[d].failed && !live_[1 - d].failed && Next(5) != 0)
      d = 1 - d;
    const DiskSpec &spec = kDisks[d];
    Live &live = live_[d];
    NVME_CONTROLLER_RECORD *controller = gNvmeSmm.ControllerTable[spec.controllerNumber];
    const bool write = Next(2) == 0;
    const uint8_t opcode = write ? NVME_IO_WRITE : NVME_IO_READ;
    const uint64_t r = Next(10);
    const Path path = r < 4 ? Path::Int13Aligned : r < 6 ? Path::Int13Bounced : Path::Command;
    const uint64_t maxBlocks = path == Path::Command ? kCommandBufferBytes / spec.blockSize : spec.maxInt13;
    const uint64_t blocks = 1 + Next(maxBlocks);
    // A few requests reach past the end of the namespace and must be refused.
    const bool outOfRange = Next(40) == 0;
    const uint64_t lba = outOfRange ? spec.blocks - Next(blocks) : Next(spec.blocks - blocks + 1);
    const uint64_t bytes = blocks * spec.blockSize;
    const uint32_t timeoutMs = path == Path::Command ? (uint32_t)(2 + Next(20)) : kSmmCommandTimeoutMs;
    uint8_t *buffer = path == Path::Int13Aligned ? aligned_ : path == Path::Int13Bounced ? bounced_ : commandBuffer_;

    std::vector<uint8_t> data(bytes);
    for (auto &b : data)
      b = (uint8_t)rng_();
    if (write) {
      std::memcpy(buffer, data.data(), bytes);
    } else {
      std::memset(buffer, 0xA5, bytes);
    }
    const Armed fault = outOfRange ? Armed{} : ArmFault(live, opcode, CommandsFor(spec, path, blocks), timeoutMs);
    const uint64_t sentBefore = live.model->CommandsSeenOnQueue(1);

    bool ok = false;
    std::string what;
    if (path == Path::Command) {
      NVME_COMMAND_REQUEST request{};
      request.Opcode = opcode;
      request.Nsid = 1;
      request.Prp1 = (uint64_t)(uintptr_t)buffer;
      request.Prp2 = bytes > 4096 ? (uint64_t)(uintptr_t)(buffer + 4096) : 0;
      request.Cdw10 = (uint32_t)lba;
      request.Cdw11 = (uint32_t)(lba >> 32);
      request.Cdw12 = (uint32_t)(blocks - 1);
      request.QueueId = 1;
      request.TimeoutMs = timeoutMs;
      NVME_COMPLETION_ENTRY completion{};
      const EFI_STATUS status = command_->ExecuteNvmeCommand(controller, &request, &completion);
      ok = status == EFI_SUCCESS;
      EXPECT_TRUE(ok || EFI_ERROR(status)) << "ExecuteNvmeCommand answered warning " << std::hex << status;
      if (ok) {
        EXPECT_EQ(0, completion.Status & (NVME_STATUS_SC_MASK | NVME_STATUS_SCT_MASK));
      }
      what = "command";
      figures_.commands++;
    } else {
      const auto outcome = write ? caller_->Write(spec.legacyDevice, lba, (uint16_t)blocks, buffer)
                                 : caller_->Read(spec.legacyDevice, lba, (uint16_t)blocks, buffer);
      EXPECT_EQ(EFI_SUCCESS, outcome.smiStatus);
      ok = outcome.statusCode == INT13_STATUS_SUCCESS;
      const uint8_t failure = write ? INT13_STATUS_WRITE_FAILED : INT13_STATUS_READ_FAILED;
      EXPECT_TRUE(ok || outcome.statusCode == failure)
          << "INT13 answered 0x" << std::hex << (int)outcome.statusCode << " for a failed request";
      what = path == Path::Int13Aligned ? "INT13" : "INT13 bounced";
      figures_.int13++;
    }
    figures_.requests++;
    (write ? figures_.writes : figures_.reads)++;
    (ok ? figures_.succeeded : figures_.failed)++;
    const uint64_t sent = live.model->CommandsSeenOnQueue(1) - sentBefore;
    const bool fired = fault.armed && sent > fault.skip;
    live.model->ClearFaults();

    SCOPED_TRACE(what + (write ? " write" : " read") + " disk " + std::to_string(d) + " lba " + std::to_string(lba) +
                 " blocks " + std::to_string(blocks) + (fired ? std::string(" fault ") + KindName(fault.kind) : ""));

    // What the request must have answered.
    const bool wasFailed = live.failed;
    if (wasFailed) {
      figures_.refusedAfterFailure++;
      EXPECT_FALSE(ok) << "a failed controller served a request";
      EXPECT_EQ(0u, sent) << "a failed controller was sent a command";
    } else if (outOfRange) {
      figures_.outOfRange++;
      EXPECT_FALSE(ok) << "a request past the end of the namespace succeeded";
      // The exported routine passes commands through as they are: the device
      // itself refuses the range. An INT13 request is refused whole before
      // anything is sent, on the bounce path too.
      if (path != Path::Command) {
        EXPECT_EQ(0u, sent) << "a request past the end reached the device";
      }
    } else if (fired) {
      figures_.faultsFired++;
      figures_.byKind[KindName(fault.kind)]++;
      const FaultEffect effect = EffectOf(fault.kind, fault.longDelay);
      if (effect.requestFails) {
        EXPECT_FALSE(ok) << "the fault went unreported";
      }
      if (!effect.requestFails && !effect.requestMay) {
        EXPECT_TRUE(ok) << "a harmless fault failed the request";
      }
      if (effect.latches) {
        live.failed = true;
        figures_.controllersFailed++;
      }
      if (fault.kind == NvmeFaultKind::FatalBeforePosting || fault.kind == NvmeFaultKind::FatalAfterPosting) {
        live.fatalFired = true;
      }
    } else {
      EXPECT_TRUE(ok) << "a request on a healthy controller without a fault failed";
    }
    // A fatal status raised after the last completion of a request surfaces
    // when the driver next runs a command on that controller; anything else
    // that fails the controller has done so by the time the request returns.
    if (fired && LatchIsPending(fault.kind, ok, wasFailed)) {
      live.latchPending = true;
    }
    if (live.failed && controller->QueueRecoveryState == 1) {
      live.latchPending = false;
    }
    if (live.failed && !live.latchPending) {
      EXPECT_EQ(1u, controller->QueueRecoveryState) << "the controller was not failed";
    }
    if (!live.failed) {
      EXPECT_EQ(0u, controller->QueueRecoveryState) << "the controller was failed without cause";
    }

    // The disk and the caller's buffer.
    const uint32_t bs = spec.blockSize;
    const uint64_t inside = outOfRange ? spec.blocks - lba : blocks;
    const std::vector<uint8_t> disk = live.model->ReadData(1, lba, inside);
    uint8_t *old = shadow_[d].data() + lba * bs;
    for (uint64_t b = 0; b < inside; b++) {
      const uint8_t *now = disk.data() + b * bs;
      const bool isOld = std::memcmp(now, old + b * bs, bs) == 0;
      const bool isNew = write && std::memcmp(now, data.data() + b * bs, bs) == 0;
      if (write && ok) {
        EXPECT_TRUE(isNew) << "block " << lba + b << " reported written is not on the disk";
      } else {
        EXPECT_TRUE(isOld || isNew) << "block " << lba + b << " holds neither its old nor its new contents";
      }
      if (!ok && !write) {
        EXPECT_TRUE(isOld) << "a failed read changed block " << lba + b;
      }
      figures_.blocksChecked++;
      if (isNew && !isOld)
        figures_.blocksWritten++;
    }
    if (!write && ok) {
      EXPECT_EQ(0, std::memcmp(buffer, old, bytes)) << "a successful read returned other data than the disk holds";
    }
    if (inside != 0) {
      std::memcpy(old, disk.data(), inside * bs);
    }
  }

  void Run(uint64_t requests, uint64_t perEpoch) {
    uint64_t done = 0;
    for (uint64_t epoch = 0; done < requests && !HasFailure(); epoch++) {
      std::seed_seq epochSeed{(uint32_t)seed_, (uint32_t)(seed_ >> 32), (uint32_t)epoch};
      rng_.seed(epochSeed);
      StartEpoch();
      if (HasFailure())
        return;
      for (uint64_t i = 0; i < perEpoch && done < requests && !HasFailure(); i++, done++) {
        if (live_[0].failed && live_[1].failed && Next(4) != 0)
          break;  // keep a few refusals, then move on
        OneRequest();
      }
      EndEpoch();
    }
    std::printf("soak seed %llu: %llu epochs, %llu requests (%llu INT13, %llu commands; %llu reads, %llu writes)\n",
                (unsigned long long)seed_, (unsigned long long)figures_.epochs, (unsigned long long)figures_.requests,
                (unsigned long long)figures_.int13, (unsigned long long)figures_.commands,
                (unsigned long long)figures_.reads, (unsigned long long)figures_.writes);
    std::printf("soak: %llu succeeded, %llu failed (%llu refused by a failed controller, %llu past the end)\n",
                (unsigned long long)figures_.succeeded, (unsigned long long)figures_.failed,
                (unsigned long long)figures_.refusedAfterFailure, (unsigned long long)figures_.outOfRange);
    std::printf("soak: %llu faults injected, %llu fired, %llu controllers failed for good\n",
                (unsigned long long)figures_.faultsInjected, (unsigned long long)figures_.faultsFired,
                (unsigned long long)figures_.controllersFailed);
    for (const auto &[kind, count] : figures_.byKind) {
      std::printf("soak:   %-20s %llu\n", kind.c_str(), (unsigned long long)count);
    }
    std::printf("soak: %llu blocks checked, %llu blocks written, %llu doorbells after CFS tolerated\n",
                (unsigned long long)figures_.blocksChecked, (unsigned long long)figures_.blocksWritten,
                (unsigned long long)figures_.toleratedViolations);
  }

  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::vector<uint8_t> shadow_[kDiskCount];
  Live live_[kDiskCount];
  std::unique_ptr<sim::LegacyCaller> caller_;
  SMM_NVME_COMMAND_PROTOCOL *command_ = nullptr;
  uint8_t *aligned_ = nullptr, *bounced_ = nullptr, *commandBuffer_ = nullptr;
  Figures figures_;
};

TEST_F(DeviceFaultSoak, RandomRequestsUnderRandomDeviceFaultsLoseNoData) {
  Run(EnvOr("NVMESMM_SOAK_REQUESTS", 2000), EnvOr("NVMESMM_SOAK_REQUESTS_PER_EPOCH", 150));
  EXPECT_GT(figures_.faultsFired, 0u);
}

}  // namespace
