// NvmeReadWriteBlocks against the simulated controller, through records the
// DXE peer handed off; data are checked in the model's backing store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Nvme/Registers.h"
#include "engine/AdminQueue.h"
#include "support/EntryCompare.h"
#include "support/HandedOffFixture.h"
#include "transfer/BlockTransfer.h"

namespace {

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; i++)
    v[i] = (uint8_t)(seed + i * 7 + (i >> 9));
  return v;
}

class Transfer : public testsupport::HandedOffTest {
 protected:
  void ConfigureController(sim::NvmeControllerConfig &c) override { c = ctrl_; }
  void ConfigureNamespaces(std::vector<sim::NvmeNamespaceConfig> &v) override { v = {ns_}; }

  EFI_BLOCK_IO_MEDIA *Media() const { return Namespace()->NvmeBlockIO.Media; }
  EFI_STATUS Rw(UINT8 opcode, UINT64 lba, UINT64 bytes, const void *buffer) {
    return NvmeReadWriteBlocks(Namespace(), Media()->MediaId, lba, bytes, reinterpret_cast<UINT64>(buffer), opcode);
  }
  // The last `count` I/O commands the controller fetched, oldest first.
  std::vector<sim::nvme::SubmissionEntry> LastIo(size_t count) {
    std::vector<sim::nvme::SubmissionEntry> out;
    const auto &log = Model().CommandLog();
    for (auto it = log.rbegin(); it != log.rend() && out.size() < count; ++it)
      if (it->sqId != 0)
        out.insert(out.begin(), it->entry);
    return out;
  }
  uint64_t IoCommands() { return Model().CommandsSeenOnQueue(1); }
  // The whole entry a Read or Write step carries: the block count with
  // Limited Retry, and whatever a case adds; every field not set is 0.
  sim::nvme::SubmissionEntry Step(UINT8 opcode, UINT16 cid, UINT64 lba, UINT32 blocks, UINT64 prp1, UINT64 prp2 = 0,
                                  UINT64 mptr = 0) const {
    using namespace sim::nvme::rw;
    sim::nvme::SubmissionEntry e{};
    e.Opcode = opcode;
    e.CommandId = cid;
    e.Nsid = Namespace()->NamespaceId;
    e.MetadataPointer = mptr;
    e.Prp1 = prp1;
    e.Prp2 = prp2;
    e.Cdw10 = (uint32_t)lba;
    e.Cdw11 = (uint32_t)(lba >> 32);
    e.Cdw12 = (uint32_t)(NLB.Put(blocks - 1) | LR.Put(1));
    return e;
  }
  UINT64 ListMapped() const { return Namespace()->PRP2ListMapped; }
  // The last expected.size() I/O entries the controller fetched are these, whole.
  void ExpectIo(const std::vector<sim::nvme::SubmissionEntry> &expected) {
    const auto fetched = LastIo(expected.size());
    ASSERT_EQ(expected.size(), fetched.size());
    for (size_t i = 0; i < expected.size(); i++)
      EXPECT_TRUE(testsupport::SameSubmission(expected[i], fetched[i])) << "command " << i;
  }
  static UINT64 Address(const void *p) { return reinterpret_cast<UINT64>(p); }
  static UINT32 Nlb(const sim::nvme::SubmissionEntry &c) { return c.Cdw12 & NVME_RW_CDW12_NLB_MASK; }
  uint8_t *Filled(uint64_t bytes, uint8_t value) {
    uint8_t *p = DxeBuffer(bytes);
    std::memset(p, value, bytes);
    return p;
  }

  sim::NvmeControllerConfig ctrl_;
  sim::NvmeNamespaceConfig ns_;
};

// ---- Plain 512-byte blocks, MDTS 5 (128 KiB) ----
class PlainBlocks : public Transfer {
 protected:
  PlainBlocks() { ns_.capacityBlocks = 8192; }
};

TEST_F(PlainBlocks, ReadIsCutAtMdtsIntoThreeCommands) {
  const auto data = Pattern(600 * 512, 3);
  Model().WriteData(1, 0x1000, data);
  uint8_t *buffer = Filled(data.size(), 0);
  const UINT16 id = QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_READ, 0x1000, 307200, buffer));
  EXPECT_EQ(0, std::memcmp(buffer, data.data(), data.size()));
  ASSERT_EQ(3u, IoCommands());
  const auto cmds = LastIo(3);
  const UINT32 lbas[] = {0x1000, 0x1100, 0x1200}, blocks[] = {256, 256, 88};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(testsupport::SameSubmission(Step(NVME_IO_READ, (UINT16)(id + i), lbas[i], blocks[i],
                                                 reinterpret_cast<UINT64>(buffer) + i * 131072, ListMapped()),
                                            cmds[i]))
        << "step " << i;
  }
  EXPECT_TRUE(Messages().empty());
}

TEST_F(PlainBlocks, WriteReachesTheMedium) {
  const auto data = Pattern(40 * 512, 9);
  uint8_t *buffer = DxeBuffer(data.size());
  std::memcpy(buffer, data.data(), data.size());
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_WRITE, 77, data.size(), buffer));
  EXPECT_EQ(data, Model().ReadData(1, 77, 40));
  EXPECT_EQ(1u, IoCommands());
}

TEST_F(PlainBlocks, FailingMiddleStepEndsTheTransfer) {
  const auto data = Pattern(600 * 512, 5);
  Model().WriteData(1, 0x1000, data);
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::ReturnStatus;
  fault.queueId = 1;
  fault.skip = 1;
  fault.sc = sim::nvme::sc::kDataTransferError;
  Model().InjectFault(fault);
  uint8_t *buffer = Filled(data.size(), 0xEE);
  EXPECT_EQ(EFI_DEVICE_ERROR, Rw(NVME_IO_READ, 0x1000, 307200, buffer));
  EXPECT_EQ(2u, IoCommands());  // no third command
  EXPECT_EQ(0, std::memcmp(buffer, data.data(), 256 * 512));
  EXPECT_EQ(0, Controller()->QueueRecoveryState);
}

struct RequestCase {
  const char *name;
  bool wrongMedia;
  UINT32 ioAlign;
  UINT64 address;  // 0: a real buffer
  UINT64 lba;
  UINT64 bytes;
  EFI_STATUS expected;
};
class RequestTests : public PlainBlocks, public ::testing::WithParamInterface<RequestCase> {};

// Refusals come in a fixed order and send nothing.
TEST_P(RequestTests, RefuseBeforeAnyCommand) {
  const RequestCase &c = GetParam();
  Media()->IoAlign = c.ioAlign;
  const UINT64 last = Media()->LastBlock;
  const UINT64 lba = c.lba == ~0ULL ? last : c.lba == ~1ULL ? last + 1 : c.lba;
  const UINT64 address = c.address != 0 ? c.address : reinterpret_cast<UINT64>(DxeBuffer(4096));
  const uint64_t before = IoCommands();
  const EFI_STATUS status =
      NvmeReadWriteBlocks(Namespace(), Media()->MediaId + (c.wrongMedia ? 1 : 0), lba, c.bytes, address, NVME_IO_READ);
  EXPECT_EQ(c.expected, status);
  EXPECT_EQ(before + (status == EFI_SUCCESS && c.bytes != 0 ? 1 : 0), IoCommands());
}
constexpr UINT64 kLast = ~0ULL, kPastLast = ~1ULL;
INSTANTIATE_TEST_SUITE_P(
    Order, RequestTests,
    ::testing::Values(RequestCase{"MediaChangedEvenForNothing", true, 0, 0, 0, 0, EFI_MEDIA_CHANGED},
                      RequestCase{"NothingToMoveIgnoresTheRest", false, 512, 0x1100, kPastLast, 0, EFI_SUCCESS},
                      RequestCase{"MisalignedBuffer", false, 512, 0x1100, 0, 512, EFI_INVALID_PARAMETER},
                      RequestCase{"TrueRemainderOfOddAlignment", false, 3, 0x1003, 0, 512, EFI_INVALID_PARAMETER},
                      RequestCase{"OddAlignmentMet", false, 3, 0x1002, 0, 1000, EFI_BAD_BUFFER_SIZE},
                      RequestCase{"PartialBlock", false, 0, 0, 0, 1000, EFI_BAD_BUFFER_SIZE},
                      RequestCase{"OneBlockAtLastBlock", false, 1, 0, kLast, 512, EFI_SUCCESS},
                      RequestCase{"TwoBlocksFromLastBlock", false, 0, 0, kLast, 1024, EFI_INVALID_PARAMETER},
                      RequestCase{"OneBlockPastLastBlock", false, 0, 0, kPastLast, 512, EFI_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<RequestCase> &p) { return std::string(p.param.name); });

// Bits 1:0 of a PRP entry are reserved. A buffer the media's IoAlign lets
// through but that is not on a dword boundary would go out as PRP entry 1:
// it is refused before any command, however the media is described.
struct OffDwordCase {
  const char *name;
  UINT32 ioAlign;
};
class OffDwordBuffers : public PlainBlocks, public ::testing::WithParamInterface<OffDwordCase> {};

TEST_P(OffDwordBuffers, AreRefusedWithoutACommand) {
  const UINT32 ioAlign = GetParam().ioAlign;
  Media()->IoAlign = ioAlign;
  // The first address past a page boundary that IoAlign accepts and that is
  // not on a dword boundary.
  uint8_t *page = Filled(3 * 4096, 0xA5);
  UINT64 address = reinterpret_cast<UINT64>(page) + 1;
  while ((ioAlign > 1 && address % ioAlign != 0) || (address & 3) == 0)
    address++;
  for (const UINT8 opcode : {NVME_IO_READ, NVME_IO_WRITE}) {
    EXPECT_EQ(EFI_INVALID_PARAMETER, NvmeReadWriteBlocks(Namespace(), Media()->MediaId, 8, 2 * 512, address, opcode))
        << (int)opcode;
    // More than two pages: the steps' path.
    EXPECT_EQ(EFI_INVALID_PARAMETER, NvmeReadWriteBlocks(Namespace(), Media()->MediaId, 8, 16 * 512, address, opcode))
        << (int)opcode;
  }
  EXPECT_EQ(0u, IoCommands());
  EXPECT_EQ(std::vector<uint8_t>(3 * 4096, 0xA5), std::vector<uint8_t>(page, page + 3 * 4096));
}
INSTANTIATE_TEST_SUITE_P(IoAlign, OffDwordBuffers,
                         ::testing::Values(OffDwordCase{"None", 0}, OffDwordCase{"One", 1}, OffDwordCase{"Two", 2},
                                           OffDwordCase{"Three", 3}, OffDwordCase{"Five", 5}),
                         [](const ::testing::TestParamInfo<OffDwordCase> &p) { return std::string(p.param.name); });

TEST_F(PlainBlocks, ZeroBlockSizeIsRefused) {
  Media()->BlockSize = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Rw(NVME_IO_READ, 0, 4096, DxeBuffer(4096)));
  EXPECT_EQ(0u, IoCommands());
}

// Lba + Count must not wrap past 2^64 and so slip under LastBlock + 1.
TEST_F(PlainBlocks, RangeThatWrapsIsRefused) {
  Media()->LastBlock = ~0ULL - 1;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Rw(NVME_IO_READ, ~0ULL - 1, 1024, DxeBuffer(4096)));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Rw(NVME_IO_READ, ~0ULL - 1, 512ULL << 54, DxeBuffer(4096)));
  EXPECT_EQ(0u, IoCommands());
}

// The buffer may be none of the driver's own shared structures: refused
// before anything is sent, the structure left as it was. Only the
// controller's bounce buffer, one bounce block at a time, is the driver's
// own to use.
TEST_F(PlainBlocks, BufferOverTheDriversOwnBuffersIsRefused) {
  NVME_CONTROLLER_RECORD *c = Controller();
  const struct {
    const char *name;
    const uint8_t *target;
    int64_t offset;
    uint64_t bytes;
  } cases[] = {
      {"queue state", (const uint8_t *)c->NvmeDxeSmmDataArea, 0, 512},
      {"into the queue state", (const uint8_t *)c->NvmeDxeSmmDataArea, -512 + 8, 512},
      {"submission queue", c->Queue1SubmissionAligned, 1024, 1024},
      {"admin completion queue", c->AdminCompletionAligned, 0, 4096},
      {"PRP list page", Namespace()->PRP2List, 0, 8 * 4096},
      {"over the PRP list page", Namespace()->PRP2List, -4096, 3 * 4096},
      {"more than a bounce block", c->LegacyNvmeBuffer, 0, 8192},
      {"into the bounce buffer", c->LegacyNvmeBuffer, -512, 1024},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<uint8_t> before(k.target, k.target + 24);
    const uint64_t commands = IoCommands();
    EXPECT_EQ(EFI_ACCESS_DENIED, Rw(NVME_IO_READ, 0, k.bytes, k.target + k.offset));
    EXPECT_EQ(EFI_ACCESS_DENIED, Rw(NVME_IO_WRITE, 0, k.bytes, k.target + k.offset));
    EXPECT_EQ(IoCommands(), commands);
    EXPECT_EQ(std::vector<uint8_t>(k.target, k.target + 24), before);
  }
  // A range that wraps past 2^64 overlaps everything it would run over.
  EXPECT_EQ(EFI_ACCESS_DENIED, Rw(NVME_IO_READ, 0, 1024, reinterpret_cast<const void *>(~0ULL - 511)));
  EXPECT_EQ(0u, IoCommands());

  const auto data = Pattern(2 * 512, 9);
  Model().WriteData(1, 6, data);
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_READ, 6, 2 * 512, c->LegacyNvmeBuffer));
  EXPECT_EQ(std::vector<uint8_t>(c->LegacyNvmeBuffer, c->LegacyNvmeBuffer + 1024), data);
}

// A bring-up puts the admin queues in fresh IoMmu buffers, wherever the
// IoMmu placed them: from then on those are the ones a buffer may not cover.
TEST_F(PlainBlocks, AdminQueuesOfABringUpAreTheDriversOwnAtOnce) {
  NVME_CONTROLLER_RECORD *c = Controller();
  ASSERT_EQ(EFI_SUCCESS, c->AdminQueueSetup(c));
  for (const uint8_t *queue : {c->AdminSubmissionAligned, c->AdminCompletionAligned}) {
    EXPECT_EQ(EFI_ACCESS_DENIED, Rw(NVME_IO_READ, 0, 512, queue));
  }
  EXPECT_EQ(0u, IoCommands());
}

TEST_F(PlainBlocks, ProtectionTypeBitsAloneSetPract) {
  uint8_t *buffer = DxeBuffer(4096);
  Namespace()->IdentifyNamespaceData[NVME_IDNS_DPS_OFFSET] = 8;  // PI position bit only
  const UINT16 id = QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_READ, 0, 512, buffer));
  EXPECT_EQ(0u, LastIo(1)[0].Cdw12 & NVME_RW_CDW12_PRACT);
  ExpectIo({Step(NVME_IO_READ, id, 0, 1, Address(buffer))});  // no PRACT, no reference tag
}

// An MDTS so large that the page size shifted by it leaves 64 bits still
// gives a limit, not zero-length steps.
TEST_F(PlainBlocks, HugeMdtsSaturates) {
  Model().ClearViolations();
  Controller()->IdentifyControllerData[NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET] = 52;
  const auto data = Pattern(16 * 512, 1);
  Model().WriteData(1, 10, data);
  uint8_t *buffer = DxeBuffer(data.size());
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_READ, 10, data.size(), buffer));
  EXPECT_EQ(0, std::memcmp(buffer, data.data(), data.size()));
  EXPECT_EQ(1u, IoCommands());
}

TEST_F(PlainBlocks, StepLimitBelowOneBlockSendsNothing) {
  Controller()->MemoryPageSizeMin = 128;
  Controller()->IdentifyControllerData[NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET] = 1;  // 256 bytes
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE, Rw(NVME_IO_READ, 0, 512, DxeBuffer(4096)));
  EXPECT_EQ(0u, IoCommands());
}

// ---- 4 KiB blocks, no MDTS: the PRP list is the limit ----
// The one-command request runs the engine's path inline: the queue-state
// checks must hold there exactly as they do for RunNvmeCommand.
struct QueueStateCase {
  const char *name;
  void (*spoil)(NVME_CONTROLLER_RECORD *c, NVME_QUEUE_STATE &s);
  EFI_STATUS expected;
};
class QueueStateRefusals : public PlainBlocks, public ::testing::WithParamInterface<QueueStateCase> {};

TEST_P(QueueStateRefusals, OneCommandReadSubmitsNothing) {
  NVME_CONTROLLER_RECORD *c = Controller();
  GetParam().spoil(c, QueueState());
  const NVME_QUEUE_STATE before = QueueState();
  const std::vector<uint8_t> queue(c->Queue1SubmissionAligned,
                                   c->Queue1SubmissionAligned + 64 * (c->Queue1SubmissionQueueSize + 1u));
  const uint64_t seen = Model().CommandsSeen();
  uint8_t *buffer = Filled(4096, 0xA5);
  EXPECT_EQ(GetParam().expected, Rw(NVME_IO_READ, 8, 4096, buffer));
  EXPECT_EQ(0, std::memcmp(&before, &QueueState(), sizeof(before)));
  EXPECT_EQ(queue, std::vector<uint8_t>(c->Queue1SubmissionAligned,
                                        c->Queue1SubmissionAligned + 64 * (c->Queue1SubmissionQueueSize + 1u)));
  EXPECT_EQ(seen, Model().CommandsSeen());
  EXPECT_EQ(std::vector<uint8_t>(4096, 0xA5), std::vector<uint8_t>(buffer, buffer + 4096));
}
INSTANTIATE_TEST_SUITE_P(
    Spoiled, QueueStateRefusals,
    ::testing::Values(QueueStateCase{"FailedController",
                                     [](NVME_CONTROLLER_RECORD *c, NVME_QUEUE_STATE &) { c->QueueRecoveryState = 1; },
                                     EFI_DEVICE_ERROR},
                      QueueStateCase{"QueueWithoutDoorbells",
                                     [](NVME_CONTROLLER_RECORD *c, NVME_QUEUE_STATE &) { c->IoQueueId = 2; },
                                     EFI_INVALID_PARAMETER},
                      QueueStateCase{"TailPastTheQueue",
                                     [](NVME_CONTROLLER_RECORD *c, NVME_QUEUE_STATE &s) {
                                       s.IoSubmissionTail = (UINT16)(c->Queue1SubmissionQueueSize + 1);
                                     },
                                     EFI_DEVICE_ERROR},
                      QueueStateCase{"HeadPastTheQueue",
                                     [](NVME_CONTROLLER_RECORD *c, NVME_QUEUE_STATE &s) {
                                       s.IoCompletionHead = (UINT16)(c->Queue1CompletionQueueSize + 1);
                                     },
                                     EFI_DEVICE_ERROR},
                      QueueStateCase{"FullQueue",
                                     [](NVME_CONTROLLER_RECORD *c, NVME_QUEUE_STATE &s) {
                                       s.IoSubmissionHead = 0;
                                       s.IoSubmissionTail = (UINT16)c->Queue1SubmissionQueueSize;
                                     },
                                     EFI_OUT_OF_RESOURCES}),
    [](const ::testing::TestParamInfo<QueueStateCase> &p) { return std::string(p.param.name); });

class LargeBlocks : public Transfer {
 protected:
  LargeBlocks() {
    ctrl_.mdts = 0;
    ns_.blockSize = 4096;
    ns_.capacityBlocks = 8192;
  }
};

TEST_F(LargeBlocks, FullPrpListCutsTheStep) {
  const auto data = Pattern(3u << 20, 11);
  Model().WriteData(1, 0, data);
  uint8_t *buffer = Filled(data.size(), 0);
  const UINT16 id = QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_READ, 0, data.size(), buffer));
  EXPECT_EQ(0, std::memcmp(buffer, data.data(), data.size()));
  const auto cmds = LastIo(2);
  ASSERT_EQ(2u, IoCommands());
  EXPECT_EQ(512u, Nlb(cmds[0]));  // 513 blocks
  EXPECT_EQ(254u, Nlb(cmds[1]));  // 255 blocks
  EXPECT_EQ(513u, cmds[1].Cdw10);
  ExpectIo({Step(NVME_IO_READ, id, 0, 513, Address(buffer), ListMapped()),
            Step(NVME_IO_READ, (UINT16)(id + 1), 513, 255, Address(buffer) + 513 * 4096, ListMapped())});
}

// Each step takes as much as one list holds, so a transfer takes the fewest
// commands: 10 full lists are 10 commands, not 11.
TEST_F(LargeBlocks, StepsAfterAListCutStayFull) {
  Controller()->IdentifyControllerData[NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET] = 0;
  const UINT64 blocks = 10 * 513;
  const auto data = Pattern(blocks * 4096, 2);
  uint8_t *buffer = DxeBuffer(data.size());
  std::memcpy(buffer, data.data(), data.size());
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_WRITE, 0, data.size(), buffer));
  EXPECT_EQ(10u, IoCommands());
  EXPECT_EQ(data, Model().ReadData(1, 0, blocks));
}

// ---- Extended LBA: 512 + 8 interleaved ----
class ExtendedFormat : public Transfer {
 protected:
  ExtendedFormat() {
    ns_.metadataSize = 8;
    ns_.extendedLba = true;
    ns_.capacityBlocks = 16384;
  }
};

TEST_F(ExtendedFormat, WriteInterleavesZeroedMetadata) {
  NVME_NAMESPACE_RECORD *ns = Namespace();
  ASSERT_NE(nullptr, ns->ExtendedLBA);
  std::memset(ns->ExtendedLBA, 0xEE, 4096);
  Model().WriteMetadata(1, 100, std::vector<uint8_t>(32, 0x99));
  const auto data = Pattern(2048, 4);
  uint8_t *buffer = DxeBuffer(2048);
  std::memcpy(buffer, data.data(), data.size());
  const UINT16 id = QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_WRITE, 100, 2048, buffer));
  for (size_t k = 0; k < 4; k++) {
    EXPECT_EQ(0, std::memcmp(ns->ExtendedLBA + k * 520, data.data() + k * 512, 512)) << k;
    for (size_t m = 0; m < 8; m++)
      EXPECT_EQ(0, ns->ExtendedLBA[k * 520 + 512 + m]) << k;
  }
  EXPECT_EQ(0xEE, ns->ExtendedLBA[2080]);
  EXPECT_TRUE(testsupport::SameSubmission(Step(NVME_IO_WRITE, id, 100, 4, ns->ExtendedLBAMapped), LastIo(1)[0]));
  EXPECT_EQ(0x80000003u, LastIo(1)[0].Cdw12);
  EXPECT_EQ(data, Model().ReadData(1, 100, 4));
  EXPECT_EQ(std::vector<uint8_t>(32, 0), Model().ReadMetadata(1, 100, 4));
}

TEST_F(ExtendedFormat, ReadReturnsOnlyTheData) {
  const auto data = Pattern(8 * 512, 6);
  Model().WriteData(1, 20, data);
  Model().WriteMetadata(1, 20, std::vector<uint8_t>(64, 0x99));
  uint8_t *buffer = Filled(8 * 512, 0);
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_READ, 20, 8 * 512, buffer));
  EXPECT_EQ(0, std::memcmp(buffer, data.data(), data.size()));
}

// MDTS counts interleaved metadata: a step of 512 + 8 byte blocks under a
// 128 KiB limit carries 252 blocks, never 256.
TEST_F(ExtendedFormat, MdtsCountsTheInterleavedMetadata) {
  const auto data = Pattern(600 * 512, 8);
  uint8_t *buffer = DxeBuffer(data.size());
  std::memcpy(buffer, data.data(), data.size());
  const UINT16 id = QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_WRITE, 0, data.size(), buffer));
  EXPECT_EQ(3u, IoCommands());
  EXPECT_EQ(251u, Nlb(LastIo(3)[0]));
  const UINT64 bounce = Namespace()->ExtendedLBAMapped;
  ExpectIo({Step(NVME_IO_WRITE, id, 0, 252, bounce, ListMapped()),
            Step(NVME_IO_WRITE, (UINT16)(id + 1), 252, 252, bounce, ListMapped()),
            Step(NVME_IO_WRITE, (UINT16)(id + 2), 504, 96, bounce, ListMapped())});
  EXPECT_EQ(data, Model().ReadData(1, 0, 600));
}

// Only 2 MiB of the buffer was validated, whatever size the DXE side claims:
// under a 4 MiB MDTS a step carries 4032 blocks of 520 bytes, not 8065.
class ExtendedWideMdts : public ExtendedFormat {
 protected:
  ExtendedWideMdts() { ctrl_.mdts = 10; }
};

TEST_F(ExtendedWideMdts, BounceSizeIsCappedAtTheValidatedBytes) {
  Namespace()->ExtendedLBAMappedSize = 1ULL << 40;
  const UINT64 blocks = 8192;
  const auto data = Pattern(blocks * 512, 12);
  uint8_t *buffer = DxeBuffer(data.size());
  std::memcpy(buffer, data.data(), data.size());
  const UINT16 id = QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_WRITE, 0, data.size(), buffer));
  EXPECT_EQ(3u, IoCommands());
  EXPECT_EQ(4031u, Nlb(LastIo(3)[0]));  // 4032 blocks
  const UINT64 bounce = Namespace()->ExtendedLBAMapped;
  ExpectIo({Step(NVME_IO_WRITE, id, 0, 4032, bounce, ListMapped()),
            Step(NVME_IO_WRITE, (UINT16)(id + 1), 4032, 4032, bounce, ListMapped()),
            Step(NVME_IO_WRITE, (UINT16)(id + 2), 8064, 128, bounce, ListMapped())});
  EXPECT_EQ(data, Model().ReadData(1, 0, blocks));
}

TEST_F(ExtendedFormat, BounceTooSmallForOneBlockSendsNothing) {
  Namespace()->ExtendedLBAMappedSize = 519;
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE, Rw(NVME_IO_WRITE, 0, 512, DxeBuffer(4096)));
  EXPECT_EQ(0u, IoCommands());
}

TEST_F(ExtendedFormat, ReadFailureLeavesTheCallerBufferUntouched) {
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::ReturnStatus;
  fault.queueId = 1;
  fault.sc = sim::nvme::sc::kDataTransferError;
  Model().InjectFault(fault);
  uint8_t *buffer = Filled(1024, 0xEE);
  EXPECT_EQ(EFI_DEVICE_ERROR, Rw(NVME_IO_READ, 0, 1024, buffer));
  for (size_t i = 0; i < 1024; i++)
    ASSERT_EQ(0xEE, buffer[i]);
}

// The data pass through the bounce buffer, so the caller's buffer never
// reaches the controller and may lie anywhere.
TEST_F(ExtendedFormat, BufferOffADwordMovesThroughTheBounceBuffer) {
  Media()->IoAlign = 0;
  const auto data = Pattern(3 * 512, 21);
  uint8_t *buffer = DxeBuffer(4096) + 2;
  std::memcpy(buffer, data.data(), data.size());
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_WRITE, 9, data.size(), buffer));
  EXPECT_EQ(data, Model().ReadData(1, 9, 3));
  std::memset(buffer, 0, data.size());
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_READ, 9, data.size(), buffer));
  EXPECT_EQ(0, std::memcmp(buffer, data.data(), data.size()));
  EXPECT_EQ(Namespace()->ExtendedLBAMapped, LastIo(1)[0].Prp1);
}

// ---- Separate metadata: 512 + 8 through MetaDataBlock ----
class SeparateFormat : public Transfer {
 protected:
  SeparateFormat() {
    ns_.metadataSize = 8;
    ns_.capacityBlocks = 8192;
  }
};

TEST_F(SeparateFormat, WriteSendsZeroedSeparateMetadata) {
  NVME_NAMESPACE_RECORD *ns = Namespace();
  ASSERT_NE(nullptr, ns->MetaDataBlock);
  std::memset(ns->MetaDataBlock, 0xEE, 64);
  Model().WriteMetadata(1, 5, std::vector<uint8_t>(32, 0x99));
  const auto data = Pattern(2048, 7);
  uint8_t *buffer = DxeBuffer(2048);
  std::memcpy(buffer, data.data(), data.size());
  const UINT16 id = QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_WRITE, 5, 2048, buffer));
  for (size_t i = 0; i < 32; i++)
    EXPECT_EQ(0, ns->MetaDataBlock[i]) << i;
  EXPECT_EQ(0xEE, ns->MetaDataBlock[32]);
  EXPECT_TRUE(testsupport::SameSubmission(
      Step(NVME_IO_WRITE, id, 5, 4, reinterpret_cast<UINT64>(buffer), 0, ns->MetaDataBlockMapped), LastIo(1)[0]));
  EXPECT_EQ(data, Model().ReadData(1, 5, 4));
  EXPECT_EQ(std::vector<uint8_t>(32, 0), Model().ReadMetadata(1, 5, 4));
}

TEST_F(SeparateFormat, ReadDoesNotZeroTheMetadataFirst) {
  std::memset(Namespace()->MetaDataBlock, 0xEE, 64);
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::ReturnStatus;
  fault.queueId = 1;
  fault.sc = sim::nvme::sc::kDataTransferError;
  Model().InjectFault(fault);
  EXPECT_EQ(EFI_DEVICE_ERROR, Rw(NVME_IO_READ, 0, 2048, DxeBuffer(4096)));
  for (size_t i = 0; i < 64; i++)
    ASSERT_EQ(0xEE, Namespace()->MetaDataBlock[i]);
}

TEST_F(SeparateFormat, MetadataBufferTooSmallForOneBlockSendsNothing) {
  Namespace()->MetaDataBlockMappedSize = 4;
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE, Rw(NVME_IO_WRITE, 0, 512, DxeBuffer(4096)));
  EXPECT_EQ(0u, IoCommands());
}

// The separate buffer bounds the metadata, not the data: under a 4 MiB MDTS
// a page-aligned step carries all that one PRP list describes (the first
// page and 512 more, 4104 blocks), whose 32832 metadata bytes fit easily.
class SeparateWideMdts : public SeparateFormat {
 protected:
  SeparateWideMdts() { ctrl_.mdts = 10; }
};

TEST_F(SeparateWideMdts, StepIsNotCutAtTheMetadataBufferSize) {
  const UINT64 blocks = 4104;
  const auto data = Pattern(blocks * 512, 14);
  uint8_t *buffer = DxeBuffer(data.size());
  std::memcpy(buffer, data.data(), data.size());
  const UINT16 id = QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_WRITE, 0, data.size(), buffer));
  EXPECT_EQ(1u, IoCommands());
  EXPECT_EQ(4103u, Nlb(LastIo(1)[0]));
  ExpectIo({Step(NVME_IO_WRITE, id, 0, 4104, Address(buffer), ListMapped(), Namespace()->MetaDataBlockMapped)});
  EXPECT_EQ(data, Model().ReadData(1, 0, blocks));
}

// Metadata larger than the data: the zeroing and the controller's metadata
// transfer must both stay inside the 2 MiB validated, whatever size is claimed.
class WideSeparateMetadata : public Transfer {
 protected:
  WideSeparateMetadata() {
    ctrl_.mdts = 0;
    ns_.metadataSize = 4096;
    ns_.capacityBlocks = 4096;
  }
};

TEST_F(WideSeparateMetadata, StepsKeepTheMetadataInsideItsBuffer) {
  Namespace()->MetaDataBlockMappedSize = 1ULL << 40;
  const auto data = Pattern(1024 * 512, 13);
  uint8_t *buffer = DxeBuffer(data.size());
  std::memcpy(buffer, data.data(), data.size());
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_WRITE, 0, data.size(), buffer));
  EXPECT_EQ(2u, IoCommands());  // 512 blocks' metadata fill 2 MiB
  EXPECT_EQ(data, Model().ReadData(1, 0, 1024));
}

// ---- Metadata formats against the buffers the record names ----
// The format decides how metadata travel; the record must name the buffer
// that way needs. Buffers a format does not need are left alone.
enum class Buffers {
  AsHandedOver,       // what the DXE side allocated for the format
  None,               // the record names no metadata buffer
  AddSeparate,        // a MetaDataBlock besides
  AddBounce,          // an ExtendedLBA besides
  OnlyBounce,         // ExtendedLBA instead of MetaDataBlock
  SeparateOffADword,  // MetaDataBlockMapped not on a dword boundary
};
enum class Route { Straight, Bounce, Refused };
struct MetadataCase {
  const char *name;
  uint16_t ms;
  bool extended;
  uint8_t pi;
  Buffers buffers;
  Route route;
  bool metadataPointer;  // the command names MetaDataBlock
};
class MetadataFormats : public Transfer, public ::testing::WithParamInterface<MetadataCase> {
 protected:
  MetadataFormats() {
    ns_.metadataSize = GetParam().ms;
    ns_.extendedLba = GetParam().extended;
    ns_.piType = GetParam().pi;
  }
  uint8_t *MetadataBuffer() {
    uint8_t *b = DxeBuffer(NVME_METADATA_BUFFER_SIZE);
    std::memset(b, 0xEE, 4096);
    return b;
  }
  void NameSeparate(NVME_NAMESPACE_RECORD *ns) {
    ns->MetaDataBlock = MetadataBuffer();
    ns->MetaDataBlockMapped = reinterpret_cast<UINT64>(ns->MetaDataBlock);
    ns->MetaDataBlockMappedSize = NVME_METADATA_BUFFER_SIZE;
  }
  void NameBounce(NVME_NAMESPACE_RECORD *ns) {
    ns->ExtendedLBA = MetadataBuffer();
    ns->ExtendedLBAMapped = reinterpret_cast<UINT64>(ns->ExtendedLBA);
    ns->ExtendedLBAMappedSize = NVME_METADATA_BUFFER_SIZE;
  }
  void Arrange() {
    NVME_NAMESPACE_RECORD *ns = Namespace();
    switch (GetParam().buffers) {
      case Buffers::AsHandedOver:
        break;
      case Buffers::None:
        ns->MetaDataBlock = nullptr;
        ns->ExtendedLBA = nullptr;
        break;
      case Buffers::AddSeparate:
        NameSeparate(ns);
        break;
      case Buffers::AddBounce:
        NameBounce(ns);
        break;
      case Buffers::OnlyBounce:
        ns->MetaDataBlock = nullptr;
        NameBounce(ns);
        break;
      case Buffers::SeparateOffADword:
        ns->MetaDataBlockMapped += 2;
        break;
    }
  }
};

TEST_P(MetadataFormats, TravelTheWayTheFormatSays) {
  const MetadataCase &c = GetParam();
  Arrange();
  NVME_NAMESPACE_RECORD *ns = Namespace();
  const UINT64 lba = 7, blocks = 3;
  if (c.ms != 0)
    Model().WriteMetadata(1, lba, std::vector<uint8_t>(blocks * c.ms, 0x99));
  const auto data = Pattern(blocks * 512, 31);
  uint8_t *buffer = DxeBuffer(4096);
  std::memcpy(buffer, data.data(), data.size());
  const UINT16 id = QueueState().IoCommandId;
  const EFI_STATUS status = Rw(NVME_IO_WRITE, lba, data.size(), buffer);
  if (c.route == Route::Refused) {
    EXPECT_EQ(EFI_UNSUPPORTED, status);
    EXPECT_EQ(EFI_UNSUPPORTED, Rw(NVME_IO_READ, lba, data.size(), buffer));
    EXPECT_EQ(0u, IoCommands());
    return;
  }
  ASSERT_EQ(EFI_SUCCESS, status);
  ASSERT_EQ(1u, IoCommands());
  auto expected = Step(NVME_IO_WRITE, id, lba, blocks, 0);
  expected.Prp1 = c.route == Route::Bounce ? ns->ExtendedLBAMapped : reinterpret_cast<UINT64>(buffer);
  expected.MetadataPointer = c.metadataPointer ? ns->MetaDataBlockMapped : 0;
  if (c.pi != 0) {
    expected.Cdw12 |= (uint32_t)sim::nvme::rw::PRACT.Put(1);
    expected.Cdw14 = (uint32_t)lba;
  }
  EXPECT_TRUE(testsupport::SameSubmission(expected, LastIo(1)[0]));
  EXPECT_EQ(data, Model().ReadData(1, lba, blocks));
  if (c.ms != 0 && c.pi == 0) {
    EXPECT_EQ(std::vector<uint8_t>(blocks * c.ms, 0), Model().ReadMetadata(1, lba, blocks));  // zeroed metadata
  }
  std::memset(buffer, 0, data.size());
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_READ, lba, data.size(), buffer));
  EXPECT_EQ(0, std::memcmp(buffer, data.data(), data.size()));
  expected.Opcode = NVME_IO_READ;
  expected.CommandId = (UINT16)(id + 1);
  EXPECT_TRUE(testsupport::SameSubmission(expected, LastIo(1)[0]));
}
INSTANTIATE_TEST_SUITE_P(
    Buffers, MetadataFormats,
    ::testing::Values(
        MetadataCase{"NoMetadataWithASeparateBuffer", 0, false, 0, Buffers::AddSeparate, Route::Straight, false},
        MetadataCase{"NoMetadataWithABounceBuffer", 0, false, 0, Buffers::AddBounce, Route::Straight, false},
        MetadataCase{"OneByteSeparate", 1, false, 0, Buffers::AsHandedOver, Route::Straight, true},
        MetadataCase{"OneByteSeparateWithoutBuffer", 1, false, 0, Buffers::None, Route::Refused, false},
        MetadataCase{"OneByteExtended", 1, true, 0, Buffers::AsHandedOver, Route::Bounce, false},
        MetadataCase{"OneByteExtendedWithoutBuffer", 1, true, 0, Buffers::None, Route::Refused, false},
        MetadataCase{"SeparateWithoutBuffer", 8, false, 0, Buffers::None, Route::Refused, false},
        MetadataCase{"SeparateWithOnlyABounceBuffer", 8, false, 0, Buffers::OnlyBounce, Route::Refused, false},
        MetadataCase{"SeparateWithBothBuffers", 8, false, 0, Buffers::AddBounce, Route::Straight, true},
        MetadataCase{"ExtendedWithBothBuffers", 8, true, 0, Buffers::AddSeparate, Route::Bounce, false},
        MetadataCase{"SeparatePointerOffADword", 8, false, 0, Buffers::SeparateOffADword, Route::Refused, false},
        MetadataCase{"ProtectionOnlyNeedsNoBuffer", 8, false, 1, Buffers::None, Route::Straight, false},
        MetadataCase{"ProtectionAndMoreWithoutBuffer", 16, true, 1, Buffers::None, Route::Refused, false}),
    [](const ::testing::TestParamInfo<MetadataCase> &p) { return std::string(p.param.name); });

// ---- Protection information ----
struct PiCase {
  const char *name;
  uint8_t type;
  uint16_t ms;
  bool extended;
};
class ProtectedFormat : public Transfer, public ::testing::WithParamInterface<PiCase> {
 protected:
  ProtectedFormat() {
    ns_.metadataSize = GetParam().ms;
    ns_.extendedLba = GetParam().extended;
    ns_.piType = GetParam().type;
    ns_.capacityBlocks = (1ULL << 32) + 4096;
  }
  static uint32_t Be32(const uint8_t *p) { return (uint32_t)((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]); }
};

// PRACT is set and every step carries the reference tag of its first block:
// the low 32 bits of its LBA for types 1 and 2, nothing for type 3. The
// controller generates each block's tag from it, so the tags on the medium
// are what a reader checking them expects. With 8 bytes of metadata the
// controller inserts and strips the protection information and the host
// moves data only; otherwise the metadata cross as in any metadata format.
TEST_P(ProtectedFormat, EveryStepCarriesItsReferenceTag) {
  const PiCase &c = GetParam();
  NVME_NAMESPACE_RECORD *ns = Namespace();
  uint8_t *bounce = ns->ExtendedLBA;
  if (bounce != nullptr)
    std::memset(bounce, 0xEE, 64);
  const UINT64 lba = (1ULL << 32) + 0x40;
  const UINT64 blocks = 300;  // more than one step under a 128 KiB MDTS
  const auto data = Pattern(blocks * 512, 14);
  uint8_t *buffer = DxeBuffer(data.size());
  std::memcpy(buffer, data.data(), data.size());
  const bool dataOnly = c.ms == 8;
  const bool bounced = !dataOnly && c.extended;
  const bool tagged = c.type == 1 || c.type == 2;
  // Under a 128 KiB MDTS: 256 blocks a step; an extended format's metadata
  // count too, 248 blocks with 16 bytes a block, and 252 with 8, which PRACT
  // keeps off the host (a controller may count them all the same: the model
  // does).
  const UINT32 perStep = c.extended ? 131072 / (512 + c.ms) : 256;
  // The steps of a transfer of `blocks` blocks from `lba`, whole.
  auto steps = [&](UINT8 opcode, UINT16 id, const uint8_t *at) {
    std::vector<sim::nvme::SubmissionEntry> out;
    for (UINT64 done = 0; done < blocks; done += perStep) {
      const UINT32 n = (UINT32)std::min<UINT64>(perStep, blocks - done);
      auto e = Step(opcode, (UINT16)(id + out.size()), lba + done, n,
                    bounced ? ns->ExtendedLBAMapped : Address(at + done * 512), ListMapped(),
                    !dataOnly && !c.extended ? ns->MetaDataBlockMapped : 0);
      e.Cdw12 |= (uint32_t)sim::nvme::rw::PRACT.Put(1);
      e.Cdw14 = tagged ? (uint32_t)(lba + done) : 0;
      out.push_back(e);
    }
    return out;
  };
  UINT16 id = QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_WRITE, lba, data.size(), buffer));
  ASSERT_EQ(2u, IoCommands());
  ExpectIo(steps(NVME_IO_WRITE, id, buffer));
  if (dataOnly && bounce != nullptr) {
    EXPECT_EQ(0xEE, bounce[0]);  // the bounce buffer is not used
  }

  EXPECT_EQ(data, Model().ReadData(1, lba, blocks));
  const std::vector<uint8_t> meta = Model().ReadMetadata(1, lba, blocks);
  const size_t piAt = c.ms - 8u;  // the last eight bytes
  for (uint64_t i = 0; i < blocks; i++) {
    const uint8_t *pi = &meta[i * c.ms + piAt];
    ASSERT_EQ(tagged ? (uint32_t)(lba + i) : 0u, Be32(pi + 4)) << "reference tag of block " << lba + i;
    ASSERT_EQ(0, (pi[2] << 8) | pi[3]) << "application tag of block " << lba + i;
  }

  uint8_t *readBuffer = Filled(data.size(), 0);
  id = QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_READ, lba, data.size(), readBuffer));
  EXPECT_EQ(0, std::memcmp(readBuffer, data.data(), data.size()));
  ExpectIo(steps(NVME_IO_READ, id, readBuffer));
  // And a request of one command, which the short path sends when no
  // metadata cross.
  id = QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_READ, lba + 299, 512, readBuffer));
  auto last = Step(NVME_IO_READ, id, lba + 299, 1, bounced ? ns->ExtendedLBAMapped : Address(readBuffer), 0,
                   !dataOnly && !c.extended ? ns->MetaDataBlockMapped : 0);
  last.Cdw12 |= (uint32_t)sim::nvme::rw::PRACT.Put(1);
  last.Cdw14 = tagged ? (uint32_t)(lba + 299) : 0;
  ExpectIo({last});
}
INSTANTIATE_TEST_SUITE_P(Formats, ProtectedFormat,
                         ::testing::Values(PiCase{"ExtendedPiOnly", 1, 8, true}, PiCase{"SeparatePiOnly", 1, 8, false},
                                           PiCase{"ExtendedPiAndMore", 1, 16, true},
                                           PiCase{"SeparatePiAndMore", 1, 16, false},
                                           PiCase{"Type2PiOnly", 2, 8, false}, PiCase{"Type2PiAndMore", 2, 16, true},
                                           PiCase{"Type3PiOnly", 3, 8, true}, PiCase{"Type3PiAndMore", 3, 16, false}),
                         [](const ::testing::TestParamInfo<PiCase> &p) { return std::string(p.param.name); });

// A request small enough for one command by its data alone is not one
// command when an interleaved format's protection bytes, kept off the host
// by PRACT, take it past MDTS: 16 blocks of 512 bytes under an MDTS of
// 8 KiB go as 15 and 1.
class PiOnlyUnderASmallMdts : public Transfer {
 protected:
  PiOnlyUnderASmallMdts() {
    ctrl_.mdts = 1;
    ns_.metadataSize = 8;
    ns_.extendedLba = true;
    ns_.piType = 1;
  }
};

TEST_F(PiOnlyUnderASmallMdts, ProtectionBytesCountAgainstMdts) {
  const auto data = Pattern(16 * 512, 21);
  uint8_t *buffer = DxeBuffer(data.size());
  std::memcpy(buffer, data.data(), data.size());
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_WRITE, 64, data.size(), buffer));
  uint8_t *readBack = Filled(data.size(), 0);
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_READ, 64, data.size(), readBack));
  EXPECT_EQ(0, std::memcmp(readBack, data.data(), data.size()));
  EXPECT_EQ(data, Model().ReadData(1, 64, 16));
  const auto io = LastIo(2);
  ASSERT_EQ(2u, io.size());
  EXPECT_EQ(14u, io[0].Cdw12 & 0xFFFF);  // 15 blocks, zero-based
  EXPECT_EQ(0u, io[1].Cdw12 & 0xFFFF);
  EXPECT_EQ(4u, IoCommands());
}

// ---- Block addresses above 32 bits ----
class HugeNamespace : public Transfer {
 protected:
  HugeNamespace() { ns_.capacityBlocks = (1ULL << 32) + 16; }
};

TEST_F(HugeNamespace, LbaAboveFourGigaBlocksFillsBothDwords) {
  uint8_t *buffer = DxeBuffer(4096);
  const UINT16 id = QueueState().IoCommandId;
  ASSERT_EQ(EFI_SUCCESS, Rw(NVME_IO_READ, 1ULL << 32, 512, buffer));
  const auto cmd = LastIo(1)[0];
  EXPECT_TRUE(
      testsupport::SameSubmission(Step(NVME_IO_READ, id, 1ULL << 32, 1, reinterpret_cast<UINT64>(buffer)), cmd));
  EXPECT_EQ(0u, cmd.Cdw10);
  EXPECT_EQ(1u, cmd.Cdw11);
  EXPECT_EQ(0x80000000u, cmd.Cdw12);
}

}  // namespace
