// The legacy INT13 service: requests raised by the simulated legacy caller
// through software SMI 0x42 against a handed-off controller, with the data
// checked in the controller model's backing store.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bootphase/LegacyInt13.h"
#include "core/DriverState.h"
#include "core/SharedBuffers.h"
#include "sim/LegacyCaller.h"
#include "support/HandedOffFixture.h"

namespace {

constexpr uint8_t kDevice = 0x80;  // the peer numbers namespaces from 0x80
constexpr uint8_t kUntouched = 0xEE;

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i)
    v[i] = (uint8_t)(seed + i * 7 + (i >> 9));
  return v;
}

class Int13Test : public testsupport::HandedOffTest {
 protected:
  void Configure(sim::PlatformConfig &config) override { config.legacyBiosPresent = true; }

  void SetUp() override {
    HandedOffTest::SetUp();
    if (HasFatalFailure())
      return;
    Platform().SignalEndOfDxe();
    ASSERT_EQ(Platform().SwSmiHandlers().size(), 1u);
    caller_ = std::make_unique<sim::LegacyCaller>(Platform());
    blockSize_ = Namespace()->NvmeBlockIO.Media->BlockSize;
    disk_ = Pattern(16 * blockSize_, 0x31);
    Model().WriteData(1, 0, disk_);
  }
  void TearDown() override {
    caller_.reset();
    HandedOffTest::TearDown();
  }
  void Boot(bool readyToBoot = true, bool legacyBoot = true) {
    if (readyToBoot)
      Platform().SignalReadyToBoot();
    if (legacyBoot)
      Platform().SignalLegacyBoot();
    Model().ResetCounters();
  }
  EFI_BLOCK_IO_MEDIA *Media() { return Namespace()->NvmeBlockIO.Media; }
  uint64_t IoCommands() { return Model().CommandsSeenOnQueue(1); }
  std::vector<uint8_t> Disk(uint64_t lba, uint64_t blocks) { return Model().ReadData(1, lba, blocks); }
  std::vector<uint8_t> Expected(uint64_t lba, uint64_t blocks) {
    return std::vector<uint8_t>(disk_.begin() + lba * blockSize_, disk_.begin() + (lba + blocks) * blockSize_);
  }
  LEGACY_NVME_REQUEST Request(uint8_t function, uint8_t sub, uint8_t status = kUntouched) {
    LEGACY_NVME_REQUEST r{};
    r.Function = function;
    r.SubFunction = sub;
    r.StatusCode = status;
    r.DeviceNumber = kDevice;
    return r;
  }

  std::unique_ptr<sim::LegacyCaller> caller_;
  uint32_t blockSize_ = 0;
  std::vector<uint8_t> disk_;
};

// ---- Gates --------------------------------------------------------------------------

TEST_F(Int13Test, BeforeLegacyBootEveryRequestIsNotReady) {
  Boot(/*readyToBoot=*/true, /*legacyBoot=*/false);
  uint8_t *buffer = caller_->AllocateBuffer(blockSize_);
  auto outcome = caller_->Read(kDevice, 0, 1, buffer);
  EXPECT_EQ(outcome.smiStatus, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(outcome.statusCode, 0x1A);
  EXPECT_EQ(gNvmeSmm.Int13Active, 0);
  EXPECT_EQ(IoCommands(), 0u);
}

TEST_F(Int13Test, RefusedRequestBlockIsLeftUntouched) {
  Boot();
  const uint64_t block = (uint64_t)(uintptr_t)caller_->Block();
  Platform().SetValidationHook([block](sim::ValidationKind, uint64_t address, uint64_t, EFI_STATUS computed) {
    return address == block ? EFI_ACCESS_DENIED : computed;
  });
  auto request = Request(0x27, 5);
  auto outcome = caller_->Call(request);
  EXPECT_EQ(outcome.smiStatus, EFI_ACCESS_DENIED);
  EXPECT_EQ(std::memcmp(caller_->Block(), &request, sizeof request), 0);
  EXPECT_EQ(gNvmeSmm.Int13Active, 0);
}

// The BDA word and the EBDA pointer lie in memory the operating system
// chose: each is validated before it is read, and a refusal answers as a
// refused request block does. Afterwards a valid request is served.
struct LowMemoryCase {
  const char *name;
  uint16_t segment;
  uint64_t refusedBase, refusedLength;
  uint64_t checkedAddress, checkedLength;  // the check that refuses
};

const LowMemoryCase kLowMemoryCases[] = {
    // Page 0 unmapped: the BDA word itself may not be read.
    {"BdaWordInAnUnmappedPage", 0x9FC0, 0, 0x1000, 0x40E, 2},
    // SMRAM in the legacy window: the pointer would be read from SMRAM.
    {"EbdaInTheLegacySmramWindow", 0xA000, 0xA0000, 0x20000, 0xA0104, 4},
    {"EbdaInARefusedPage", 0x9000, 0x90000, 0x1000, 0x90104, 4},
    // 0xFFFF x 16 + 0x104 lies above the first MiB, where this platform has no memory.
    {"SegmentFFFF", 0xFFFF, 0x100000, 0x10000, 0x1000F4, 4},
};

void PrintTo(const LowMemoryCase &c, std::ostream *os) { *os << c.name; }

class Int13LowMemory : public Int13Test, public ::testing::WithParamInterface<LowMemoryCase> {};

TEST_P(Int13LowMemory, IsValidatedBeforeItIsRead) {
  const LowMemoryCase &c = GetParam();
  Boot();
  uint8_t *buffer = caller_->AllocateBuffer(blockSize_);
  auto request = Request(0x27, 3);
  request.BlockCount = 1;
  request.BufferAddress = (uint32_t)(uintptr_t)buffer;
  std::memcpy(caller_->Block(), &request, sizeof request);
  // The pointer is published where the normal EBDA has it; the case moves
  // the segment and refuses the memory it names.
  ASSERT_EQ(caller_->Read(kDevice, 0, 1, buffer).statusCode, 0x00);
  std::memcpy(caller_->Block(), &request, sizeof request);
  Platform().SetEbdaSegment(c.segment);
  Platform().RefuseMemory(c.refusedBase, c.refusedLength);
  const uint64_t commands = IoCommands();

  EXPECT_EQ(Platform().RaiseSwSmi(LEGACY_NVME_SW_SMI), EFI_ACCESS_DENIED);

  const auto &last = Platform().ValidationCalls().back();
  EXPECT_EQ(last.address, c.checkedAddress);
  EXPECT_EQ(last.length, c.checkedLength);
  EXPECT_EQ(last.status, EFI_ACCESS_DENIED);
  EXPECT_EQ(std::memcmp(caller_->Block(), &request, sizeof request), 0);
  EXPECT_EQ(gNvmeSmm.Int13Active, 1) << "set by the first, valid request";
  EXPECT_EQ(IoCommands(), commands);
  ExpectPlatformClean();  // no physical read of refused memory

  Platform().ClearRefusedMemory();
  Platform().SetEbdaSegment(0x9FC0);
  std::memset(buffer, 0, blockSize_);
  EXPECT_EQ(caller_->Read(kDevice, 3, 1, buffer).statusCode, 0x00);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + blockSize_), Expected(3, 1));
}

INSTANTIATE_TEST_SUITE_P(Refusals, Int13LowMemory, ::testing::ValuesIn(kLowMemoryCases),
                         [](const auto &param) { return std::string(param.param.name); });

// Before any request was served the flag stays clear as well.
TEST_F(Int13Test, RefusedBdaWordLeavesInt13Inactive) {
  Boot();
  Platform().RefuseMemory(0, 0x1000);
  EXPECT_EQ(caller_->Call(Request(0x27, 5)).smiStatus, EFI_ACCESS_DENIED);
  EXPECT_EQ(gNvmeSmm.Int13Active, 0);
  EXPECT_EQ(caller_->Block()->StatusCode, kUntouched);
  ExpectPlatformClean();
}

TEST_F(Int13Test, DispatchTableBeforeReadyToBoot) {
  Boot(/*readyToBoot=*/false);
  struct {
    uint8_t function, sub, expected;
  } cases[] = {
      {0x26, 3, 0x07},
      {0x27, 12, 0x07},
      {0x27, 0xFF, 0x07},
      {0x27, 0, 0x20},
      {0x27, 1, 0x20},
      {0x27, 2, 0x20},
      {0x27, 7, 0x20},
      {0x27, 8, 0x20},
      {0x27, 9, 0x20},
      {0x27, 10, 0x20},
      {0x27, 11, 0x20},
      {0x27, 5, 0x00},
      {0x27, 6, 0x00},
      // Reads and writes wait for Ready to boot: the caller's byte comes back.
      {0x27, 3, kUntouched},
      {0x27, 4, kUntouched},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << (int)c.function << " sub " << (int)c.sub);
    auto outcome = caller_->Call(Request(c.function, c.sub));
    EXPECT_EQ(outcome.smiStatus, EFI_SUCCESS);
    EXPECT_EQ(outcome.statusCode, c.expected);
    // Any request past the block check closes the hand-off, even a refused one.
    EXPECT_EQ(gNvmeSmm.Int13Active, 1);
  }
  EXPECT_EQ(IoCommands(), 0u);
}

TEST_F(Int13Test, OnlyTheStatusByteOfTheCallersBlockIsWritten) {
  Boot();
  uint8_t *buffer = caller_->AllocateBuffer(2 * blockSize_);
  auto request = Request(0x27, 3);
  request.BlockCount = 2;
  request.BufferAddress = (uint32_t)(uintptr_t)buffer;
  for (size_t i = 0; i < sizeof request.Reserved19; ++i)
    request.Reserved19[i] = (uint8_t)i;
  request.Reserved4 = 0x5A;
  auto outcome = caller_->Call(request);
  ASSERT_EQ(outcome.statusCode, 0x00);
  request.StatusCode = 0x00;
  EXPECT_EQ(std::memcmp(caller_->Block(), &request, sizeof request), 0);
}

// The caller changes its block while the SMI runs (here: when its data
// buffer is checked); the request as copied at entry is what is served.
TEST_F(Int13Test, RequestFieldsComeOnlyFromTheSmramCopy) {
  Boot();
  uint8_t *buffer = caller_->AllocateBuffer(2 * blockSize_);
  LEGACY_NVME_REQUEST *block = caller_->Block();
  Platform().SetValidationHook([block, buffer](sim::ValidationKind, uint64_t address, uint64_t, EFI_STATUS computed) {
    if (address == (uint64_t)(uintptr_t)buffer) {
      block->BlockCount = 8;
      block->Lba = 5;
      block->DeviceNumber = 0x99;
    }
    return computed;
  });
  auto outcome = caller_->Read(kDevice, 1, 2, buffer);
  EXPECT_EQ(outcome.statusCode, 0x00);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 2 * blockSize_), Expected(1, 2));
  EXPECT_EQ(IoCommands(), 1u);
  EXPECT_EQ(UINT16{block->BlockCount}, 8);  // never written back (packed block: read by value)
}

// ---- Reads and writes -----------------------------------------------------------------

TEST_F(Int13Test, UnknownDeviceIsRefusedWithoutACommand) {
  Boot();
  uint8_t *buffer = caller_->AllocateBuffer(blockSize_);
  EXPECT_EQ(caller_->Read(0x7F, 0, 1, buffer).statusCode, 0x07);
  EXPECT_EQ(caller_->Write(0x81, 0, 1, buffer).statusCode, 0x07);
  EXPECT_EQ(IoCommands(), 0u);
}

TEST_F(Int13Test, ZeroBlocksSucceedWithoutACommandAfterTheBufferCheck) {
  Boot();
  uint8_t *buffer = caller_->AllocateBuffer(blockSize_);
  EXPECT_EQ(caller_->Read(kDevice, 0, 0, buffer).statusCode, 0x00);
  EXPECT_EQ(IoCommands(), 0u);
  // The buffer is still checked: a refused one gets 0x07 even for no blocks.
  const uint64_t address = (uint64_t)(uintptr_t)buffer;
  Platform().SetValidationHook([address](sim::ValidationKind, uint64_t a, uint64_t, EFI_STATUS computed) {
    return a == address ? EFI_ACCESS_DENIED : computed;
  });
  EXPECT_EQ(caller_->Read(kDevice, 0, 0, buffer).statusCode, 0x07);
}

// IoAlign counts low address bits that must be 0. Aligned buffers go in one
// command, the others block by block through the bounce buffer.
TEST_F(Int13Test, AlignmentRuleChoosesTheDirectOrTheBouncePath) {
  Boot();
  constexpr uint16_t kBlocks = 4;
  struct {
    uint32_t ioAlign;
    uint64_t pageOffset;
    uint64_t commands;
  } cases[] = {
      {0, 4, 1},
      {2, 4, 1},
      {2, 2, kBlocks},  // mask 3
      // No IoAlign, but the controller needs dword-aligned data pointers.
      {0, 1, kBlocks},
      {1, 2, kBlocks},
      {1, 8, 1},
      {4, 4, kBlocks},
      {4, 16, 1},  // mask 15, not 3
      // 2^32 and beyond: no 32-bit buffer address but 0 qualifies.
      {32, 0, kBlocks},
      {64, 0, kBlocks},
  };
  uint64_t lba = 0;
  for (const auto &c : cases) {
    for (bool write : {false, true}) {
      SCOPED_TRACE(testing::Message() << "IoAlign " << c.ioAlign << " offset " << c.pageOffset
                                      << (write ? " write" : " read"));
      Media()->IoAlign = c.ioAlign;
      uint8_t *buffer = caller_->AllocateBuffer(kBlocks * blockSize_, c.pageOffset);
      const uint64_t before = IoCommands();
      if (write) {
        auto data = Pattern(kBlocks * blockSize_, (uint8_t)(0x90 + lba));
        std::memcpy(buffer, data.data(), data.size());
        ASSERT_EQ(caller_->Write(kDevice, 8, kBlocks, buffer).statusCode, 0x00);
        EXPECT_EQ(Disk(8, kBlocks), data);
      } else {
        std::memset(buffer, 0, kBlocks * blockSize_);
        ASSERT_EQ(caller_->Read(kDevice, lba, kBlocks, buffer).statusCode, 0x00);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + kBlocks * blockSize_), Expected(lba, kBlocks));
      }
      EXPECT_EQ(IoCommands() - before, c.commands);
      Platform().FreeDxe(buffer);
    }
    lba = (lba + 1) % 4;
  }
}

TEST_F(Int13Test, FailedBlockEndsTheRequestAndKeepsWhatMoved) {
  Boot();
  Media()->IoAlign = 2;
  struct {
    bool write;
    uint8_t opcode, code;
  } cases[] = {{false, NVME_IO_READ, 0x04}, {true, NVME_IO_WRITE, 0x05}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.write ? "write" : "read");
    Model().WriteData(1, 0, disk_);
    sim::NvmeFault fault;
    fault.kind = sim::NvmeFaultKind::ReturnStatus;
    fault.queueId = 1;
    fault.opcode = c.opcode;
    fault.skip = 2;
    fault.sct = 0;
    fault.sc = sim::nvme::sc::kDataTransferError;
    Model().InjectFault(fault);
    uint8_t *buffer = caller_->AllocateBuffer(4 * blockSize_, 2);
    const uint64_t before = IoCommands();
    auto data = Pattern(4 * blockSize_, 0x77);
    if (c.write) {
      std::memcpy(buffer, data.data(), data.size());
      EXPECT_EQ(caller_->Write(kDevice, 0, 4, buffer).statusCode, c.code);
      auto disk = Disk(0, 4);
      EXPECT_EQ(std::vector<uint8_t>(disk.begin(), disk.begin() + 2 * blockSize_),
                std::vector<uint8_t>(data.begin(), data.begin() + 2 * blockSize_));
      EXPECT_EQ(std::vector<uint8_t>(disk.begin() + 2 * blockSize_, disk.end()), Expected(2, 2));
    } else {
      std::memset(buffer, kUntouched, 4 * blockSize_);
      EXPECT_EQ(caller_->Read(kDevice, 0, 4, buffer).statusCode, c.code);
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 2 * blockSize_), Expected(0, 2));
      EXPECT_EQ(std::vector<uint8_t>(buffer + 2 * blockSize_, buffer + 4 * blockSize_),
                std::vector<uint8_t>(2 * blockSize_, kUntouched));
    }
    EXPECT_EQ(IoCommands() - before, 3u) << "the fourth block is not attempted";
    Model().ClearFaults();
    Platform().FreeDxe(buffer);
  }
}

// A request that starts on the medium and runs past its last block is
// refused whole on either path: no command, no block of the disk written, no
// byte of the caller's buffer changed. On the bounce path the blocks that fit
// would otherwise move one by one before the first one past the end fails.
TEST_F(Int13Test, RequestRunningPastTheLastBlockChangesNothing) {
  Boot();
  const uint64_t last = Media()->LastBlock;
  for (uint64_t pageOffset : {uint64_t(0), uint64_t(2)}) {
    for (bool write : {false, true}) {
      SCOPED_TRACE(testing::Message() << (pageOffset == 0 ? "direct" : "bounced") << (write ? " write" : " read"));
      Model().WriteData(1, last - 1, Pattern(2 * blockSize_, 0x21));
      const auto diskBefore = Disk(last - 1, 2);
      uint8_t *buffer = caller_->AllocateBuffer(3 * blockSize_, pageOffset);
      std::memset(buffer, kUntouched, 3 * blockSize_);
      auto outcome = write ? caller_->Write(kDevice, last - 1, 3, buffer) : caller_->Read(kDevice, last - 1, 3, buffer);
      EXPECT_EQ(outcome.statusCode, write ? 0x05 : 0x04);
      EXPECT_EQ(IoCommands(), 0u);
      EXPECT_EQ(Disk(last - 1, 2), diskBefore);
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3 * blockSize_),
                std::vector<uint8_t>(3 * blockSize_, kUntouched));
      Platform().FreeDxe(buffer);
    }
  }
}

// BlockSize x BlockCount taken in 32 bits wraps to 0 here, and the guard
// would pass a range of nothing while the transfer moved 4 GiB.
TEST_F(Int13Test, DataBufferIsCheckedOverItsFullSixtyFourBitLength) {
  Boot();
  uint8_t *buffer = caller_->AllocateBuffer(2 * blockSize_);
  const uint64_t start = (uint64_t)(uintptr_t)buffer, end = start + 2 * blockSize_;
  // Memory past the caller's buffer stands for SMRAM.
  Platform().SetValidationHook([start, end](sim::ValidationKind, uint64_t address, uint64_t length, EFI_STATUS s) {
    return (address >= start && address < end && address + length > end) ? EFI_ACCESS_DENIED : s;
  });
  Media()->BlockSize = 0x80000000;
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    auto outcome = write ? caller_->Write(kDevice, 0, 2, buffer) : caller_->Read(kDevice, 0, 2, buffer);
    EXPECT_EQ(outcome.statusCode, 0x07);
    EXPECT_EQ(Platform().ValidationCalls().back().length, 0x100000000ull);
  }
  EXPECT_EQ(IoCommands(), 0u);
}

// The bounce buffer holds 4096 bytes: a larger block cannot go through it.
TEST_F(Int13Test, UnalignedRequestWithBlocksOverFourKibIsRefused) {
  Boot();
  Media()->IoAlign = 2;
  Media()->BlockSize = 8192;
  uint8_t *bounce = Controller()->LegacyNvmeBuffer;
  std::memset(bounce, 0x3C, 4096);
  uint8_t *buffer = caller_->AllocateBuffer(2 * 8192, 2);
  EXPECT_EQ(caller_->Read(kDevice, 0, 2, buffer).statusCode, 0x07);
  EXPECT_EQ(caller_->Write(kDevice, 0, 2, buffer).statusCode, 0x07);
  EXPECT_EQ(IoCommands(), 0u);
  EXPECT_EQ(std::vector<uint8_t>(bounce, bounce + 4096), std::vector<uint8_t>(4096, 0x3C));
  // Zero blocks move nothing and still succeed.
  EXPECT_EQ(caller_->Read(kDevice, 0, 0, buffer).statusCode, 0x00);
}

class Int13FourKibTest : public Int13Test {
 protected:
  void ConfigureNamespaces(std::vector<sim::NvmeNamespaceConfig> &namespaces) override {
    namespaces[0].blockSize = 4096;
  }
};

TEST_F(Int13FourKibTest, FourKibBlocksFitTheBounceBuffer) {
  Boot();
  Media()->IoAlign = 2;
  uint8_t *buffer = caller_->AllocateBuffer(3 * 4096 + 2, 2);
  ASSERT_EQ(caller_->Read(kDevice, 2, 3, buffer).statusCode, 0x00);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3 * 4096), Expected(2, 3));
  EXPECT_EQ(IoCommands(), 3u);
}

// ---- The driver's own buffers ------------------------------------------------------

// A data buffer over any structure the driver keeps using after hand-off
// (of any stored controller or namespace) is refused like one in SMRAM: no
// command, the structure untouched. Then a valid request is served.
class Int13SharedBuffersTest : public Int13Test {
 protected:
  bool PeerMemoryBelow4G() const override { return true; }
  void ConfigureNamespaces(std::vector<sim::NvmeNamespaceConfig> &namespaces) override {
    namespaces.resize(3);
    namespaces[1].nsid = 2;
    namespaces[1].metadataSize = 8;
    namespaces[1].extendedLba = true;
    namespaces[2].nsid = 3;
    namespaces[2].metadataSize = 8;
  }
};

TEST_F(Int13SharedBuffersTest, DataBufferOverTheDriversOwnBuffersIsRefused) {
  Boot();
  // A second stored controller whose queue state lies elsewhere: its
  // structures count as much as those of the controller the request is for.
  auto *other = static_cast<NVME_CONTROLLER_RECORD *>(Platform().ReserveSmram(sizeof(NVME_CONTROLLER_RECORD)));
  std::memset(other, 0, sizeof *other);
  other->NamespaceList.ForwardLink = other->NamespaceList.BackLink = &other->NamespaceList;
  other->NvmeDxeSmmDataArea = reinterpret_cast<NVME_QUEUE_STATE *>(caller_->AllocateBuffer(4096));
  gNvmeSmm.ControllerTable[7] = other;
  RecordSharedBuffers();

  NVME_CONTROLLER_RECORD *c = Controller();
  const struct {
    const char *name;
    const void *target;
  } targets[] = {
      {"queue state", c->NvmeDxeSmmDataArea},
      {"admin submission queue", c->AdminSubmissionAligned},
      {"admin completion queue", c->AdminCompletionAligned},
      {"I/O submission queue", c->Queue1SubmissionAligned},
      {"I/O completion queue", c->Queue1CompletionAligned},
      {"bounce buffer", c->LegacyNvmeBuffer},
      {"PRP list page", Namespace(0)->PRP2List},
      {"extended-LBA buffer", Namespace(1)->ExtendedLBA},
      {"metadata buffer", Namespace(2)->MetaDataBlock},
      {"another controller's queue state", other->NvmeDxeSmmDataArea},
      // Whichever buffer lies lowest: where the quick test of the span
      // decides alone.
      {"lowest shared buffer", reinterpret_cast<const void *>(gNvmeSmm.SharedBuffersLowest)},
  };
  for (const auto &t : targets) {
    ASSERT_NE(t.target, nullptr) << t.name;
    const uint64_t at = reinterpret_cast<uint64_t>(t.target);
    ASSERT_LT(at, 1ull << 32) << t.name;
    // On it, and running into its first bytes from below: by a dword (the
    // direct path) and by its first byte alone (a bounced block).
    for (uint64_t start : {at, at - blockSize_ + 4, at - blockSize_ + 1}) {
      for (bool write : {false, true}) {
        SCOPED_TRACE(testing::Message() << t.name << (start == at ? " at" : " into") << (write ? " write" : " read"));
        const std::vector<uint8_t> before((const uint8_t *)t.target, (const uint8_t *)t.target + 24);
        const uint64_t commands = IoCommands();
        const void *buffer = reinterpret_cast<const void *>(start);
        auto outcome = write ? caller_->Write(kDevice, 0, 1, buffer) : caller_->Read(kDevice, 0, 1, buffer);
        EXPECT_EQ(outcome.statusCode, 0x07);
        EXPECT_EQ(IoCommands(), commands);
        EXPECT_EQ(std::vector<uint8_t>((const uint8_t *)t.target, (const uint8_t *)t.target + 24), before);
      }
    }
  }
  // Nor may the request block itself lie there: its status byte would be
  // written into the structure.
  for (const auto &t : targets) {
    SCOPED_TRACE(t.name);
    const std::vector<uint8_t> before((const uint8_t *)t.target, (const uint8_t *)t.target + 98);
    EXPECT_EQ(caller_->RaiseWithAddress((uint32_t) reinterpret_cast<uint64_t>(t.target)), EFI_ACCESS_DENIED);
    EXPECT_EQ(std::vector<uint8_t>((const uint8_t *)t.target, (const uint8_t *)t.target + 98), before);
  }
  gNvmeSmm.ControllerTable[7] = nullptr;
  RecordSharedBuffers();
  EXPECT_EQ(Disk(0, 1), Expected(0, 1));
  uint8_t *buffer = caller_->AllocateBuffer(2 * blockSize_);
  ASSERT_EQ(caller_->Read(kDevice, 2, 2, buffer).statusCode, 0x00);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 2 * blockSize_), Expected(2, 2));
  // The driver's own use of the bounce buffer still works.
  Media()->IoAlign = 2;
  uint8_t *unaligned = caller_->AllocateBuffer(2 * blockSize_ + 2, 2);
  ASSERT_EQ(caller_->Read(kDevice, 4, 2, unaligned).statusCode, 0x00);
  EXPECT_EQ(std::vector<uint8_t>(unaligned, unaligned + 2 * blockSize_), Expected(4, 2));
}

// ---- FindLegacyNamespace -----------------------------------------------------------

class FindLegacyNamespaceTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetDriverState(); }
  NVME_CONTROLLER_RECORD *AddController(size_t slot) {
    auto &c = controllers_[slot];
    c = std::make_unique<NVME_CONTROLLER_RECORD>();
    std::memset(c.get(), 0, sizeof(*c));
    c->NamespaceList.ForwardLink = c->NamespaceList.BackLink = &c->NamespaceList;
    gNvmeSmm.ControllerTable[slot] = c.get();
    return c.get();
  }
  NVME_NAMESPACE_RECORD *AddNamespace(NVME_CONTROLLER_RECORD *c, uint8_t device) {
    namespaces_.push_back(std::make_unique<NVME_NAMESPACE_RECORD>());
    NVME_NAMESPACE_RECORD *ns = namespaces_.back().get();
    std::memset(ns, 0, sizeof(*ns));
    ns->LegacyDeviceNumber = device;
    LIST_ENTRY *head = &c->NamespaceList;
    ns->Link.ForwardLink = head;
    ns->Link.BackLink = head->BackLink;
    head->BackLink->ForwardLink = &ns->Link;
    head->BackLink = &ns->Link;
    return ns;
  }
  NVME_NAMESPACE_RECORD *Find(uint8_t device) {
    NVME_NAMESPACE_RECORD *found = reinterpret_cast<NVME_NAMESPACE_RECORD *>(1);
    FindLegacyNamespace(device, &found);
    return found;
  }
  std::unique_ptr<NVME_CONTROLLER_RECORD> controllers_[NVME_MAX_CONTROLLERS];
  std::vector<std::unique_ptr<NVME_NAMESPACE_RECORD>> namespaces_;
};

TEST_F(FindLegacyNamespaceTest, LowestSlotThenEarliestNamespaceWins) {
  NVME_CONTROLLER_RECORD *slot3 = AddController(3);
  NVME_CONTROLLER_RECORD *slot1 = AddController(1);
  AddNamespace(slot3, 0x80);
  NVME_NAMESPACE_RECORD *other = AddNamespace(slot1, 0x81);
  NVME_NAMESPACE_RECORD *first = AddNamespace(slot1, 0x80);
  AddNamespace(slot1, 0x80);
  NVME_NAMESPACE_RECORD *last = AddNamespace(AddController(31), 0x90);
  EXPECT_EQ(Find(0x80), first);
  EXPECT_EQ(Find(0x81), other);
  EXPECT_EQ(Find(0x90), last);
  EXPECT_EQ(Find(0x82), nullptr);
}

}  // namespace
