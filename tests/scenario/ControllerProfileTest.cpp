// The pair on controllers other than QEMU's: one scenario, run on a table of
// controller profiles, each a row of what real controllers differ in (page
// sizes, doorbell stride, queue sizes, ready time-out, version, namespace
// numbering, MDTS, write cache, LBA formats, metadata and protection
// information). For every row the DXE side brings the controller up and
// hands it off; NvmeSmm serves INT13 reads and writes (direct and bounced,
// split at MDTS) with DXE Block I/O in between; other SMM drivers run admin
// commands through the exported routine, an Asynchronous Event Request among
// them that stays outstanding while the rest goes on; AdminQueueSetup brings
// the controller up again, and ControllerStop stops it. Every block is
// checked against the model's store. A new profile is one row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Nvme/Registers.h"
#include "dxe/DxeBlockIo.h"
#include "engine/CommandEngine.h"
#include "sim/LegacyCaller.h"
#include "support/HandedOffFixture.h"
#include "transfer/ReadWriteCommand.h"

namespace {

constexpr uint64_t kMs = sim::VirtualClock::kTicksPerSecond / 1000;

struct NamespaceProfile {
  uint32_t nsid = 1;
  uint32_t blockSize = 512;
  uint16_t metadataSize = 0;
  bool extended = false;
  uint8_t piType = 0;
  bool piFirstBytes = false;  // DPS bit 3
  uint8_t formatIndex = 0;    // FLBAS: the formats before it describe another block size
  uint64_t blocks = 4096;
};

struct ControllerProfile {
  const char *name;
  uint8_t mpsMin = 0, mpsMax = 0;  // CAP.MPSMIN / MPSMAX: pages of 4 KiB << n
  uint8_t dstrd = 0;
  uint16_t mqes = 1023;  // zero-based: 1 is a queue of two entries
  uint8_t timeOut = 20;  // CAP.TO, 500 ms units
  uint32_t readyMs = 2;  // how long CSTS.RDY takes to rise
  uint32_t version = 0x00010400;
  uint8_t mdts = 5;
  bool volatileWriteCache = false;
  std::vector<NamespaceProfile> namespaces = {NamespaceProfile{}};
};

const ControllerProfile kProfiles[] = {
    {.name = "QemuLike", .mpsMax = 4, .mqes = 2047, .timeOut = 15, .mdts = 7},
    {.name = "EightKibPages", .mpsMin = 1, .mpsMax = 1, .mdts = 3},
    {.name = "SixteenKibPages", .mpsMin = 2, .mpsMax = 4, .mdts = 2, .namespaces = {{.blockSize = 4096}}},
    {.name = "WideDoorbellStrideTwoEntryQueues", .dstrd = 4, .mqes = 1},
    {.name = "LargestQueues", .dstrd = 2, .mqes = 4095},
    {.name = "ShortReadyTimeOut", .timeOut = 1, .readyMs = 300},
    {.name = "LongReadyTimeOut", .timeOut = 255, .readyMs = 3000},
    {.name = "Version10", .version = 0x00010000, .namespaces = {{.nsid = 1}, {.nsid = 3}}},
    {.name = "Version11", .version = 0x00010100, .namespaces = {{.nsid = 2}}},
    {.name = "Version20", .version = 0x00020000},
    {.name = "SparseNamespacesUpTo128",
     .namespaces =
         {{.nsid = 1}, {.nsid = 2, .blocks = 512}, {.nsid = 31}, {.nsid = 64, .blockSize = 4096}, {.nsid = 128}}},
    {.name = "NoMdts", .mdts = 0, .namespaces = {{.blocks = 8192}}},
    {.name = "MdtsOne", .mdts = 1},
    {.name = "MdtsTen", .mdts = 10, .namespaces = {{.blockSize = 4096, .blocks = 4096}}},
    {.name = "VolatileWriteCache", .volatileWriteCache = true},
    {.name = "FormatOtherThanZero",
     .namespaces = {{.blockSize = 4096, .formatIndex = 3}, {.nsid = 2, .formatIndex = 1}}},
    {.name = "SeparateMetadata",
     .dstrd = 3,
     .namespaces = {{.metadataSize = 8},
                    {.nsid = 2, .metadataSize = 16},
                    {.nsid = 3, .metadataSize = 64, .formatIndex = 2},
                    {.nsid = 4, .metadataSize = 128}}},
    {.name = "ExtendedMetadata",
     .dstrd = 1,
     .mdts = 3,
     .namespaces = {{.metadataSize = 8, .extended = true},
                    {.nsid = 2, .metadataSize = 16, .extended = true},
                    {.nsid = 3, .blockSize = 4096, .metadataSize = 64, .extended = true, .formatIndex = 1},
                    {.nsid = 4, .metadataSize = 128, .extended = true}}},
    {.name = "ProtectionType1",
     .mdts = 1,
     .namespaces = {{.metadataSize = 8, .extended = true, .piType = 1},
                    {.nsid = 2, .metadataSize = 8, .piType = 1},
                    {.nsid = 3, .metadataSize = 128, .piType = 1, .piFirstBytes = true}}},
    {.name = "ProtectionType2",
     .namespaces = {{.metadataSize = 16, .extended = true, .piType = 2},
                    {.nsid = 2, .metadataSize = 64, .piType = 2, .piFirstBytes = true, .formatIndex = 2}}},
    {.name = "ProtectionType3",
     .mpsMin = 1,
     .mpsMax = 2,
     .mdts = 2,
     .namespaces =
         {{.metadataSize = 8, .piType = 3},
          {.nsid = 2, .blockSize = 4096, .metadataSize = 64, .extended = true, .piType = 3, .piFirstBytes = true}}},
};

void PrintTo(const ControllerProfile &p, std::ostream *os) { *os << p.name; }

std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; i++)
    v[i] = (uint8_t)(seed * 31 + i * 7 + (i >> 9) + (i >> 13));
  return v;
}

uint32_t Be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

class ControllerProfiles : public testsupport::HandedOffTest, public ::testing::WithParamInterface<ControllerProfile> {
 protected:
  // A coarse PM timer: the long ready waits of some profiles take a few
  // thousand reads instead of millions.
  void Configure(sim::PlatformConfig &config) override {
    config.legacyBiosPresent = true;
    config.pmTimerStep = 64;
  }
  void ConfigureController(sim::NvmeControllerConfig &c) override {
    const ControllerProfile &p = GetParam();
    c.mpsMin = p.mpsMin;
    c.mpsMax = p.mpsMax;
    c.dstrd = p.dstrd;
    c.mqes = p.mqes;
    c.timeOut = p.timeOut;
    c.readyDelayTicks = p.readyMs * kMs;
    c.version = p.version;
    c.mdts = p.mdts;
    c.volatileWriteCache = p.volatileWriteCache;
  }
  void ConfigureNamespaces(std::vector<sim::NvmeNamespaceConfig> &v) override {
    v.clear();
    for (const NamespaceProfile &n : GetParam().namespaces) {
      sim::NvmeNamespaceConfig c;
      c.nsid = n.nsid;
      c.blockSize = n.blockSize;
      c.metadataSize = n.metadataSize;
      c.extendedLba = n.extended;
      c.piType = n.piType;
      c.piFirstBytes = n.piFirstBytes;
      c.formatIndex = n.formatIndex;
      c.capacityBlocks = n.blocks;
      c.eui64 = 0x00A0B0C0D0E0F000ULL + n.nsid;
      v.push_back(c);
    }
  }

  void SetUp() override {
    HandedOffTest::SetUp();
    if (HasFatalFailure())
      return;
    devices_.resize(Peer().NamespaceCount);
    for (UINT32 i = 0; i < Peer().NamespaceCount; i++)
      ASSERT_EQ(EFI_SUCCESS, NvmePeerInitBlockDevice(&devices_[i], &Peer(), i));
    Platform().SignalEndOfDxe();
    Platform().SignalReadyToBoot();
    Platform().SignalLegacyBoot();
    caller_ = std::make_unique<sim::LegacyCaller>(Platform());
    commands_ = static_cast<SMM_NVME_COMMAND_PROTOCOL *>(Platform().FindSmmProtocol(gSmmNvmeCommandProtocolGuid));
    ASSERT_NE(nullptr, commands_);
  }
  void TearDown() override {
    caller_.reset();
    HandedOffTest::TearDown();
  }

  const NamespaceProfile &Profile(size_t i) const { return GetParam().namespaces[i]; }
  uint8_t Device(size_t i) const { return (uint8_t)(0x80 + i); }

  // The most blocks one command may carry by MDTS alone, as the standard
  // counts it (an interleaved format's metadata included).
  uint64_t BlocksUnderMdts(size_t i) const {
    const NamespaceProfile &n = Profile(i);
    const uint64_t perBlock = n.blockSize + (n.extended ? n.metadataSize : 0);
    if (GetParam().mdts == 0)
      return 1024;
    return ((4096ull << GetParam().mpsMin) << GetParam().mdts) / perBlock;
  }

  // INT13 transfers on namespace i, checked against the model's store.
  void Int13Write(size_t i, uint64_t lba, const std::vector<uint8_t> &data, uint64_t offset = 0) {
    uint8_t *buffer = caller_->AllocateBuffer(data.size(), offset);
    std::memcpy(buffer, data.data(), data.size());
    const auto outcome = caller_->Write(Device(i), lba, (uint16_t)(data.size() / Profile(i).blockSize), buffer);
    ASSERT_EQ(INT13_STATUS_SUCCESS, outcome.statusCode) << "INT13 write at " << lba;
    ASSERT_EQ(data, Model().ReadData(Profile(i).nsid, lba, data.size() / Profile(i).blockSize));
  }
  void Int13ReadBack(size_t i, uint64_t lba, uint64_t blocks, uint64_t offset = 0) {
    const uint64_t bytes = blocks * Profile(i).blockSize;
    uint8_t *buffer = caller_->AllocateBuffer(bytes, offset);
    std::memset(buffer, 0xA5, bytes);
    const auto outcome = caller_->Read(Device(i), lba, (uint16_t)blocks, buffer);
    ASSERT_EQ(INT13_STATUS_SUCCESS, outcome.statusCode) << "INT13 read at " << lba;
    ASSERT_EQ(Model().ReadData(Profile(i).nsid, lba, blocks), std::vector<uint8_t>(buffer, buffer + bytes));
  }
  // DXE Block I/O on namespace i.
  void DxeWrite(size_t i, uint64_t lba, const std::vector<uint8_t> &data) {
    uint8_t *buffer = DxeBuffer(data.size());
    std::memcpy(buffer, data.data(), data.size());
    EFI_BLOCK_IO_PROTOCOL *io = &devices_[i].BlockIo;
    ASSERT_EQ(EFI_SUCCESS, ((EFI_BLOCK_READ_WRITE)io->WriteBlocks)(io, io->Media->MediaId, lba, data.size(), buffer));
    ASSERT_EQ(data, Model().ReadData(Profile(i).nsid, lba, data.size() / Profile(i).blockSize));
  }
  void DxeReadBack(size_t i, uint64_t lba, uint64_t blocks) {
    const uint64_t bytes = blocks * Profile(i).blockSize;
    uint8_t *buffer = DxeBuffer(bytes);
    EFI_BLOCK_IO_PROTOCOL *io = &devices_[i].BlockIo;
    ASSERT_EQ(EFI_SUCCESS, ((EFI_BLOCK_READ_WRITE)io->ReadBlocks)(io, io->Media->MediaId, lba, bytes, buffer));
    ASSERT_EQ(Model().ReadData(Profile(i).nsid, lba, blocks), std::vector<uint8_t>(buffer, buffer + bytes));
  }
  // Blocks written with protection information carry their LBA's low 32
  // bits as reference tag (types 1 and 2; the drivers set PRACT).
  void ExpectReferenceTags(size_t i, uint64_t lba, uint64_t blocks) {
    const NamespaceProfile &n = Profile(i);
    if (n.piType != 1 && n.piType != 2)
      return;
    const std::vector<uint8_t> meta = Model().ReadMetadata(n.nsid, lba, blocks);
    const size_t pi = n.piFirstBytes ? 0 : n.metadataSize - 8u;
    for (uint64_t b = 0; b < blocks; b++)
      ASSERT_EQ((uint32_t)(lba + b), Be32(&meta[b * n.metadataSize + pi + 4])) << "reference tag of block " << lba + b;
  }

  EFI_STATUS Admin(NVME_COMMAND_REQUEST request, NVME_COMPLETION_ENTRY *completion = nullptr) {
    NVME_COMPLETION_ENTRY local{};
    request.AdminCommand = 1;
    request.QueueId = 0;
    request.TimeoutMs = 1000;
    return commands_->ExecuteNvmeCommand(Controller(), &request, completion != nullptr ? completion : &local);
  }
  static NVME_COMMAND_REQUEST Identify(uint8_t *page, uint32_t cns, uint32_t nsid = 0) {
    NVME_COMMAND_REQUEST r{};
    r.Opcode = NVME_ADMIN_IDENTIFY;
    r.Nsid = nsid;
    r.Prp1 = (uint64_t)(uintptr_t)page;
    r.Cdw10 = cns;
    return r;
  }
  static NVME_COMMAND_REQUEST GetFeatures(uint32_t fid) {
    NVME_COMMAND_REQUEST r{};
    r.Opcode = NVME_ADMIN_GET_FEATURES;
    r.Cdw10 = fid;
    return r;
  }
  static NVME_COMMAND_REQUEST AsyncEventRequest() {
    NVME_COMMAND_REQUEST r{};
    r.Opcode = NVME_ADMIN_ASYNC_EVENT_REQUEST;
    return r;
  }

  std::vector<NVME_PEER_BLOCK_DEVICE> devices_;
  std::unique_ptr<sim::LegacyCaller> caller_;
  SMM_NVME_COMMAND_PROTOCOL *commands_ = nullptr;
};

TEST_P(ControllerProfiles, WholePairServesTheController) {
  const ControllerProfile &p = GetParam();
  NVME_CONTROLLER_RECORD *c = Controller();

  // What the DXE side found and handed over is what the controller offers.
  ASSERT_EQ(p.namespaces.size(), Peer().NamespaceCount);
  EXPECT_EQ(4096u << p.mpsMin, c->MemoryPageSizeMin);
  EXPECT_EQ(4096u << p.mpsMin, c->MemoryPageSize);
  EXPECT_EQ(p.dstrd, c->DoorBellStride);
  for (size_t i = 0; i < p.namespaces.size(); i++) {
    ASSERT_NE(nullptr, Namespace(i)) << i;
    EXPECT_EQ(Profile(i).nsid, Namespace(i)->NamespaceId) << i;
    EXPECT_EQ(Profile(i).blockSize, Namespace(i)->NvmeBlockIO.Media->BlockSize) << i;
    EXPECT_EQ(Profile(i).blocks - 1, Namespace(i)->NvmeBlockIO.Media->LastBlock) << i;
    EXPECT_EQ(p.volatileWriteCache, devices_[i].BlockIo.Media->WriteCaching != 0) << i;
  }

  // Blocks through both drivers on every namespace: INT13 direct (cut at
  // MDTS), DXE Block I/O, INT13 bounced (one block a command), each read back
  // through the other driver.
  for (size_t i = 0; i < p.namespaces.size(); i++) {
    SCOPED_TRACE(testing::Message() << "namespace " << Profile(i).nsid);
    const uint32_t bs = Profile(i).blockSize;
    const uint64_t span = std::min<uint64_t>({2 * BlocksUnderMdts(i) + 1, Profile(i).blocks / 4, 2048});
    const uint64_t bytesPerStep = BlocksUnderMdts(i) * bs;
    const uint64_t before = Model().CommandsSeenOnQueue(1);
    ASSERT_NO_FATAL_FAILURE(Int13Write(i, 1, Pattern(span * bs, (uint32_t)(10 * i + 1))));
    if (span > BlocksUnderMdts(i)) {
      EXPECT_GE(Model().CommandsSeenOnQueue(1) - before, (span * bs + bytesPerStep - 1) / bytesPerStep);
    }
    ASSERT_NO_FATAL_FAILURE(DxeReadBack(i, 1, span));
    ASSERT_NO_FATAL_FAILURE(ExpectReferenceTags(i, 1, span));

    const uint64_t dxeAt = span + 3;
    ASSERT_NO_FATAL_FAILURE(DxeWrite(i, dxeAt, Pattern(span * bs, (uint32_t)(10 * i + 2))));
    ASSERT_NO_FATAL_FAILURE(Int13ReadBack(i, dxeAt, span));
    ASSERT_NO_FATAL_FAILURE(ExpectReferenceTags(i, dxeAt, span));

    const uint64_t bouncedAt = Profile(i).blocks - 5;
    ASSERT_NO_FATAL_FAILURE(Int13Write(i, bouncedAt, Pattern(4 * bs, (uint32_t)(10 * i + 3)), 2));
    ASSERT_NO_FATAL_FAILURE(Int13ReadBack(i, bouncedAt, 4, 6));
    ASSERT_NO_FATAL_FAILURE(DxeReadBack(i, bouncedAt, 5));
    ASSERT_NO_FATAL_FAILURE(ExpectReferenceTags(i, bouncedAt, 4));
  }
  if (p.volatileWriteCache) {
    EFI_BLOCK_IO_PROTOCOL *io = &devices_[0].BlockIo;
    EXPECT_EQ(EFI_SUCCESS, ((EFI_BLOCK_FLUSH)io->FlushBlocks)(io));
  }

  // Other SMM drivers' admin commands, an Asynchronous Event Request among
  // them that stays outstanding while admin commands, INT13 and DXE Block
  // I/O go on; then the controller reports an event and the next command
  // takes the request's completion off the queue.
  uint8_t *page = DxeBuffer(4096);
  ASSERT_EQ(EFI_SUCCESS, Admin(Identify(page, 1)));
  EXPECT_EQ(Model().IdentifyControllerData(), std::vector<uint8_t>(page, page + 4096));
  NVME_COMMAND_REQUEST aer = AsyncEventRequest();
  aer.AdminCommand = 1;
  aer.TimeoutMs = 1000;
  NVME_COMPLETION_ENTRY untouched{};
  ASSERT_EQ(EFI_SUCCESS, commands_->ExecuteNvmeCommand(c, &aer, &untouched));
  EXPECT_EQ(1u, Model().OutstandingAsyncEvents());
  const uint32_t rounds = std::min<uint32_t>(c->AdminSubmissionQueueSize + 2u, 40);
  for (uint32_t r = 0; r < rounds; r++) {
    NVME_COMPLETION_ENTRY completion{};
    ASSERT_EQ(EFI_SUCCESS, Admin(GetFeatures(0x07), &completion)) << r;  // Number of Queues
    EXPECT_NE(aer.CommandId, completion.CommandId) << r;
    ASSERT_NO_FATAL_FAILURE(Int13ReadBack(r % p.namespaces.size(), 1, 1));
    ASSERT_NO_FATAL_FAILURE(DxeReadBack(r % p.namespaces.size(), 1, 1));
  }
  ASSERT_EQ(EFI_SUCCESS, Admin(Identify(page, 0, Profile(0).nsid)));
  EXPECT_EQ(Model().IdentifyNamespaceData(Profile(0).nsid), std::vector<uint8_t>(page, page + 4096));
  NVME_COMPLETION_ENTRY cache{};
  EXPECT_EQ(p.volatileWriteCache ? EFI_SUCCESS : EFI_DEVICE_ERROR, Admin(GetFeatures(0x06), &cache));
  ASSERT_TRUE(Model().PostAsyncEvent(sim::nvme::aer::kTypeNotice, 0, 0x04));
  ASSERT_EQ(EFI_SUCCESS, Admin(GetFeatures(0x07)));
  EXPECT_EQ(0u, Model().OutstandingAsyncEvents());
  ASSERT_NO_FATAL_FAILURE(Int13ReadBack(0, 2, 3));

  // Brought up again by an SMM driver: fresh admin queues on the
  // controller's page, identifiers from 0, and admin commands run; then the
  // controller is stopped and commands are refused.
  ASSERT_EQ(EFI_SUCCESS, c->AdminQueueSetup(c));
  EXPECT_EQ(0u, c->AdminSubmissionMapped % c->MemoryPageSizeMin);
  EXPECT_EQ(0u, c->AdminCompletionMapped % c->MemoryPageSizeMin);
  EXPECT_EQ(4096u << p.mpsMin, Model().PageSize());
  NVME_COMPLETION_ENTRY first{};
  ASSERT_EQ(EFI_SUCCESS, Admin(Identify(page, 1), &first));
  EXPECT_EQ(0u, first.CommandId);
  EXPECT_EQ(Model().IdentifyControllerData(), std::vector<uint8_t>(page, page + 4096));
  ASSERT_EQ(EFI_SUCCESS, commands_->ExecuteNvmeCommand(c, &aer, &untouched));
  ASSERT_EQ(EFI_SUCCESS, Admin(GetFeatures(0x07)));
  ASSERT_EQ(EFI_SUCCESS, c->ControllerStop(c));
  EXPECT_FALSE(Model().Ready());
  EXPECT_EQ(EFI_NOT_READY, Admin(Identify(page, 1)));
  uint8_t *buffer = caller_->AllocateBuffer(Profile(0).blockSize);
  EXPECT_EQ(INT13_STATUS_READ_FAILED, caller_->Read(Device(0), 1, 1, buffer).statusCode);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ControllerProfiles, ::testing::ValuesIn(kProfiles),
                         [](const ::testing::TestParamInfo<ControllerProfile> &p) {
                           return std::string(p.param.name);
                         });

}  // namespace
