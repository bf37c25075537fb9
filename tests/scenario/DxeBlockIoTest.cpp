// The DXE companion's Block I/O over a handed-off controller: media fields,
// the Block I/O checks, transfers cut at the controller's limits and at the
// platform's mappings, the metadata formats, Block I/O 2 tokens, and DXE and
// SMM commands interleaved on the same queue pair through the shared queue
// state. Data are checked in the model's backing store.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Nvme/Identify.h"
#include "Nvme/Registers.h"
#include "dxe/DxeBlockIo.h"
#include "engine/CommandEngine.h"
#include "support/HandedOffFixture.h"
#include "transfer/BlockTransfer.h"

namespace {

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; i++)
    v[i] = (uint8_t)(seed + i * 13 + (i >> 9));
  return v;
}

class DxeBlockIo : public testsupport::HandedOffTest {
 protected:
  void ConfigureController(sim::NvmeControllerConfig &c) override { c = ctrl_; }
  void ConfigureNamespaces(std::vector<sim::NvmeNamespaceConfig> &v) override { v = namespaces_; }
  void ConfigurePeer(NVME_PEER_OPTIONS &o) override { o.IoQueueSize = ioQueueSize_; }
  void SetUp() override {
    testsupport::HandedOffTest::SetUp();
    devices_.resize(Peer().NamespaceCount);
    for (UINT32 i = 0; i < Peer().NamespaceCount; i++)
      ASSERT_EQ(EFI_SUCCESS, NvmePeerInitBlockDevice(&devices_[i], &Peer(), i));
  }

  EFI_BLOCK_IO_PROTOCOL *BlockIo(size_t i = 0) { return &devices_[i].BlockIo; }
  EFI_BLOCK_IO2_PROTOCOL *BlockIo2(size_t i = 0) { return &devices_[i].BlockIo2; }
  EFI_STATUS Read(size_t i, UINT64 lba, UINTN bytes, void *buffer, UINT32 mediaId = 0) {
    return ((EFI_BLOCK_READ_WRITE)BlockIo(i)->ReadBlocks)(BlockIo(i), mediaId, lba, bytes, buffer);
  }
  EFI_STATUS Write(size_t i, UINT64 lba, UINTN bytes, void *buffer, UINT32 mediaId = 0) {
    return ((EFI_BLOCK_READ_WRITE)BlockIo(i)->WriteBlocks)(BlockIo(i), mediaId, lba, bytes, buffer);
  }
  // The SMM driver's own block transfer on the same namespace and queues.
  EFI_STATUS SmmRw(size_t i, UINT8 opcode, UINT64 lba, UINT64 bytes, const void *buffer) {
    NVME_NAMESPACE_RECORD *ns = Namespace(i);
    return NvmeReadWriteBlocks(ns, ns->NvmeBlockIO.Media->MediaId, lba, bytes, (UINT64)(uintptr_t)buffer, opcode);
  }
  uint8_t *Copy(const std::vector<uint8_t> &bytes, uint64_t misalign = 0) {
    uint8_t *p = DxeBuffer(bytes.size() + misalign) + misalign;
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
  }
  // I/O commands as the controller fetched them, in the model's own terms.
  std::vector<sim::nvme::SubmissionEntry> IoLog() {
    std::vector<sim::nvme::SubmissionEntry> out;
    for (const auto &e : Model().CommandLog())
      if (e.sqId != 0)
        out.push_back(e.entry);
    return out;
  }

  sim::NvmeControllerConfig ctrl_;
  std::vector<sim::NvmeNamespaceConfig> namespaces_ = {sim::NvmeNamespaceConfig{}};
  uint32_t ioQueueSize_ = 63;
  std::vector<NVME_PEER_BLOCK_DEVICE> devices_;
};

// ---- Media fields ---------------------------------------------------------------------------
class MediaFields : public DxeBlockIo {
 protected:
  MediaFields() {
    ctrl_.volatileWriteCache = true;
    sim::NvmeNamespaceConfig small, large, locked;
    small.nsid = 1, small.capacityBlocks = 3000;
    large.nsid = 2, large.blockSize = 4096, large.capacityBlocks = 777, large.eui64 = 0x0011223344556677ULL;
    locked.nsid = 5, locked.capacityBlocks = 64, locked.writeProtected = true;
    namespaces_ = {small, large, locked};
  }
};

TEST_F(MediaFields, DescribeEachNamespaceAsTheControllerReportsIt) {
  struct Expect {
    UINT32 blockSize;
    UINT64 lastBlock;
    BOOLEAN readOnly;
  };
  const Expect expected[] = {{512, 2999, 0}, {4096, 776, 0}, {512, 63, 1}};
  ASSERT_EQ(Peer().NamespaceCount, 3u);
  for (size_t i = 0; i < 3; i++) {
    const EFI_BLOCK_IO_MEDIA *m = BlockIo(i)->Media;
    EXPECT_EQ(m->BlockSize, expected[i].blockSize) << i;
    EXPECT_EQ(m->LastBlock, expected[i].lastBlock) << i;
    EXPECT_EQ(m->ReadOnly, expected[i].readOnly) << i;
    EXPECT_EQ(m->IoAlign, 4u) << i;  // PRP entries carry dword-aligned addresses
    EXPECT_EQ(m->WriteCaching, 1) << i;
    EXPECT_EQ(m->MediaPresent, 1) << i;
    EXPECT_EQ(m->RemovableMedia, 0) << i;
    EXPECT_EQ(m->LogicalPartition, 0) << i;
    EXPECT_EQ(m->LogicalBlocksPerPhysicalBlock, 1u) << i;
    EXPECT_EQ(BlockIo(i)->Revision, (2ull << 16) | 31) << i;  // revision 2.31 media fields are filled
    EXPECT_EQ(BlockIo2(i)->Media, m) << i;
    // The SMM driver took the same media at hand-off.
    const EFI_BLOCK_IO_MEDIA *smm = Namespace(i)->NvmeBlockIO.Media;
    EXPECT_EQ(smm->BlockSize, m->BlockSize) << i;
    EXPECT_EQ(smm->LastBlock, m->LastBlock) << i;
  }
  std::vector<uint8_t> block(512, 0x5A);
  EXPECT_EQ(EFI_WRITE_PROTECTED, Write(2, 0, 512, Copy(block)));
  EXPECT_EQ(EFI_SUCCESS, Read(2, 0, 512, Copy(block)));
}

TEST_F(MediaFields, NamespacePathEndsInTheNvmeNodeOfItsNamespace) {
  // A parent of two nodes (PCI root and device) as the PCI bus driver makes it.
  const uint8_t parent[] = {0x02, 0x01, 12,   0, 0xD0, 0x41, 0x03, 0x0A, 0,    0, 0,
                            0,    0x01, 0x01, 6, 0,    0x00, 0x04, 0x7F, 0xFF, 4, 0};
  const UINTN parentSize = NvmePeerDevicePathSize((const EFI_DEVICE_PATH_PROTOCOL *)parent, sizeof parent);
  ASSERT_EQ(parentSize, 18u);
  std::vector<uint8_t> path(NVME_PEER_NAMESPACE_PATH_SIZE(parentSize));
  NvmePeerBuildNamespacePath(path.data(), (const EFI_DEVICE_PATH_PROTOCOL *)parent, parentSize, &Peer(), 1);
  EXPECT_EQ(0, std::memcmp(path.data(), parent, parentSize));
  const uint8_t node[] = {0x03, 0x17, 16,   0,    2,    0,    0,    0,    0x00, 0x11,
                          0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x7F, 0xFF, 4,    0};
  ASSERT_EQ(path.size() - parentSize, sizeof node);
  EXPECT_EQ(0, std::memcmp(path.data() + parentSize, node, sizeof node));
  EXPECT_EQ(NvmePeerDevicePathSize((const EFI_DEVICE_PATH_PROTOCOL *)path.data(), path.size()), parentSize + 16);
}

TEST_F(MediaFields, MalformedParentPathsHaveNoSize) {
  const uint8_t zeroLength[] = {0x01, 0x01, 0, 0, 0x7F, 0xFF, 4, 0};
  const uint8_t noEnd[] = {0x01, 0x01, 6, 0, 0x00, 0x04};
  const uint8_t overlong[] = {0x01, 0x01, 60, 0, 0x7F, 0xFF, 4, 0};
  EXPECT_EQ(0u, NvmePeerDevicePathSize((const EFI_DEVICE_PATH_PROTOCOL *)zeroLength, sizeof zeroLength));
  EXPECT_EQ(0u, NvmePeerDevicePathSize((const EFI_DEVICE_PATH_PROTOCOL *)noEnd, sizeof noEnd));
  EXPECT_EQ(0u, NvmePeerDevicePathSize((const EFI_DEVICE_PATH_PROTOCOL *)overlong, sizeof overlong));
}

// ---- The checks before anything moves --------------------------------------------------------
struct RefusalCase {
  const char *name;
  bool write;
  UINT32 mediaId;
  UINT64 lba;
  UINTN bytes;
  uint64_t misalign;
  bool nullBuffer;
  EFI_STATUS expected;
};

class Refusals : public DxeBlockIo, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  Refusals() { namespaces_[0].capacityBlocks = 100; }
};

TEST_P(Refusals, AnswerTheBlockIoStatusAndSendNothing) {
  const RefusalCase &c = GetParam();
  std::vector<uint8_t> bytes(c.bytes + 512, 0xA5);
  void *buffer = c.nullBuffer ? nullptr : Copy(bytes, c.misalign);
  const uint64_t before = Model().CommandsSeenOnQueue(1);
  EXPECT_EQ(c.expected,
            c.write ? Write(0, c.lba, c.bytes, buffer, c.mediaId) : Read(0, c.lba, c.bytes, buffer, c.mediaId));
  EXPECT_EQ(before, Model().CommandsSeenOnQueue(1));
  EXPECT_EQ(0, PeerEnvironment().EnterDepth());
}

INSTANTIATE_TEST_SUITE_P(
    BlockIo, Refusals,
    ::testing::Values(RefusalCase{"OtherMedia", false, 1, 0, 512, 0, false, EFI_MEDIA_CHANGED},
                      RefusalCase{"PartBlock", false, 0, 0, 700, 0, false, EFI_BAD_BUFFER_SIZE},
                      RefusalCase{"PastLastBlock", false, 0, 100, 512, 0, false, EFI_INVALID_PARAMETER},
                      RefusalCase{"RunsOverLastBlock", true, 0, 98, 1536, 0, false, EFI_INVALID_PARAMETER},
                      RefusalCase{"HugeLbaWraps", false, 0, ~0ull, 1024, 0, false, EFI_INVALID_PARAMETER},
                      RefusalCase{"OffIoAlign", false, 0, 0, 512, 2, false, EFI_INVALID_PARAMETER},
                      RefusalCase{"NoBuffer", true, 0, 0, 512, 0, true, EFI_INVALID_PARAMETER},
                      RefusalCase{"NothingToMove", false, 0, 100, 0, 0, false, EFI_SUCCESS}),
    [](const auto &param) { return std::string(param.param.name); });

// ---- Transfers cut at the limits -------------------------------------------------------------
class Limits : public DxeBlockIo {
 protected:
  Limits() {
    ctrl_.mdts = 2;  // 16 KiB a command
    namespaces_[0].capacityBlocks = 8192;
  }
};

TEST_F(Limits, LargeWriteAndReadAreCutAtMdtsAndLandWhereAsked) {
  const auto data = Pattern(100 * 512, 9);
  ASSERT_EQ(EFI_SUCCESS, Write(0, 1000, data.size(), Copy(data, 512)));
  EXPECT_EQ(Model().ReadData(1, 1000, 100), data);
  std::vector<uint8_t> back(data.size(), 0);
  uint8_t *buffer = Copy(back, 4);  // dword aligned, off the page: one more PRP page
  ASSERT_EQ(EFI_SUCCESS, Read(0, 1000, data.size(), buffer));
  EXPECT_EQ(0, std::memcmp(buffer, data.data(), data.size()));
  const auto log = IoLog();
  ASSERT_EQ(log.size(), 2u * 4);  // 32 + 32 + 32 + 4 blocks, each way
  UINT64 lba = 1000;
  for (size_t i = 4; i < 8; i++) {
    EXPECT_EQ(log[i].Cdw10, (UINT32)lba) << i;
    const UINT32 blocks = (log[i].Cdw12 & NVME_RW_CDW12_NLB_MASK) + 1;
    EXPECT_EQ(blocks, i < 7 ? 32u : 4u) << i;
    lba += blocks;
  }
  EXPECT_EQ(0, PeerEnvironment().OpenMappings());
}

TEST_F(Limits, ShortMappingsAreFollowedPieceByPiece) {
  PeerEnvironment().SetMapLimit(3 * 512 + 100);  // three whole blocks a mapping
  const auto data = Pattern(10 * 512, 4);
  ASSERT_EQ(EFI_SUCCESS, Write(0, 7, data.size(), Copy(data)));
  EXPECT_EQ(Model().ReadData(1, 7, 10), data);
  const auto &maps = PeerEnvironment().Mappings();
  ASSERT_EQ(maps.size(), 4u);  // 3 + 3 + 3 + 1 blocks
  for (const auto &m : maps)
    EXPECT_FALSE(m.deviceWrites);
  EXPECT_EQ(0, PeerEnvironment().OpenMappings());
  const auto log = IoLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3].Cdw10, 7u + 9);
  EXPECT_EQ(log[3].Cdw12 & NVME_RW_CDW12_NLB_MASK, 0u);
}

TEST_F(Limits, AMappingTooShortForABlockFailsWithoutACommand) {
  PeerEnvironment().SetMapLimit(100);
  std::vector<uint8_t> block(512, 1);
  EXPECT_EQ(EFI_DEVICE_ERROR, Read(0, 0, 512, Copy(block)));
  EXPECT_TRUE(IoLog().empty());
  EXPECT_EQ(0, PeerEnvironment().OpenMappings());
  EXPECT_EQ(0, PeerEnvironment().EnterDepth());
}

// A transfer the controller fails, in whichever way, is a device error to a
// Block I/O caller (the protocol's status for it), by either interface.
struct DeviceFailureCase {
  const char *name;
  sim::NvmeFaultKind kind;
};
class DeviceFailures : public DxeBlockIo, public ::testing::WithParamInterface<DeviceFailureCase> {};

TEST_P(DeviceFailures, AreDeviceErrorsToTheCaller) {
  sim::NvmeFault fault;
  fault.kind = GetParam().kind, fault.queueId = 1, fault.persistent = true, fault.sct = 0, fault.sc = 0x04;
  Model().InjectFault(fault);
  std::vector<uint8_t> block(512, 7);
  EXPECT_EQ(EFI_DEVICE_ERROR, Read(0, 0, 512, Copy(block)));
  EFI_BLOCK_IO2_TOKEN token{(EFI_EVENT)0x77, EFI_NOT_READY};
  EXPECT_EQ(EFI_SUCCESS, BlockIo2()->WriteBlocksEx(BlockIo2(), 0, 0, &token, 512, Copy(block)));
  EXPECT_EQ(EFI_DEVICE_ERROR, token.TransactionStatus);
  EXPECT_EQ(0, PeerEnvironment().EnterDepth());
  EXPECT_EQ(0, PeerEnvironment().OpenMappings());
  Model().ClearViolations();
}

INSTANTIATE_TEST_SUITE_P(BlockIo, DeviceFailures,
                         ::testing::Values(DeviceFailureCase{"ErrorStatus", sim::NvmeFaultKind::ReturnStatus},
                                           DeviceFailureCase{"NoCompletion", sim::NvmeFaultKind::DropCompletion},
                                           DeviceFailureCase{"FatalStatus", sim::NvmeFaultKind::FatalBeforePosting}),
                         [](const auto &param) { return std::string(param.param.name); });

// A slow command (a cache flushing, a drive spinning up) is waited for: the
// caller gets its blocks, and the SMM driver's next command on the same
// queues finds them as the controller left them.
TEST_F(DxeBlockIo, ASlowCommandIsWaitedForAndNeitherDriverLosesTheController) {
  const auto data = Pattern(8 * 512, 9);
  sim::NvmeFault slow;
  slow.kind = sim::NvmeFaultKind::DelayCompletion, slow.queueId = 1;
  slow.delayTicks = sim::VirtualClock::MicrosecondsToTicks(5000000);  // 5 s
  Model().InjectFault(slow);
  ASSERT_EQ(EFI_SUCCESS, Write(0, 40, data.size(), Copy(data)));
  std::vector<uint8_t> zero(data.size(), 0);
  uint8_t *smm = Copy(zero);
  ASSERT_EQ(EFI_SUCCESS, SmmRw(0, NVME_IO_READ, 40, data.size(), smm));
  EXPECT_EQ(0, std::memcmp(smm, data.data(), data.size()));
  uint8_t *dxe = Copy(zero);
  EXPECT_EQ(EFI_SUCCESS, Read(0, 40, data.size(), dxe));
  EXPECT_EQ(0, std::memcmp(dxe, data.data(), data.size()));
  EXPECT_EQ(0u, Controller()->QueueRecoveryState);
  EXPECT_TRUE(PeerEnvironment().Reports().empty());
}

// A command that never completes is still the controller's: it may complete
// late, or its slot be fetched again, so the queues no longer say what the
// controller holds. The caller gets a device error, the controller is reset
// at once onto the same queue pages (which the SMM driver's records name)
// from empty positions, a person is told, and both drivers carry on.
TEST_F(DxeBlockIo, ALostCommandIsAnsweredAndBothDriversCarryOnOnTheSameQueues) {
  const auto data = Pattern(512, 9);
  ASSERT_EQ(EFI_SUCCESS, Write(0, 5, data.size(), Copy(data)));
  sim::NvmeFault drop;
  drop.kind = sim::NvmeFaultKind::DropCompletion, drop.queueId = 1;
  Model().InjectFault(drop);
  const NVME_QUEUE_STATE before = QueueState();
  std::vector<uint8_t> zero(512, 0);
  EXPECT_EQ(EFI_DEVICE_ERROR, Read(0, 5, 512, Copy(zero)));
  // Should the lost completion still come, no later command waits for its identifier.
  EXPECT_EQ(QueueState().IoCommandId, (UINT16)(before.IoCommandId + 1));
  const auto &reports = PeerEnvironment().Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].event, (uint32_t)NvmePeerCommandTimedOut);
  EXPECT_EQ(reports[0].nsid, 1u);
  EXPECT_EQ(reports[0].detail, kDxeIoCommandTimeoutMs);
  EXPECT_EQ(reports[1].event, (uint32_t)NvmePeerControllerRecovered);
  EXPECT_EQ(Model().SubmissionQueue(1).base, Peer().Controller->Queue1SubmissionMapped);
  EXPECT_EQ(Model().CompletionQueue(0).base, Peer().Controller->AdminCompletionMapped);
  EXPECT_EQ(QueueState().IoSubmissionTail, 0);
  EXPECT_EQ(QueueState().IoCompletionHead, 0);

  uint8_t *dxe = Copy(zero);
  EXPECT_EQ(EFI_SUCCESS, Read(0, 5, 512, dxe));
  EXPECT_EQ(0, std::memcmp(dxe, data.data(), data.size()));
  uint8_t *smm = Copy(zero);
  EXPECT_EQ(EFI_SUCCESS, SmmRw(0, NVME_IO_READ, 5, 512, smm));
  EXPECT_EQ(0, std::memcmp(smm, data.data(), data.size()));
  EXPECT_EQ(0u, Controller()->QueueRecoveryState);
}

// Block I/O Reset resets the controller (with extended verification always,
// without it when the controller needs it) and answers a device error when
// it does not come back, which leaves the namespace failed until a reset
// succeeds.
TEST_F(DxeBlockIo, ResetResetsTheControllerOrSaysItCannot) {
  const auto data = Pattern(512, 4);
  ASSERT_EQ(EFI_SUCCESS, Write(0, 9, data.size(), Copy(data)));
  const uint64_t admin = Model().CommandsSeenOnQueue(0);
  EXPECT_EQ(EFI_SUCCESS, ((EFI_BLOCK_RESET)BlockIo()->Reset)(BlockIo(), TRUE));
  EXPECT_EQ(Model().CommandsSeenOnQueue(0), admin + 3) << "Number of Queues, Create I/O CQ and SQ again";
  EXPECT_EQ(QueueState().IoSubmissionTail, 0);
  std::vector<uint8_t> zero(512, 0);
  uint8_t *smm = Copy(zero);
  ASSERT_EQ(EFI_SUCCESS, SmmRw(0, NVME_IO_READ, 9, 512, smm));
  EXPECT_EQ(0, std::memcmp(smm, data.data(), data.size()));

  Model().SetNeverReady(true);
  EXPECT_EQ(EFI_DEVICE_ERROR, BlockIo2()->Reset(BlockIo2(), TRUE));
  EXPECT_EQ(EFI_DEVICE_ERROR, Read(0, 9, 512, Copy(zero)));
  Model().SetNeverReady(false);
  EXPECT_EQ(EFI_SUCCESS, ((EFI_BLOCK_RESET)BlockIo()->Reset)(BlockIo(), FALSE));
  uint8_t *dxe = Copy(zero);
  EXPECT_EQ(EFI_SUCCESS, Read(0, 9, 512, dxe));
  EXPECT_EQ(0, std::memcmp(dxe, data.data(), data.size()));
  EXPECT_EQ(EFI_SUCCESS, SmmRw(0, NVME_IO_READ, 9, 512, Copy(zero)));
}

// ---- Metadata formats --------------------------------------------------------------------------
class Formats : public DxeBlockIo {
 protected:
  Formats() {
    ctrl_.mdts = 3;
    sim::NvmeNamespaceConfig separate, extended, protectedNs;
    separate.nsid = 1, separate.metadataSize = 8, separate.capacityBlocks = 4096;
    extended.nsid = 2, extended.metadataSize = 16, extended.extendedLba = true, extended.capacityBlocks = 4096;
    protectedNs.nsid = 3, protectedNs.metadataSize = 8, protectedNs.extendedLba = true, protectedNs.piType = 1;
    protectedNs.capacityBlocks = 4096;
    namespaces_ = {separate, extended, protectedNs};
  }
};

TEST_F(Formats, EachFormatCarriesDataOnlyThroughBlockIo) {
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const auto data = Pattern(90 * 512, (uint8_t)(i + 1));  // more than one command in every format
    ASSERT_EQ(EFI_SUCCESS, Write(i, 300, data.size(), Copy(data)));
    EXPECT_EQ(Model().ReadData((uint32_t)i + 1, 300, 90), data);
    std::vector<uint8_t> back(data.size(), 0xEE);
    uint8_t *buffer = Copy(back);
    ASSERT_EQ(EFI_SUCCESS, Read(i, 300, data.size(), buffer));
    EXPECT_EQ(0, std::memcmp(buffer, data.data(), data.size()));
  }
  EXPECT_EQ(Model().ReadMetadata(2, 300, 90), std::vector<uint8_t>(90 * 16, 0));
  for (const auto &c : IoLog()) {
    if (c.Nsid == 3) {
      EXPECT_TRUE(c.Cdw12 & NVME_RW_CDW12_PRACT);
    }
    if (c.Nsid == 1) {
      EXPECT_EQ(c.MetadataPointer, Peer().Namespaces[0]->MetaDataBlockMapped);
    }
  }
}

// ---- Protection information -----------------------------------------------------------------
// Blocks the firmware writes must pass the checks of whoever reads them
// later: an operating system reads with the guard and reference-tag checks
// on, the reference tag of a type 1 (and, by the same choice, type 2)
// namespace being each block's LBA. The write crosses 2^32 blocks and several
// commands, so every command's first tag and the count over the boundary show.
struct ProtectedCase {
  const char *name;
  uint8_t piType;
  uint16_t metadataSize;
  bool extended;
};
class ProtectedFormats : public DxeBlockIo, public ::testing::WithParamInterface<ProtectedCase> {
 protected:
  static constexpr UINT64 kLba = 0xFFFFFFC0ULL;  // 90 blocks from here run past LBA 2^32
  static constexpr UINT32 kBlocks = 90;
  ProtectedFormats() {
    ctrl_.mdts = 2;  // 16 KiB a command: the write takes three
    sim::NvmeNamespaceConfig ns;
    ns.piType = GetParam().piType, ns.metadataSize = GetParam().metadataSize, ns.extendedLba = GetParam().extended;
    ns.capacityBlocks = (1ULL << 32) + 4096;
    namespaces_ = {ns};
  }
  static uint32_t Be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
  // A read of the blocks as an operating system makes it: every check on,
  // the metadata to the host, tags counted from the first LBA.
  EFI_STATUS CheckedRead(UINT64 lba, UINT32 blocks) {
    const ProtectedCase &c = GetParam();
    uint8_t *data = DxeBuffer((UINT64)blocks * (512 + c.metadataSize));
    uint8_t *meta = c.extended ? nullptr : DxeBuffer((UINT64)blocks * c.metadataSize);
    NVME_COMMAND_REQUEST read{};
    read.Opcode = NVME_IO_READ;
    read.Nsid = Namespace()->NamespaceId;
    read.MetadataPointer = (UINT64)(uintptr_t)meta;
    read.Prp1 = (UINT64)(uintptr_t)data;
    const UINT64 bytes = (UINT64)blocks * (512 + (c.extended ? c.metadataSize : 0));
    if (bytes > 4096)
      read.Prp2 = read.Prp1 + 4096;
    read.Cdw10 = (UINT32)lba, read.Cdw11 = (UINT32)(lba >> 32);
    read.Cdw12 = (blocks - 1) | (7U << 26);  // PRCHK: guard, application and reference tag
    read.Cdw14 = (UINT32)lba;
    read.QueueId = 1;
    read.TimeoutMs = 1000;
    NVME_COMPLETION_ENTRY done{};
    return RunNvmeCommandOnRecords(Controller(), &read, &done);
  }
};

TEST_P(ProtectedFormats, BlocksWrittenThroughBlockIoPassAReadersChecks) {
  const ProtectedCase &c = GetParam();
  const auto data = Pattern(kBlocks * 512, 17);
  ASSERT_EQ(EFI_SUCCESS, Write(0, kLba, data.size(), Copy(data)));
  ASSERT_GT(IoLog().size(), 2u);
  EXPECT_EQ(Model().ReadData(1, kLba, kBlocks), data);
  const auto meta = Model().ReadMetadata(1, kLba, kBlocks);
  for (UINT32 i = 0; i < kBlocks; i++) {
    const uint8_t *pi = &meta[(size_t)i * c.metadataSize + c.metadataSize - 8];
    const uint32_t expected = c.piType == 3 ? 0 : (uint32_t)(kLba + i);
    ASSERT_EQ(Be32(pi + 4), expected) << "reference tag of block " << (kLba + i);
  }
  for (UINT64 lba = kLba; lba < kLba + kBlocks; lba += 6)
    ASSERT_EQ(EFI_SUCCESS, CheckedRead(lba, 6)) << "checked read at " << lba;
  std::vector<uint8_t> back(data.size(), 0);
  uint8_t *buffer = Copy(back);
  ASSERT_EQ(EFI_SUCCESS, Read(0, kLba, data.size(), buffer));
  EXPECT_EQ(0, std::memcmp(buffer, data.data(), data.size()));
}

INSTANTIATE_TEST_SUITE_P(
    BlockIo, ProtectedFormats,
    ::testing::Values(ProtectedCase{"Type1Separate8", 1, 8, false}, ProtectedCase{"Type1Extended8", 1, 8, true},
                      ProtectedCase{"Type1Extended16", 1, 16, true}, ProtectedCase{"Type1Separate16", 1, 16, false},
                      ProtectedCase{"Type2Separate8", 2, 8, false}, ProtectedCase{"Type3Separate8", 3, 8, false}),
    [](const auto &param) { return std::string(param.param.name); });

// ---- Block I/O 2 -------------------------------------------------------------------------------
TEST_F(DxeBlockIo, TokensCarryTheOutcomeAndRefusalsSignalNothing) {
  const auto data = Pattern(4 * 512, 2);
  EFI_BLOCK_IO2_TOKEN token{(EFI_EVENT)0x1234, EFI_NOT_READY};
  ASSERT_EQ(EFI_SUCCESS, BlockIo2()->WriteBlocksEx(BlockIo2(), 0, 8, &token, data.size(), Copy(data)));
  EXPECT_EQ(token.TransactionStatus, EFI_SUCCESS);
  EXPECT_EQ(Model().ReadData(1, 8, 4), data);
  ASSERT_EQ(PeerEnvironment().Signalled().size(), 1u);
  EXPECT_EQ(PeerEnvironment().Signalled()[0], (EFI_EVENT)0x1234);

  token.TransactionStatus = EFI_NOT_READY;
  EXPECT_EQ(EFI_MEDIA_CHANGED, BlockIo2()->ReadBlocksEx(BlockIo2(), 9, 8, &token, 512, Copy(data)));
  EXPECT_EQ(token.TransactionStatus, EFI_NOT_READY);
  EXPECT_EQ(PeerEnvironment().Signalled().size(), 1u);

  std::vector<uint8_t> back(data.size(), 0);
  uint8_t *buffer = Copy(back);
  EXPECT_EQ(EFI_SUCCESS, BlockIo2()->ReadBlocksEx(BlockIo2(), 0, 8, nullptr, data.size(), buffer));
  EXPECT_EQ(0, std::memcmp(buffer, data.data(), data.size()));
  EXPECT_EQ(PeerEnvironment().Signalled().size(), 1u);
}

TEST_F(DxeBlockIo, FlushSendsNothingWithoutAVolatileCache) {
  EXPECT_EQ(EFI_SUCCESS, ((EFI_BLOCK_FLUSH)BlockIo()->FlushBlocks)(BlockIo()));
  EXPECT_EQ(0u, Model().IoCommandsSeen(NVME_IO_FLUSH));
}

TEST_F(MediaFields, FlushReachesAControllerWithAVolatileCache) {
  EFI_BLOCK_IO2_TOKEN token{(EFI_EVENT)0x99, EFI_NOT_READY};
  EXPECT_EQ(EFI_SUCCESS, BlockIo2(1)->FlushBlocksEx(BlockIo2(1), &token));
  EXPECT_EQ(EFI_SUCCESS, token.TransactionStatus);
  ASSERT_EQ(1u, Model().IoCommandsSeen(NVME_IO_FLUSH));
  EXPECT_EQ(IoLog().back().Nsid, 2u);
}

// ---- DXE and SMM on one queue pair ----------------------------------------------------------------
class Interleaved : public DxeBlockIo {
 protected:
  Interleaved() {
    ioQueueSize_ = 3;  // four slots: both sides wrap the queues many times
    ctrl_.mdts = 1;    // 8 KiB a command: a request is several commands
    namespaces_[0].capacityBlocks = 4096;
  }
};

TEST_F(Interleaved, EachSideReadsWhatTheOtherWroteOverManyWraps) {
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE(round);
    const UINT64 lba = 64 * (UINT64)round;
    const auto dxeData = Pattern(24 * 512, (uint8_t)round);
    const auto smmData = Pattern(24 * 512, (uint8_t)(round + 100));
    ASSERT_EQ(EFI_SUCCESS, Write(0, lba, dxeData.size(), Copy(dxeData)));
    std::vector<uint8_t> zero(dxeData.size(), 0);
    uint8_t *smmBuffer = Copy(zero);
    ASSERT_EQ(EFI_SUCCESS, SmmRw(0, NVME_IO_READ, lba, dxeData.size(), smmBuffer));
    EXPECT_EQ(0, std::memcmp(smmBuffer, dxeData.data(), dxeData.size()));

    ASSERT_EQ(EFI_SUCCESS, SmmRw(0, NVME_IO_WRITE, lba + 32, smmData.size(), Copy(smmData)));
    uint8_t *dxeBuffer = Copy(zero);
    ASSERT_EQ(EFI_SUCCESS, Read(0, lba + 32, smmData.size(), dxeBuffer));
    EXPECT_EQ(0, std::memcmp(dxeBuffer, smmData.data(), smmData.size()));
  }
  // Both sides left the shared state where the controller is.
  EXPECT_EQ(QueueState().IoCompletionHead, Model().CompletionQueue(1).tail);
  EXPECT_EQ(QueueState().IoSubmissionTail, Model().SubmissionQueue(1).tail);
  EXPECT_EQ(QueueState().IoCommandId, (UINT16)Model().CommandsSeenOnQueue(1));
  EXPECT_EQ(0u, Controller()->QueueRecoveryState);
}

// A shared state the other side (or a stray write) left out of range must
// not send our slot or our watched entry outside the queue pages.
TEST_F(Interleaved, PositionsOutsideTheQueuesAreRefused) {
  std::vector<uint8_t> block(512, 3);
  QueueState().IoSubmissionTail = 4;
  EXPECT_EQ(EFI_DEVICE_ERROR, Write(0, 0, 512, Copy(block)));
  QueueState().IoSubmissionTail = 0;
  QueueState().IoCompletionHead = 0x7777;
  EXPECT_EQ(EFI_DEVICE_ERROR, Read(0, 0, 512, Copy(block)));
  EXPECT_TRUE(IoLog().empty());
  QueueState().IoCompletionHead = 0;
  EXPECT_EQ(EFI_SUCCESS, Write(0, 0, 512, Copy(block)));
}

// A completion whose SqHead lies outside the queue is consumed, but the
// heads take the tail after our one command: following it would put the next
// slot and watched entry outside the queue memory.
TEST_F(Interleaved, ACompletionHeadOutsideTheQueueIsNotFollowed) {
  std::vector<uint8_t> block(512, 3);
  ASSERT_EQ(EFI_SUCCESS, Write(0, 0, 512, Copy(block)));
  const NVME_QUEUE_STATE before = QueueState();
  ASSERT_NE(0, before.IoCompletionHead);
  // The controller drops its own completion; in its slot sits one that
  // matches our command in all but its SqHead.
  sim::NvmeFault drop;
  drop.kind = sim::NvmeFaultKind::DropCompletion;
  drop.queueId = 1;
  Model().InjectFault(drop);
  NVME_COMPLETION_ENTRY *slot =
      (NVME_COMPLETION_ENTRY *)(Peer().Controller->Queue1CompletionAligned + 16 * before.IoCompletionHead);
  slot->SqHead = 9;
  slot->SqId = 1;
  slot->CommandId = before.IoCommandId;
  slot->Status = (UINT16)(before.IoPhase & 1);
  EXPECT_EQ(EFI_DEVICE_ERROR, Read(0, 0, 512, Copy(block)));
  const UINT16 tail = (UINT16)((before.IoSubmissionTail + 1) % 4);
  EXPECT_EQ(QueueState().IoSubmissionHead, tail);
  EXPECT_EQ(QueueState().IoCompletionHead, tail);
  EXPECT_EQ(QueueState().IoCommandId, (UINT16)(before.IoCommandId + 1));
  Model().ClearViolations();
}

// ---- Started again after a stop -------------------------------------------------------------------
// The DXE driver stopped and started again on the same controller takes it
// back through NvmePeerResume; meanwhile the SMM driver kept using the
// queues, or another driver reset the controller.
class Resume : public Interleaved {
 protected:
  // Both sides move blocks, the SMM side wrapping the queues (and their
  // phases) a few times, as it does while no DXE driver is connected.
  void Traffic(UINT64 lba, uint8_t seed) {
    const auto dxe = Pattern(4 * 512, seed);
    ASSERT_EQ(EFI_SUCCESS, Write(0, lba, dxe.size(), Copy(dxe)));
    for (UINT64 i = 0; i < 7; i++) {
      const auto smm = Pattern(512, (uint8_t)(seed + i + 1));
      ASSERT_EQ(EFI_SUCCESS, SmmRw(0, NVME_IO_WRITE, lba + 8 + i, smm.size(), Copy(smm)));
    }
  }
  // Afterwards each side reads what the other wrote, over more wraps.
  void BothSidesCarryOn(UINT64 lba, uint8_t seed) {
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      const UINT64 at = lba + 64 * (UINT64)round;
      const auto dxe = Pattern(24 * 512, (uint8_t)(seed + round));
      ASSERT_EQ(EFI_SUCCESS, Write(0, at, dxe.size(), Copy(dxe)));
      std::vector<uint8_t> zero(dxe.size(), 0);
      uint8_t *smmBuffer = Copy(zero);
      ASSERT_EQ(EFI_SUCCESS, SmmRw(0, NVME_IO_READ, at, dxe.size(), smmBuffer));
      EXPECT_EQ(0, std::memcmp(smmBuffer, dxe.data(), dxe.size()));
      const auto smm = Pattern(24 * 512, (uint8_t)(seed + round + 50));
      ASSERT_EQ(EFI_SUCCESS, SmmRw(0, NVME_IO_WRITE, at + 32, smm.size(), Copy(smm)));
      uint8_t *dxeBuffer = Copy(zero);
      ASSERT_EQ(EFI_SUCCESS, Read(0, at + 32, smm.size(), dxeBuffer));
      EXPECT_EQ(0, std::memcmp(dxeBuffer, smm.data(), smm.size()));
    }
    EXPECT_EQ(0u, Controller()->QueueRecoveryState);
  }
  void WriteRegister(UINT32 offset, UINT32 value) { Platform().Mmio().Write32(Bar() + offset, value); }
  void WaitUntilReady(bool ready) {
    for (int i = 0; i < 1000 && Model().Ready() != ready; i++)
      Platform().Clock().Advance(sim::VirtualClock::MicrosecondsToTicks(1000));
    ASSERT_EQ(Model().Ready(), ready);
  }
};

TEST_F(Resume, AControllerStillOnItsQueuesIsTakenBackUntouched) {
  Traffic(0, 1);
  const uint64_t adminBefore = Model().CommandsSeenOnQueue(0);
  const auto sq = Model().SubmissionQueue(1);
  const uint32_t cc = Model().Cc();
  ASSERT_EQ(EFI_SUCCESS, NvmePeerResume(&Peer()));
  EXPECT_EQ(Model().CommandsSeenOnQueue(0), adminBefore);
  EXPECT_EQ(Model().Cc(), cc);
  EXPECT_EQ(Model().SubmissionQueue(1).tail, sq.tail);  // no reset: queue 1 is the one we left
  EXPECT_EQ(QueueState().IoSubmissionTail, sq.tail);
  BothSidesCarryOn(256, 10);
}

// What another driver may leave behind when it had the controller between
// the stop and the start: each one loses I/O queue pair 1.
enum class Intrusion { Disabled, OtherAdminQueues, ShutDown, FatalStatus };
class ResumeAfter : public Resume, public ::testing::WithParamInterface<Intrusion> {};

TEST_P(ResumeAfter, TheControllerIsPutBackOntoThePagesOfTheRecords) {
  Traffic(0, 1);
  const NVME_CONTROLLER_RECORD *record = Peer().Controller;
  switch (GetParam()) {
    case Intrusion::Disabled:
      WriteRegister(NVME_REG_CC, 0);
      break;
    case Intrusion::OtherAdminQueues: {
      WriteRegister(NVME_REG_CC, 0);
      WaitUntilReady(false);
      const uint64_t sq = (uint64_t)(uintptr_t)DxeBuffer(4096), cq = (uint64_t)(uintptr_t)DxeBuffer(4096);
      WriteRegister(NVME_REG_AQA, NvmeAqa(7, 7));
      WriteRegister(NVME_REG_ASQ_LO, (UINT32)sq), WriteRegister(NVME_REG_ASQ_HI, (UINT32)(sq >> 32));
      WriteRegister(NVME_REG_ACQ_LO, (UINT32)cq), WriteRegister(NVME_REG_ACQ_HI, (UINT32)(cq >> 32));
      WriteRegister(NVME_REG_CC, NVME_CC_BRINGUP_CONFIG);
      WriteRegister(NVME_REG_CC, NVME_CC_BRINGUP_CONFIG | NVME_CC_EN);
      WaitUntilReady(true);
      break;
    }
    case Intrusion::ShutDown:
      WriteRegister(NVME_REG_CC, Model().Cc() | NVME_CC_SHN_NORMAL);
      break;
    case Intrusion::FatalStatus:
      Model().RaiseFatal();
      break;
  }
  ASSERT_EQ(EFI_SUCCESS, NvmePeerResume(&Peer()));
  EXPECT_TRUE(Model().Ready());
  EXPECT_EQ(Model().Csts() & (NVME_CSTS_CFS | NVME_CSTS_SHST_MASK), 0u);
  EXPECT_EQ(Model().SubmissionQueue(0).base, record->AdminSubmissionMapped);
  EXPECT_EQ(Model().CompletionQueue(0).base, record->AdminCompletionMapped);
  EXPECT_EQ(Model().SubmissionQueue(1).base, record->Queue1SubmissionMapped);
  EXPECT_EQ(Model().SubmissionQueue(1).entries, record->Queue1SubmissionQueueSize + 1);
  EXPECT_EQ(Model().CompletionQueue(1).base, record->Queue1CompletionMapped);
  EXPECT_EQ(Model().CompletionQueue(1).entries, record->Queue1CompletionQueueSize + 1);
  EXPECT_EQ(QueueState().IoSubmissionTail, 0);
  EXPECT_EQ(QueueState().IoCompletionHead, 0);
  BothSidesCarryOn(256, 20);
  // What each side wrote before the intrusion is still there.
  EXPECT_EQ(Model().ReadData(1, 0, 4), Pattern(4 * 512, 1));
  EXPECT_EQ(Model().ReadData(1, 14, 1), Pattern(512, 8));
}

std::string IntrusionName(const ::testing::TestParamInfo<Intrusion> &info) {
  const char *const kNames[] = {"Disabled", "OtherAdminQueues", "ShutDown", "FatalStatus"};
  return kNames[(int)info.param];
}
INSTANTIATE_TEST_SUITE_P(Intrusions, ResumeAfter,
                         ::testing::Values(Intrusion::Disabled, Intrusion::OtherAdminQueues, Intrusion::ShutDown,
                                           Intrusion::FatalStatus),
                         IntrusionName);

}  // namespace
