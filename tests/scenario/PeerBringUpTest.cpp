// A modelled controller with three namespaces (plain 512, 512+8 extended,
// 512+8 separate) brought up by the DXE peer: the records it hands over
// through SMM communication must describe the controller as the model knows it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Nvme/Registers.h"
#include "Pi/Protocols.h"
#include "sim/NvmeController.h"
#include "dxe/DxeNvmePeer.h"
#include "sim/SimPeerEnvironment.h"
#include "support/PlatformFixture.h"

namespace {

// Filled by CaptureHandOff, which is a plain function with no access to the fixture. Being at
// namespace scope it outlives a test, so SetUp clears it before the next hand-off.
std::vector<std::vector<uint8_t>> gReceived;

// Stands in as the SMI handler for the hand-off GUID. It copies the bytes out, so a message stays
// readable after the handler returns, whatever the sender then does with its buffer.
EFI_STATUS EFIAPI CaptureHandOff(EFI_HANDLE, const VOID *, VOID *Buffer, UINTN *Size) {
  gReceived.emplace_back((uint8_t *)Buffer, (uint8_t *)Buffer + *Size);
  return EFI_SUCCESS;
}

// The record follows the 13-byte header, so it is copied out to be read
// aligned.
template <typename T> T Payload(const std::vector<uint8_t> &message) {
  // Only the record itself is copied: pointers inside it still lead to the peer's memory, so they
  // can be followed only while the fixture's peer and platform are up. The message must hold at
  // least the header plus sizeof(T), as memcpy does not check.
  T record;
  std::memcpy(&record, message.data() + sizeof(DXE_TO_SMM_HEADER), sizeof(T));
  return record;
}
// Read in place, since the header starts at offset 0. The reference is valid only as long as the
// message vector is left unchanged.
const DXE_TO_SMM_HEADER &Header(const std::vector<uint8_t> &message) {
  return *reinterpret_cast<const DXE_TO_SMM_HEADER *>(message.data());
}

// SetUp runs the whole bring-up and hand-off, so a test body starts with the four captured
// messages, the live model and the peer's own state to compare with each other.
class PeerBringUpTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    gReceived.clear();
    sim::NvmeControllerConfig config;
    config.mdts = 5;
    // A value other than 0 makes the stride visible: doorbells lie 4 << 1 = 8 bytes apart, and the
    // record must report the 1.
    config.dstrd = 1;
    model_ = std::make_unique<sim::NvmeController>(Platform().Clock(), config);
    sim::NvmeNamespaceConfig plain, extended, separate;
    plain.nsid = 1, plain.capacityBlocks = 4096;
    extended.nsid = 2, extended.metadataSize = 8, extended.extendedLba = true, extended.capacityBlocks = 2048;
    separate.nsid = 3, separate.metadataSize = 8, separate.formatIndex = 1, separate.capacityBlocks = 1000;
    for (auto &ns : {plain, extended, separate})
      ASSERT_TRUE(model_->AddNamespace(ns));
    sim::SmmPlatform *platform = &Platform();
    // Gives the model the platform's view of SMRAM. The lambda keeps a bare platform pointer, so
    // the model has to go before the platform does.
    model_->SetSmramPredicate([platform](uint64_t a, uint64_t n) { return platform->OverlapsSmram(a, n); });
    bar_ = Platform().ReserveMmioRange(model_->RegisterSpaceSize());
    Platform().Mmio().Attach(bar_, model_->RegisterSpaceSize(), model_.get());
    EFI_HANDLE handle = nullptr;
    // The handler must be in place before NvmePeerHandOff, or the messages would find no receiver.
    ASSERT_EQ(EFI_SUCCESS,
              Platform().Smst()->SmiHandlerRegister(CaptureHandOff, &gVorSmmNvmeCommunicationGuid, &handle));
    env_ = std::make_unique<sim::SimPeerEnvironment>(Platform());
    NVME_PEER_OPTIONS options;
    NvmePeerDefaultOptions(&options);
    options.ControllerNumber = 2;
    ASSERT_EQ(EFI_SUCCESS, NvmePeerStart(&peer_, env_->Env(), bar_, &options));
    ASSERT_EQ(EFI_SUCCESS, NvmePeerHandOff(&peer_));
    // One controller message plus three namespace messages. A fatal failure here keeps the test
    // body from running, so the tests may index gReceived[0] to [3].
    ASSERT_EQ(gReceived.size(), 4u);
  }
  // The violations are read while the model still exists, and the model is detached from its MMIO
  // range before it is destroyed. The platform goes last, because the model and the environment
  // were built on it.
  void TearDown() override {
    for (auto &v : model_->Violations())
      ADD_FAILURE() << sim::NvmeViolationName(v.kind) << ": " << v.detail;
    Platform().Mmio().Detach(model_.get());
    env_.reset();
    model_.reset();
    PlatformTest::TearDown();
  }

  // A null pointer counts as a failure, so one check covers both that the buffer exists and that
  // none of its n bytes overlap SMRAM.
  bool OutsideSmram(const void *p, uint64_t n) { return p && !Platform().OverlapsSmram((uintptr_t)p, n); }

  std::unique_ptr<sim::NvmeController> model_;
  std::unique_ptr<sim::SimPeerEnvironment> env_;
  NVME_DXE_PEER peer_{};
  uint64_t bar_ = 0;
};

TEST_F(PeerBringUpTest, SendsTheControllerFirstThenEachNamespace) {
  const uint16_t flags[] = {0, 1, 1, 1};
  // Only the last message carries the install flag, after the controller and all three namespaces
  // have been sent.
  const uint8_t install[] = {0, 0, 0, 1};
  // Header plus record: 13 + 456 = 469 for the controller and 13 + 4456 = 4469 for a namespace. A
  // change in either layout shows up here.
  const size_t sizes[] = {469, 4469, 4469, 4469};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(gReceived[i].size(), sizes[i]);
    EXPECT_EQ(Header(gReceived[i]).Signature, DXE_TO_SMM_SIGNATURE);
    EXPECT_EQ(0, std::memcmp(gReceived[i].data(), "DXETOSMM", 8));
    EXPECT_EQ(Header(gReceived[i]).ControllerNumber, 2);
    EXPECT_EQ(Header(gReceived[i]).NamespaceDataFlag, flags[i]);
    EXPECT_EQ(Header(gReceived[i]).InstallControllerProtocol, install[i]);
  }
}

TEST_F(PeerBringUpTest, ControllerRecordDescribesTheModel) {
  const auto c = Payload<NVME_CONTROLLER_RECORD>(gReceived[0]);
  const uint64_t cap = model_->Cap();
  EXPECT_EQ(c.NvmeBarOffset, bar_);
  EXPECT_EQ(c.ControllerCapabilities, cap);
  EXPECT_EQ(c.TimeOut, NvmeCapTo(cap));
  EXPECT_EQ(c.DoorBellStride, 1);
  // The capability field is a power-of-two exponent over 4 KiB: 0 gives 4096, 1 gives 8192.
  EXPECT_EQ(c.MemoryPageSizeMin, 4096u << NvmeCapMpsmin(cap));
  EXPECT_EQ(c.MemoryPageSize, model_->PageSize());
  EXPECT_EQ(c.NvmeVersion, model_->Config().version);
  EXPECT_EQ(c.RunningInSmm, 0);
  EXPECT_EQ(c.IoQueueId, 1);

  // Sets what the model was told about a queue beside what the record says, so one loop can check
  // all four. The entry sizes are 64 bytes for submission and 16 for completion.
  struct Pair {
    const char *what;
    sim::NvmeController::QueueInfo model;
    uint64_t mapped;
    uint8_t *aligned;
    uint64_t zeroBasedSize, pages, entrySize;
  } pairs[] = {
      {"admin SQ", model_->SubmissionQueue(0), c.AdminSubmissionMapped, c.AdminSubmissionAligned,
       c.AdminSubmissionQueueSize, c.AdminSubmissionPages, 64},
      {"admin CQ", model_->CompletionQueue(0), c.AdminCompletionMapped, c.AdminCompletionAligned,
       c.AdminCompletionQueueSize, c.AdminCompletionPages, 16},
      {"I/O SQ 1", model_->SubmissionQueue(1), c.Queue1SubmissionMapped, c.Queue1SubmissionAligned,
       c.Queue1SubmissionQueueSize, c.Queue1SubmissionPages, 64},
      {"I/O CQ 1", model_->CompletionQueue(1), c.Queue1CompletionMapped, c.Queue1CompletionAligned,
       c.Queue1CompletionQueueSize, c.Queue1CompletionPages, 16},
  };
  for (auto &p : pairs) {
    SCOPED_TRACE(p.what);
    ASSERT_TRUE(p.model.exists);
    // The mapped address and the CPU pointer must both equal the base programmed into the
    // controller, so this environment maps one to one.
    EXPECT_EQ(p.mapped, p.model.base);
    EXPECT_EQ((uint64_t)(uintptr_t)p.aligned, p.model.base);
    // The record stores entries minus one, so a stored 63 would mean 64 entries. For a submission
    // queue those need 64 * 64 = 4096 bytes, exactly one page.
    EXPECT_EQ(p.zeroBasedSize + 1, p.model.entries);
    EXPECT_GE(p.pages * 4096, p.model.entries * p.entrySize);
    EXPECT_TRUE(OutsideSmram(p.aligned, p.pages * 4096));
  }
  EXPECT_EQ(model_->SubmissionQueue(1).cqId, 1);
  ASSERT_NE(c.IdentifyControllerData, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(c.IdentifyControllerData, c.IdentifyControllerData + 4096),
            model_->IdentifyControllerData());
  EXPECT_TRUE(OutsideSmram(c.LegacyNvmeBuffer, 4096));
  EXPECT_TRUE(OutsideSmram(c.NvmeDxeSmmDataArea, sizeof(NVME_QUEUE_STATE)));

  // The shared queue state stands where the controller stands.
  const NVME_QUEUE_STATE &q = *c.NvmeDxeSmmDataArea;
  EXPECT_EQ(q.AdminSubmissionTail, model_->SubmissionQueue(0).tail);
  EXPECT_EQ(q.AdminSubmissionHead, model_->SubmissionQueue(0).head);
  // The host's completion head is compared with the model's tail: they meet only when the peer has
  // consumed every completion posted.
  EXPECT_EQ(q.AdminCompletionHead, model_->CompletionQueue(0).tail);
  EXPECT_EQ(q.AdminCommandId, model_->CommandsSeenOnQueue(0));
  // Only the low bit is the phase the next completion is expected to carry.
  EXPECT_EQ(q.AdminPhase & 1, 1);
  // The I/O queue pair exists by now but has carried no command, so its counters still stand at 0.
  EXPECT_EQ(q.IoSubmissionTail, 0);
  EXPECT_EQ(q.IoCompletionHead, 0);
  EXPECT_EQ(q.IoCommandId, 0);
}

TEST_F(PeerBringUpTest, NamespaceRecordsDescribeTheModel) {
  const auto controller = Payload<NVME_CONTROLLER_RECORD>(gReceived[0]);
  const std::vector<uint32_t> ids = model_->ActiveNamespaceIds();
  ASSERT_EQ(ids.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    // Message 0 is the controller, so namespace i is in message i + 1.
    const auto ns = Payload<NVME_NAMESPACE_RECORD>(gReceived[i + 1]);
    const sim::NvmeNamespaceConfig &cfg = *model_->Namespace(ids[i]);
    EXPECT_EQ(ns.NamespaceId, ids[i]);
    // The link is the address of the peer's own controller record, not of the copy that was sent.
    EXPECT_EQ(ns.Controller, peer_.Controller);
    EXPECT_EQ(std::vector<uint8_t>(ns.IdentifyNamespaceData, ns.IdentifyNamespaceData + 4096),
              model_->IdentifyNamespaceData(ids[i]));
    EXPECT_EQ(ns.IdentifyNamespaceData[NVME_IDNS_FLBAS_OFFSET] & 0xF, cfg.formatIndex);
    EXPECT_EQ(ns.LegacyDeviceNumber, 0x80 + i);
    ASSERT_NE(ns.NvmeBlockIO.Media, nullptr);
    EXPECT_EQ(ns.NvmeBlockIO.Media->BlockSize, cfg.blockSize);
    // LastBlock is zero-based: 4096 blocks give 4095, and 1000 give 999.
    EXPECT_EQ(ns.NvmeBlockIO.Media->LastBlock, cfg.capacityBlocks - 1);
    EXPECT_EQ(ns.NvmeBlockIO.Media->MediaPresent, 1);
    EXPECT_TRUE(OutsideSmram(ns.NvmeBlockIO.Media, sizeof(EFI_BLOCK_IO_MEDIA)));
    EXPECT_TRUE(OutsideSmram(ns.PRP2List, 4096));
    EXPECT_EQ((uintptr_t)ns.PRP2List % 4096, 0u);
    EXPECT_EQ(ns.PRP2ListMapped, (uint64_t)(uintptr_t)ns.PRP2List);
    // Without metadata both are false and neither buffer may exist. With 8 bytes of metadata,
    // extendedLba decides which one of the two is expected.
    const bool extended = cfg.metadataSize && cfg.extendedLba, separate = cfg.metadataSize && !cfg.extendedLba;
    EXPECT_EQ(ns.ExtendedLBA != nullptr, extended);
    EXPECT_EQ(ns.MetaDataBlock != nullptr, separate);
    if (extended) {
      EXPECT_EQ(ns.ExtendedLBAMapped, (uint64_t)(uintptr_t)ns.ExtendedLBA);
      EXPECT_EQ(ns.ExtendedLBAMappedSize, NVME_METADATA_BUFFER_SIZE);
      EXPECT_TRUE(OutsideSmram(ns.ExtendedLBA, NVME_METADATA_BUFFER_SIZE));
    }
    if (separate) {
      EXPECT_EQ(ns.MetaDataBlockMapped, (uint64_t)(uintptr_t)ns.MetaDataBlock);
      EXPECT_EQ(ns.MetaDataBlockMappedSize, NVME_METADATA_BUFFER_SIZE);
      EXPECT_TRUE(OutsideSmram(ns.MetaDataBlock, NVME_METADATA_BUFFER_SIZE));
    }
  }
  // The DXE side's list holds the three records in order.
  size_t n = 0;
  const LIST_ENTRY *head = &peer_.Controller->NamespaceList;
  // The list is circular and ends on returning to its head, so it is walked from the peer's
  // record; a copied head has another address and would never be met. The bound inside stops a
  // list that fails to close and guards the index into Namespaces.
  for (const LIST_ENTRY *l = head->ForwardLink; l != head; l = l->ForwardLink, n++) {
    ASSERT_LT(n, 3u);
    EXPECT_EQ(l, &peer_.Namespaces[n]->Link);
  }
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(controller.NamespaceList.ForwardLink, &peer_.Namespaces[0]->Link);
}

// The metadata buffers the records name are the ones the formats need: a
// block written through each reaches the model's data and metadata stores.
TEST_F(PeerBringUpTest, MetadataBuffersServeTheirFormats) {
  const std::vector<uint32_t> ids = model_->ActiveNamespaceIds();
  for (uint32_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    NVME_NAMESPACE_RECORD *ns = peer_.Namespaces[i];
    uint8_t *data = ns->ExtendedLBA ? ns->ExtendedLBA : (uint8_t *)Platform().AllocateDxe(4096);
    std::memset(data, 0x30 + i, 512);
    if (ns->ExtendedLBA)
      std::memset(data + 512, 0xE0, 8);
    if (ns->MetaDataBlock)
      std::memset(ns->MetaDataBlock, 0xD0, 8);
    ASSERT_EQ(EFI_SUCCESS, NvmePeerReadWrite(&peer_, i, NVME_IO_WRITE, 7, 1, (uintptr_t)data));
    EXPECT_EQ(model_->ReadData(ids[i], 7, 1), std::vector<uint8_t>(512, (uint8_t)(0x30 + i)));
    const uint8_t expected = ns->ExtendedLBA ? 0xE0 : ns->MetaDataBlock ? 0xD0 : 0;
    EXPECT_EQ(model_->ReadMetadata(ids[i], 7, 1),
              std::vector<uint8_t>(model_->Namespace(ids[i])->metadataSize, expected));
  }
  EXPECT_EQ(peer_.QueueState->IoCommandId, 3);
}

}  // namespace
