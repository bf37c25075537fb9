// NvmeDxe's NVM Express Pass Thru over a handed-off controller: a caller's
// admin and NVM commands with their data, metadata and completion, the
// refusals that keep the shared queues whole, the limits of one command, the
// caller's time-out, commands interleaved with the SMM driver's on both
// queues, and the namespace enumeration and device path services.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Nvme/Registers.h"
#include "dxe/DxePassThru.h"
#include "engine/CommandEngine.h"
#include "support/HandedOffFixture.h"
#include "transfer/BlockTransfer.h"

namespace {

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; i++)
    v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
  return v;
}

EFI_NVM_EXPRESS_COMMAND Command(UINT8 opcode, UINT32 cdw10 = 0, UINT32 cdw11 = 0, UINT32 cdw12 = 0) {
  EFI_NVM_EXPRESS_COMMAND c{};
  c.Cdw0 = opcode;
  c.Flags = EFI_NVME_CDW10_VALID | EFI_NVME_CDW11_VALID | EFI_NVME_CDW12_VALID;
  c.Cdw10 = cdw10, c.Cdw11 = cdw11, c.Cdw12 = cdw12;
  return c;
}
// Status field of a completion's dword 3: SC in bits 24:17, SCT in 27:25.
UINT32 StatusCode(const EFI_NVM_EXPRESS_COMPLETION &c) { return (c.DW3 >> 17) & 0xFF; }
UINT32 StatusType(const EFI_NVM_EXPRESS_COMPLETION &c) { return (c.DW3 >> 25) & 0x7; }

class DxePassThru : public testsupport::HandedOffTest {
 protected:
  void ConfigureController(sim::NvmeControllerConfig &c) override { c = ctrl_; }
  void ConfigureNamespaces(std::vector<sim::NvmeNamespaceConfig> &v) override { v = namespaces_; }
  void ConfigurePeer(NVME_PEER_OPTIONS &o) override {
    o.AdminQueueSize = adminQueueSize_;
    o.IoQueueSize = ioQueueSize_;
  }
  void SetUp() override {
    testsupport::HandedOffTest::SetUp();
    ASSERT_EQ(EFI_SUCCESS, NvmePeerInitPassThru(&passThru_, &Peer()));
  }
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *Protocol() { return &passThru_.PassThru; }

  // Sends one command; the packet, command and completion stay in the
  // fixture for the case to read.
  EFI_STATUS Send(UINT8 queue, UINT32 nsid, const EFI_NVM_EXPRESS_COMMAND &command, void *data = nullptr,
                  UINT32 length = 0, void *metadata = nullptr, UINT32 metadataLength = 0, UINT64 timeout = 0) {
    command_ = command;
    std::memset(&completion_, 0xA5, sizeof completion_);
    packet_ = {};
    packet_.CommandTimeout = timeout;
    packet_.TransferBuffer = data, packet_.TransferLength = length;
    packet_.MetadataBuffer = metadata, packet_.MetadataLength = metadataLength;
    packet_.QueueType = queue;
    packet_.NvmeCmd = &command_;
    packet_.NvmeCompletion = &completion_;
    return Protocol()->PassThru(Protocol(), nsid, &packet_, nullptr);
  }
  // The SMM driver's own command on the same controller.
  EFI_STATUS SmmCommand(NVME_COMMAND_REQUEST request) {
    NVME_COMPLETION_ENTRY completion{};
    return RunNvmeCommand(Controller(), &request, &completion);
  }
  uint8_t *Buffer(size_t bytes, uint64_t misalign = 0) { return DxeBuffer(bytes + misalign) + misalign; }

  sim::NvmeControllerConfig ctrl_;
  std::vector<sim::NvmeNamespaceConfig> namespaces_ = {sim::NvmeNamespaceConfig{}};
  uint16_t adminQueueSize_ = 31;
  uint32_t ioQueueSize_ = 63;
  NVME_PEER_PASS_THRU passThru_{};
  EFI_NVM_EXPRESS_COMMAND command_{};
  EFI_NVM_EXPRESS_COMPLETION completion_{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet_{};
};

TEST_F(DxePassThru, ModeDescribesTheControllerAndItsAlignment) {
  const EFI_NVM_EXPRESS_PASS_THRU_MODE *mode = Protocol()->Mode;
  EXPECT_EQ(mode->Attributes,
            EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM);
  EXPECT_EQ(mode->IoAlign, 4u);  // PRP entries and MPTR carry dword-aligned addresses
  EXPECT_EQ(mode->NvmeVersion, Model().Config().version);
}

// Identify, the SMART / health log and Get Features as a tool sends them:
// data land in the caller's buffer (here off a page boundary, so two PRP
// entries), the completion comes back whole.
TEST_F(DxePassThru, AdminCommandsBringTheControllersAnswersBack) {
  uint8_t *identify = Buffer(4096, 0x204);
  ASSERT_EQ(EFI_SUCCESS, Send(EFI_NVME_ADMIN_QUEUE, 0, Command(NVME_ADMIN_IDENTIFY, 0x01), identify, 4096));
  EXPECT_EQ(0, std::memcmp(identify, Model().IdentifyControllerData().data(), 4096));
  const sim::NvmeCommandLogEntry *last = Model().LastCommand();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->sqId, 0);
  EXPECT_NE(last->entry.Prp2, 0u);
  EXPECT_EQ(completion_.DW2 >> 16, 0u) << "SQID of the admin queue";
  EXPECT_EQ(completion_.DW2 & 0xFFFF, Model().SubmissionQueue(0).head) << "SQHD";
  EXPECT_EQ(completion_.DW3 & 0xFFFF, last->entry.CommandId);
  EXPECT_EQ((completion_.DW3 >> 16) & 0xFFFE, 0u) << "a successful status";

  uint8_t block[512];
  ASSERT_EQ(EFI_SUCCESS, Send(EFI_NVME_IO_QUEUE, 1, Command(NVME_IO_READ, 0, 0, 0), Buffer(512), 512));
  ASSERT_EQ(EFI_SUCCESS, Send(EFI_NVME_IO_QUEUE, 1, Command(NVME_IO_READ, 1, 0, 0), block, 512));
  uint8_t *health = Buffer(512);
  const UINT32 dwords = 512 / 4 - 1;  // NUMDL, zero-based
  ASSERT_EQ(EFI_SUCCESS,
            Send(EFI_NVME_ADMIN_QUEUE, 0xFFFFFFFF, Command(NVME_ADMIN_GET_LOG_PAGE, 0x02 | dwords << 16), health, 512));
  UINT64 hostReads = 0;
  std::memcpy(&hostReads, health + 64, 8);
  EXPECT_EQ(hostReads, Model().IoCommandsSeen(NVME_IO_READ));
  EXPECT_EQ(hostReads, 2u);
  EXPECT_EQ(health[1] | health[2] << 8, 310) << "composite temperature in kelvins";

  ASSERT_EQ(EFI_SUCCESS, Send(EFI_NVME_ADMIN_QUEUE, 0, Command(NVME_ADMIN_GET_FEATURES, 0x07)));
  EXPECT_EQ(completion_.DW0, 0u) << "one I/O queue pair granted, as the peer asked";
  ASSERT_EQ(EFI_SUCCESS, Send(EFI_NVME_ADMIN_QUEUE, 0, Command(NVME_ADMIN_GET_FEATURES, 0x04)));
  EXPECT_EQ(completion_.DW0, 0x0157u) << "temperature threshold";
}

// Nothing the protocol refuses reaches the controller or moves the shared
// positions.
struct RefusalCase {
  const char *name;
  UINT8 queue;
  UINT32 nsid;
  UINT32 cdw0;
  uint64_t dataOffset;  // of the data buffer from a page (UINT64_MAX: none)
  UINT32 length;
  uint64_t metadataOffset;
  UINT32 metadataLength;
  EFI_STATUS expected;
};
class PassThruRefusals : public DxePassThru, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PassThruRefusals, LeaveTheQueuesAlone) {
  const RefusalCase &c = GetParam();
  void *data = c.dataOffset == UINT64_MAX ? nullptr : Buffer(8192, c.dataOffset);
  void *metadata = c.metadataOffset == UINT64_MAX ? nullptr : Buffer(512, c.metadataOffset);
  const NVME_QUEUE_STATE before = QueueState();
  const uint64_t seen = Model().CommandsSeen();
  EFI_NVM_EXPRESS_COMMAND command = Command(0);
  command.Cdw0 = c.cdw0;
  EXPECT_EQ(c.expected, Send(c.queue, c.nsid, command, data, c.length, metadata, c.metadataLength));
  EXPECT_EQ(Model().CommandsSeen(), seen);
  EXPECT_EQ(0, std::memcmp(&before, &QueueState(), sizeof before));
  EXPECT_EQ(PeerEnvironment().OpenMappings(), 0);
}

constexpr uint64_t kNone = UINT64_MAX;
INSTANTIATE_TEST_SUITE_P(
    DxePassThru, PassThruRefusals,
    ::testing::Values(
        RefusalCase{"QueueTypeTwo", 2, 1, NVME_IO_FLUSH, kNone, 0, kNone, 0, EFI_INVALID_PARAMETER},
        RefusalCase{"DataLengthWithoutBuffer", 1, 1, NVME_IO_READ, kNone, 512, kNone, 0, EFI_INVALID_PARAMETER},
        RefusalCase{"DataOffTheDwordBoundary", 1, 1, NVME_IO_READ, 2, 512, kNone, 0, EFI_INVALID_PARAMETER},
        RefusalCase{"MetadataOffTheDwordBoundary", 1, 1, NVME_IO_READ, 0, 512, 6, 8, EFI_INVALID_PARAMETER},
        RefusalCase{"MetadataLengthWithoutBuffer", 1, 1, NVME_IO_READ, 0, 512, kNone, 8, EFI_INVALID_PARAMETER},
        RefusalCase{"NvmCommandOnNamespaceZero", 1, 0, NVME_IO_FLUSH, kNone, 0, kNone, 0, EFI_INVALID_PARAMETER},
        RefusalCase{"FusedFirst", 1, 1, 0x05 | 1 << 8, 0, 512, kNone, 0, EFI_UNSUPPORTED},
        RefusalCase{"FusedSecond", 1, 1, NVME_IO_WRITE | 2 << 8, 0, 512, kNone, 0, EFI_UNSUPPORTED},
        RefusalCase{"CreateSubmissionQueue", 0, 0, NVME_ADMIN_CREATE_IO_SQ, 0, 4096, kNone, 0, EFI_UNSUPPORTED},
        RefusalCase{"CreateCompletionQueue", 0, 0, NVME_ADMIN_CREATE_IO_CQ, 0, 4096, kNone, 0, EFI_UNSUPPORTED},
        RefusalCase{"DeleteSubmissionQueue", 0, 0, NVME_ADMIN_DELETE_IO_SQ, kNone, 0, kNone, 0, EFI_UNSUPPORTED},
        RefusalCase{"DeleteCompletionQueue", 0, 0, NVME_ADMIN_DELETE_IO_CQ, kNone, 0, kNone, 0, EFI_UNSUPPORTED},
        RefusalCase{"AsyncEventRequest", 0, 0, NVME_ADMIN_ASYNC_EVENT_REQUEST, kNone, 0, kNone, 0, EFI_UNSUPPORTED},
        RefusalCase{"DoorbellBufferConfig", 0, 0, NVME_ADMIN_DOORBELL_BUFFER_CONFIG, kNone, 0, kNone, 0,
                    EFI_UNSUPPORTED},
        RefusalCase{"DataBothWays", 0, 0, 0xC3, 0, 512, kNone, 0, EFI_UNSUPPORTED}),
    [](const auto &param) { return std::string(param.param.name); });

TEST_F(DxePassThru, APacketWithoutCommandOrCompletionIsRefused) {
  EXPECT_EQ(EFI_INVALID_PARAMETER, Protocol()->PassThru(Protocol(), 1, nullptr, nullptr));
  Send(EFI_NVME_IO_QUEUE, 1, Command(NVME_IO_FLUSH));
  packet_.NvmeCmd = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Protocol()->PassThru(Protocol(), 1, &packet_, nullptr));
  packet_.NvmeCmd = &command_, packet_.NvmeCompletion = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Protocol()->PassThru(Protocol(), 1, &packet_, nullptr));
  EXPECT_EQ(Model().IoCommandsSeen(NVME_IO_FLUSH), 1u) << "only the whole packet went";
}

// NVM commands with data and separate metadata: a write off a page
// boundary that needs a PRP list lands, metadata and all, where it was
// asked, and reads back through the same protocol.
class PassThruMetadata : public DxePassThru {
 protected:
  PassThruMetadata() { namespaces_[0].metadataSize = 8; }
};

TEST_F(PassThruMetadata, NvmCommandsCarryDataAndMetadataBothWays) {
  constexpr UINT32 kBlocks = 24;  // 12 KiB from an offset: four pages, a list of three
  const auto data = Pattern(kBlocks * 512, 3);
  const auto meta = Pattern(kBlocks * 8, 9);
  uint8_t *out = Buffer(data.size(), 0x100);
  uint8_t *outMeta = Buffer(meta.size(), 4);
  std::memcpy(out, data.data(), data.size());
  std::memcpy(outMeta, meta.data(), meta.size());
  ASSERT_EQ(EFI_SUCCESS, Send(EFI_NVME_IO_QUEUE, 1, Command(NVME_IO_WRITE, 40, 0, kBlocks - 1), out,
                              (UINT32)data.size(), outMeta, (UINT32)meta.size()));
  EXPECT_EQ(Model().ReadData(1, 40, kBlocks), data);
  EXPECT_EQ(Model().ReadMetadata(1, 40, kBlocks), meta);
  EXPECT_EQ(Model().LastCommand()->entry.Prp2, passThru_.PrpListMapped);
  ASSERT_EQ(PeerEnvironment().Mappings().size(), 2u);
  EXPECT_FALSE(PeerEnvironment().Mappings()[0].deviceWrites) << "a write's data are read by the controller";

  uint8_t *in = Buffer(data.size(), 0x100);
  uint8_t *inMeta = Buffer(meta.size(), 4);
  ASSERT_EQ(EFI_SUCCESS, Send(EFI_NVME_IO_QUEUE, 1, Command(NVME_IO_READ, 40, 0, kBlocks - 1), in, (UINT32)data.size(),
                              inMeta, (UINT32)meta.size()));
  EXPECT_EQ(0, std::memcmp(in, data.data(), data.size()));
  EXPECT_EQ(0, std::memcmp(inMeta, meta.data(), meta.size()));
  EXPECT_TRUE(PeerEnvironment().Mappings()[2].deviceWrites) << "a read's data are written by the controller";
  EXPECT_EQ(PeerEnvironment().OpenMappings(), 0);
}

// What one command cannot move is refused before anything is sent, with
// the length that would fit: MDTS, and a platform mapping that covers less.
TEST_F(DxePassThru, TransfersOneCommandCannotCarryAreRefusedWithWhatFits) {
  const UINT32 mdtsBytes = 4096u << Model().Config().mdts;
  uint8_t *big = Buffer(2 * mdtsBytes);
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE,
            Send(EFI_NVME_IO_QUEUE, 1, Command(NVME_IO_READ, 0, 0, 2 * mdtsBytes / 512 - 1), big, 2 * mdtsBytes));
  EXPECT_EQ(packet_.TransferLength, mdtsBytes);

  PeerEnvironment().SetMapLimit(8192);
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE, Send(EFI_NVME_IO_QUEUE, 1, Command(NVME_IO_READ, 0, 0, 31), big, 16384));
  EXPECT_EQ(packet_.TransferLength, 8192u);
  EXPECT_EQ(PeerEnvironment().OpenMappings(), 0);
  EXPECT_EQ(Model().IoCommandsSeen(NVME_IO_READ), 0u);
  EXPECT_EQ(EFI_SUCCESS, Send(EFI_NVME_IO_QUEUE, 1, Command(NVME_IO_READ, 0, 0, 15), big, 8192));
}

// A controller's MDTS so large that the limit it gives does not fit 64 bits
// (page << MDTS past 2^64) sets no limit a command can reach: a transfer of
// many pages goes out whole.
class PassThruLargeMdts : public DxePassThru, public ::testing::WithParamInterface<UINT8> {
 protected:
  PassThruLargeMdts() { ctrl_.mdts = GetParam(); }
};

TEST_P(PassThruLargeMdts, SetsNoLimitACommandReaches) {
  const auto data = Pattern(65536, 0x3C);
  Model().WriteData(1, 0, data);
  uint8_t *in = Buffer(data.size());
  ASSERT_EQ(EFI_SUCCESS, Send(EFI_NVME_IO_QUEUE, 1, Command(NVME_IO_READ, 0, 0, 127), in, (UINT32)data.size()));
  EXPECT_EQ(packet_.TransferLength, data.size());
  EXPECT_EQ(0, std::memcmp(in, data.data(), data.size()));
}
INSTANTIATE_TEST_SUITE_P(Limits, PassThruLargeMdts, ::testing::Values(52, 64, 255),
                         [](const ::testing::TestParamInfo<UINT8> &p) { return "Mdts" + std::to_string(p.param); });

// On a format with 8 bytes of protection information interleaved after
// each block, a caller's Read or Write with PRACT moves data only, while
// MDTS counts every block's 8 bytes too (the reading both drivers keep for
// their own transfers, and the model's). A command whose data fit MDTS but
// whose blocks do not is refused before anything is sent, with the whole
// blocks that fit; the blocks that fit go.
class PassThruProtectedMdts : public DxePassThru {
 protected:
  PassThruProtectedMdts() {
    ctrl_.mdts = 1;  // 8 KiB
    sim::NvmeNamespaceConfig pi;
    pi.metadataSize = 8, pi.extendedLba = true, pi.piType = 1;
    namespaces_ = {pi};
  }
};

TEST_F(PassThruProtectedMdts, BlocksWhoseProtectionBytesPassMdtsAreRefusedWithWhatFits) {
  constexpr UINT32 kPract = 1U << 29;
  const auto data = Pattern(8192, 0x5A);
  uint8_t *out = Buffer(data.size());
  std::memcpy(out, data.data(), data.size());
  EFI_NVM_EXPRESS_COMMAND write = Command(NVME_IO_WRITE, 0, 0, 15 | kPract);
  write.Flags |= EFI_NVME_CDW14_VALID, write.Cdw14 = 0;  // reference tag of LBA 0
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE, Send(EFI_NVME_IO_QUEUE, 1, write, out, 8192));
  EXPECT_EQ(packet_.TransferLength, 15u * 512) << "15 blocks of 520 bytes fit 8 KiB, 16 do not";
  EXPECT_EQ(Model().IoCommandsSeen(NVME_IO_WRITE), 0u);
  write.Cdw12 = 14 | kPract;
  ASSERT_EQ(EFI_SUCCESS, Send(EFI_NVME_IO_QUEUE, 1, write, out, 15 * 512));
  EXPECT_EQ(Model().ReadData(1, 0, 15), std::vector<uint8_t>(data.begin(), data.begin() + 15 * 512));
}

TEST_F(DxePassThru, AnErrorStatusComesBackInTheCompletion) {
  uint8_t *page = Buffer(4096);
  EXPECT_EQ(EFI_DEVICE_ERROR,
            Send(EFI_NVME_ADMIN_QUEUE, 0, Command(NVME_ADMIN_GET_LOG_PAGE, 0x7F | 127 << 16), page, 512));
  EXPECT_EQ(StatusType(completion_), 1u);  // command specific
  EXPECT_EQ(StatusCode(completion_), 0x09u) << "invalid log page";
  EXPECT_EQ(completion_.DW3 & 0xFFFF, Model().LastCommand()->entry.CommandId);
  EXPECT_EQ(EFI_SUCCESS, Send(EFI_NVME_ADMIN_QUEUE, 0, Command(NVME_ADMIN_IDENTIFY, 0x01), page, 4096));
}

// The caller's time-out ends the wait, in 100 ns units; no completion is
// made up.
TEST_F(DxePassThru, TheCallersTimeOutEndsTheWait) {
  sim::NvmeFault drop;
  drop.kind = sim::NvmeFaultKind::DropCompletion, drop.queueId = 0;
  Model().InjectFault(drop);
  const uint64_t start = Platform().Clock().Now();
  EXPECT_EQ(EFI_TIMEOUT,
            Send(EFI_NVME_ADMIN_QUEUE, 0, Command(NVME_ADMIN_GET_FEATURES, 0x07), nullptr, 0, nullptr, 0, 50 * 10000));
  const uint64_t tookMs = (Platform().Clock().Now() - start) * 1000 / sim::VirtualClock::kTicksPerSecond;
  EXPECT_GE(tookMs, 50u);
  EXPECT_LE(tookMs, 60u);
  EXPECT_EQ(completion_.DW3, 0xA5A5A5A5u) << "the caller's completion is left as it was";
}

// Pass Thru and the SMM driver take turns on both queues, as small as the
// controller allows, over many wraps: each takes up where the other left.
class PassThruInterleaved : public DxePassThru {
 protected:
  PassThruInterleaved() {
    adminQueueSize_ = 3;
    ioQueueSize_ = 3;
  }
};

TEST_F(PassThruInterleaved, TakesTurnsWithTheSmmDriverOnBothQueues) {
  uint8_t *identify = Buffer(4096);
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    std::memset(identify, 0, 4096);
    ASSERT_EQ(EFI_SUCCESS, Send(EFI_NVME_ADMIN_QUEUE, 1, Command(NVME_ADMIN_IDENTIFY, 0x00), identify, 4096));
    EXPECT_EQ(0, std::memcmp(identify, Model().IdentifyNamespaceData(1).data(), 4096));
    NVME_COMMAND_REQUEST features{};
    features.Opcode = NVME_ADMIN_GET_FEATURES, features.Cdw10 = 0x07, features.AdminCommand = 1;
    ASSERT_EQ(EFI_SUCCESS, SmmCommand(features));

    const auto data = Pattern(1024, (uint8_t)round);
    uint8_t *out = Buffer(1024);
    std::memcpy(out, data.data(), data.size());
    ASSERT_EQ(EFI_SUCCESS, Send(EFI_NVME_IO_QUEUE, 1, Command(NVME_IO_WRITE, 8 * round, 0, 1), out, 1024));
    uint8_t *in = Buffer(1024);
    NVME_NAMESPACE_RECORD *ns = Namespace(0);
    ASSERT_EQ(EFI_SUCCESS, NvmeReadWriteBlocks(ns, ns->NvmeBlockIO.Media->MediaId, 8 * round, 1024,
                                               (UINT64)(uintptr_t)in, NVME_IO_READ));
    EXPECT_EQ(0, std::memcmp(in, data.data(), data.size()));
  }
  for (UINT16 queue : {0, 1}) {
    SCOPED_TRACE(queue);
    const UINT16 head = queue ? QueueState().IoCompletionHead : QueueState().AdminCompletionHead;
    const UINT16 tail = queue ? QueueState().IoSubmissionTail : QueueState().AdminSubmissionTail;
    EXPECT_EQ(head, Model().CompletionQueue(queue).tail);
    EXPECT_EQ(tail, Model().SubmissionQueue(queue).tail);
  }
  EXPECT_EQ(QueueState().IoCommandId, (UINT16)Model().CommandsSeenOnQueue(1));
}

// ---- Namespaces and their device paths --------------------------------------------------------
class PassThruNamespaces : public DxePassThru {
 protected:
  PassThruNamespaces() {
    sim::NvmeNamespaceConfig one, two, five;
    one.nsid = 1, two.nsid = 2, five.nsid = 5, five.eui64 = 0x0011223344556677ULL;
    namespaces_ = {one, two, five};
  }
  std::vector<UINT32> Walk() {
    std::vector<UINT32> ids;
    UINT32 id = 0xFFFFFFFF;
    while (Protocol()->GetNextNamespace(Protocol(), &id) == EFI_SUCCESS && ids.size() < 8)
      ids.push_back(id);
    return ids;
  }
};

TEST_F(PassThruNamespaces, AreWalkedInOrderOfTheirIdentifiers) {
  EXPECT_EQ(Walk(), (std::vector<UINT32>{1, 2, 5}));
  UINT32 id = 5;
  EXPECT_EQ(EFI_NOT_FOUND, Protocol()->GetNextNamespace(Protocol(), &id));
  id = 3;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Protocol()->GetNextNamespace(Protocol(), &id)) << "3 is no namespace of ours";
  EXPECT_EQ(EFI_INVALID_PARAMETER, Protocol()->GetNextNamespace(Protocol(), nullptr));
}

TEST_F(PassThruNamespaces, PathsAreBuiltAndReadBack) {
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  ASSERT_EQ(EFI_SUCCESS, Protocol()->BuildDevicePath(Protocol(), 5, &path));
  ASSERT_EQ(PeerEnvironment().Pools().size(), 1u);
  EXPECT_EQ(PeerEnvironment().Pools()[0].address, (uint64_t)(uintptr_t)path);
  const uint8_t expected[] = {0x03, 0x17, 16,   0,    5,    0,    0,    0,    0x00, 0x11,
                              0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x7F, 0xFF, 4,    0};
  ASSERT_GE(PeerEnvironment().Pools()[0].bytes, sizeof expected);
  EXPECT_EQ(0, std::memcmp(path, expected, sizeof expected)) << "the NVMe node, then an end node";
  UINT32 id = 0;
  ASSERT_EQ(EFI_SUCCESS, Protocol()->GetNamespace(Protocol(), path, &id));
  EXPECT_EQ(id, 5u);

  struct Lookup {
    const char *name;
    uint8_t subType, length;
    UINT32 nsid;
    uint8_t euiFirst;
    EFI_STATUS expected;
  };
  const Lookup lookups[] = {
      {"another namespace's EUI-64", 0x17, 16, 5, 0x99, EFI_NOT_FOUND},
      {"an NSID the controller does not have", 0x17, 16, 7, 0x00, EFI_NOT_FOUND},
      {"a node of another kind", 0x05, 16, 5, 0x00, EFI_UNSUPPORTED},
      {"a namespace node of the wrong length", 0x17, 12, 5, 0x00, EFI_UNSUPPORTED},
  };
  for (const Lookup &l : lookups) {
    uint8_t node[20];
    std::memcpy(node, expected, sizeof node);
    node[1] = l.subType, node[2] = l.length, node[4] = (uint8_t)l.nsid, node[8] = l.euiFirst;
    EXPECT_EQ(l.expected, Protocol()->GetNamespace(Protocol(), (EFI_DEVICE_PATH_PROTOCOL *)node, &id)) << l.name;
  }
  EXPECT_EQ(EFI_INVALID_PARAMETER, Protocol()->GetNamespace(Protocol(), path, nullptr));
  EXPECT_EQ(EFI_NOT_FOUND, Protocol()->BuildDevicePath(Protocol(), 7, &path));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Protocol()->BuildDevicePath(Protocol(), 1, nullptr));
  PeerEnvironment().RefusePool(true);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Protocol()->BuildDevicePath(Protocol(), 1, &path));
}

}  // namespace
