// Whole boots on the simulated platform: the driver is loaded, two modelled
// controllers are brought up by the DXE peer and handed off with four
// namespace formats between them (plain on a disk-image file, extended LBA,
// separate metadata, protection information), the boot phases are signalled
// in order, and then the driver is used the way its callers use it: legacy
// INT13 traffic through software SMI 0x42, another SMM driver running an
// Identify through the command protocol, and the controller protocol's
// AdminQueueSetup / ControllerStop slots. Every transfer is checked against
// the model's backing store (or the image file itself), and every case ends
// with an empty violation log and intact SMRAM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Legacy/Int13Request.h"
#include "Pi/Protocols.h"
#include "core/DriverState.h"
#include "dxe/DxeNvmePeer.h"
#include "sim/LegacyCaller.h"
#include "sim/NvmeController.h"
#include "sim/SimPeerEnvironment.h"
#include "support/PlatformFixture.h"

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint64_t kImageBlocks = 2048;

// Every block of every drive has its own contents, so a block read from the
// wrong LBA, drive or offset never matches by accident.
uint8_t PatternByte(uint8_t tag, uint64_t lba, uint64_t offset) {
  return (uint8_t)(tag * 29 + lba * 131 + offset * 7 + (offset >> 8) * 3);
}
std::vector<uint8_t> Pattern(uint8_t tag, uint64_t lba, uint64_t blocks) {
  std::vector<uint8_t> bytes(blocks * kBlock);
  for (uint64_t i = 0; i < bytes.size(); i++)
    bytes[i] = PatternByte(tag, lba + i / kBlock, i % kBlock);
  return bytes;
}

uint32_t Be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

template <typename Case> std::string CaseName(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

enum class Format { Plain, Extended, Separate, Protected };

// One legacy drive: an INT13 device number, where its blocks live.
struct Drive {
  uint8_t device;
  int controller;  // index into the fixture's controllers
  uint32_t nsid;
  Format format;
};
// Controller 0 (slot 0): 0x80 plain on an image file, 0x81 extended LBA.
// Controller 1 (slot 1): 0x82 separate metadata, 0x83 protection type 1.
const Drive kDrives[] = {
    {0x80, 0, 1, Format::Plain},
    {0x81, 0, 2, Format::Extended},
    {0x82, 1, 1, Format::Separate},
    {0x83, 1, 2, Format::Protected},
};

class WholeBootTest : public testsupport::PlatformTest {
 protected:
  struct Controller {
    std::unique_ptr<sim::NvmeController> model;
    std::unique_ptr<sim::SimPeerEnvironment> env;
    NVME_DXE_PEER peer{};
  };

  void Configure(sim::PlatformConfig &config) override { config.legacyBiosPresent = true; }

  void SetUp() override {
    PlatformTest::SetUp();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');  // parameterised cases: "Case/Name"
    imagePath_ = ::testing::TempDir() + "nvmesmm-wholeboot-" + std::to_string(getpid()) + "-" + name + ".img";
    {
      std::ofstream image(imagePath_, std::ios::binary | std::ios::trunc);
      const std::vector<uint8_t> bytes = Pattern(0x80, 0, kImageBlocks);
      image.write((const char *)bytes.data(), (std::streamsize)bytes.size());
      ASSERT_TRUE(image.good());
    }
    ASSERT_EQ(EFI_SUCCESS, RunModuleEntry());

    sim::NvmeControllerConfig first, second;
    first.mdts = 5;   // 128 KiB a command
    second.mdts = 3;  // 32 KiB a command: 64 blocks
    second.dstrd = 1;
    second.serialNumber = "SIMNVME0002";
    sim::NvmeNamespaceConfig plain, extended, separate, protection;
    plain.nsid = 1, plain.capacityBlocks = 0, plain.imagePath = imagePath_;
    extended.nsid = 2, extended.metadataSize = 8, extended.extendedLba = true, extended.formatIndex = 1;
    separate.nsid = 1, separate.metadataSize = 8, separate.formatIndex = 1;
    protection.nsid = 2, protection.metadataSize = 8, protection.piType = 1, protection.formatIndex = 2;
    AddController(0, first, {plain, extended});
    AddController(1, second, {separate, protection});
    if (HasFatalFailure())
      return;

    // The memory-backed drives start with their own pattern too.
    for (const Drive &d : kDrives) {
      if (d.format != Format::Plain)
        Model(d).WriteData(d.nsid, 0, Pattern(d.device, 0, 512));
    }
    legacy_ = std::make_unique<sim::LegacyCaller>(Platform());
    ClearMessages();
  }

  void TearDown() override {
    for (auto &c : controllers_) {
      if (!c.model)
        continue;
      for (const auto &v : c.model->Violations()) {
        ADD_FAILURE() << "model violation " << sim::NvmeViolationName(v.kind) << ": " << v.detail;
      }
    }
    ExpectPlatformClean();
    for (auto &c : controllers_) {
      if (c.model)
        Platform().Mmio().Detach(c.model.get());
      c.env.reset();
      c.model.reset();
    }
    legacy_.reset();
    std::remove(imagePath_.c_str());
    PlatformTest::TearDown();
  }

  void AddController(int index, const sim::NvmeControllerConfig &config,
                     const std::vector<sim::NvmeNamespaceConfig> &namespaces) {
    Controller &c = controllers_[index];
    c.model = std::make_unique<sim::NvmeController>(Platform().Clock(), config);
    for (const auto &ns : namespaces)
      ASSERT_TRUE(c.model->AddNamespace(ns)) << "namespace " << ns.nsid;
    sim::SmmPlatform *platform = &Platform();
    c.model->SetSmramPredicate([platform](uint64_t a, uint64_t n) { return platform->OverlapsSmram(a, n); });
    const uint64_t bar = Platform().ReserveMmioRange(c.model->RegisterSpaceSize());
    Platform().Mmio().Attach(bar, c.model->RegisterSpaceSize(), c.model.get());
    c.env = std::make_unique<sim::SimPeerEnvironment>(Platform());
    NVME_PEER_OPTIONS options;
    NvmePeerDefaultOptions(&options);
    options.ControllerNumber = (UINT16)index;
    options.FirstLegacyDeviceNumber = (UINT8)(0x80 + 2 * index);
    options.MediaIoAlign = 2;  // the low two address bits must be 0 for a direct transfer
    ASSERT_EQ(EFI_SUCCESS, NvmePeerStart(&c.peer, c.env->Env(), bar, &options));
    ASSERT_EQ(EFI_SUCCESS, NvmePeerHandOff(&c.peer));
  }

  void Boot() {
    ASSERT_EQ(EFI_SUCCESS, Platform().SignalEndOfDxe());
    ASSERT_EQ(EFI_SUCCESS, Platform().SignalReadyToBoot());
    ASSERT_EQ(EFI_SUCCESS, Platform().SignalLegacyBoot());
  }

  sim::NvmeController &Model(const Drive &d) { return *controllers_[d.controller].model; }
  static const Drive &DriveOf(uint8_t device) {
    return *std::find_if(std::begin(kDrives), std::end(kDrives), [&](const Drive &d) { return d.device == device; });
  }
  // The SMM copy of a drive's namespace record.
  NVME_NAMESPACE_RECORD *Namespace(const Drive &d) {
    NVME_CONTROLLER_RECORD *c = gNvmeSmm.ControllerTable[d.controller];
    if (c == nullptr)
      return nullptr;
    for (LIST_ENTRY *l = c->NamespaceList.ForwardLink; l != &c->NamespaceList; l = l->ForwardLink) {
      auto *ns = (NVME_NAMESPACE_RECORD *)((uint8_t *)l - VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
      if (ns->NamespaceId == d.nsid)
        return ns;
    }
    return nullptr;
  }
  // The drive's blocks as stored: for the plain drive, read from the image file itself.
  std::vector<uint8_t> Stored(const Drive &d, uint64_t lba, uint64_t blocks) {
    if (d.format != Format::Plain)
      return Model(d).ReadData(d.nsid, lba, blocks);
    std::vector<uint8_t> bytes(blocks * kBlock);
    std::ifstream image(imagePath_, std::ios::binary);
    image.seekg((std::streamoff)(lba * kBlock));
    image.read((char *)bytes.data(), (std::streamsize)bytes.size());
    EXPECT_TRUE(image.good()) << "image file short";
    return bytes;
  }
  uint64_t IoCommands(const Drive &d) { return Model(d).CommandsSeenOnQueue(1); }

  // A legacy data buffer below 4 GiB whose address has exactly the low-bit
  // pattern asked for: `offset` past a page boundary.
  uint8_t *LegacyBuffer(uint64_t blocks, uint64_t offset, uint8_t fill) {
    uint8_t *buffer = legacy_->AllocateBuffer(blocks * kBlock + offset + 64) + offset;
    std::memset(buffer, fill, blocks * kBlock);
    return buffer;
  }

  // The metadata a write left on the medium: zero from the host, except
  // protection information, which the controller generated (PRACT).
  void ExpectWrittenMetadata(const Drive &d, uint64_t lba, uint64_t blocks) {
    if (d.format == Format::Plain)
      return;
    const std::vector<uint8_t> meta = Model(d).ReadMetadata(d.nsid, lba, blocks);
    for (uint64_t i = 0; i < blocks; i++) {
      const uint8_t *m = &meta[i * 8];
      if (d.format == Format::Protected) {
        EXPECT_EQ(Be32(m + 4), (uint32_t)(lba + i)) << "reference tag of block " << lba + i;
      } else {
        EXPECT_EQ(std::vector<uint8_t>(m, m + 8), std::vector<uint8_t>(8, 0)) << "metadata of block " << lba + i;
      }
    }
  }

  Controller controllers_[2];
  std::unique_ptr<sim::LegacyCaller> legacy_;
  std::string imagePath_;
};

// ---- The boot itself ------------------------------------------------------------------

TEST_F(WholeBootTest, HandsOffBothControllersAndPassesEveryPhaseInOrder) {
  // Hand-off: each controller in the slot it asked for, its namespaces in order.
  for (const Drive &d : kDrives) {
    SCOPED_TRACE(d.device);
    NVME_NAMESPACE_RECORD *ns = Namespace(d);
    ASSERT_NE(ns, nullptr);
    EXPECT_TRUE(Platform().IsLiveSmmAllocation(ns));
    EXPECT_EQ(ns->Controller, gNvmeSmm.ControllerTable[d.controller]);
    EXPECT_EQ(ns->LegacyDeviceNumber, d.device);
    EXPECT_EQ(ns->ExtendedLBA != nullptr, d.format == Format::Extended);
    // Protection information alone is inserted and stripped by the
    // controller (PRACT): that format needs no metadata buffer.
    EXPECT_EQ(ns->MetaDataBlock != nullptr, d.format == Format::Separate);
    EXPECT_EQ(ns->IdentifyNamespaceData[NVME_IDNS_DPS_OFFSET] & NVME_IDNS_DPS_TYPE_MASK,
              d.format == Format::Protected ? 1 : 0);
  }
  EXPECT_EQ(Namespace(kDrives[0])->NvmeBlockIO.Media->LastBlock, kImageBlocks - 1) << "capacity from the image";
  EXPECT_EQ(gNvmeSmm.ControllerTable[2], nullptr);

  // Before End of DXE nothing answers software SMI 0x42.
  uint8_t *buffer = LegacyBuffer(1, 0, 0xEE);
  EXPECT_EQ(legacy_->Read(0x80, 0, 1, buffer).smiStatus, EFI_NOT_FOUND);

  ASSERT_EQ(EFI_SUCCESS, Platform().SignalEndOfDxe());
  EXPECT_TRUE(Printed("NvmeSmmEndOfDxeCallback(): SMM End Of DXE Callback Exit."));
  // Bound, but refused until Legacy boot; the hand-off channel stays open.
  EXPECT_EQ(legacy_->Read(0x80, 0, 1, buffer).statusCode, INT13_STATUS_NOT_READY);
  EXPECT_EQ(gNvmeSmm.Int13Active, 0);
  EXPECT_EQ(Platform().ActiveSmiHandlers(gVorSmmNvmeCommunicationGuid), 1u);

  ASSERT_EQ(nullptr, Platform().FindSmmProtocol(gSmmNvmeCommandProtocolGuid));
  ASSERT_EQ(EFI_SUCCESS, Platform().SignalReadyToBoot());
  EXPECT_NE(nullptr, Platform().FindSmmProtocol(gSmmNvmeCommandProtocolGuid));
  EXPECT_EQ(Platform().ActiveSmiHandlers(gVorSmmNvmeCommunicationGuid), 0u) << "hand-off closed";
  EXPECT_EQ(gNvmeSmm.SmmReadyFlag, 1);

  ASSERT_EQ(EFI_SUCCESS, Platform().SignalLegacyBoot());
  EXPECT_TRUE(Printed("NvmeSmmLegacyBootCallback(): SMM legacy boot event notification."));
  const sim::LegacyCaller::Outcome read = legacy_->Read(0x80, 0, 1, buffer);
  EXPECT_EQ(read.smiStatus, EFI_SUCCESS);
  EXPECT_EQ(read.statusCode, INT13_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + kBlock), Stored(kDrives[0], 0, 1));
  EXPECT_EQ(gNvmeSmm.Int13Active, 1);
}

TEST_F(WholeBootTest, WithoutLegacySupportSoftwareSmi42NeverReachesTheDriver) {
  Platform().SetPresent(sim::PlatformProtocol::LegacyBios, false);
  Boot();
  EXPECT_TRUE(Printed("NvmeSmmEndOfDxeCallback(): SMM End Of DXE Callback entry."));
  EXPECT_FALSE(Printed("NvmeSmmEndOfDxeCallback(): SMM End Of DXE Callback Exit."));
  EXPECT_TRUE(Platform().SwSmiHandlers().empty());
  uint8_t *buffer = LegacyBuffer(1, 0, 0xEE);
  const sim::LegacyCaller::Outcome read = legacy_->Read(0x80, 0, 1, buffer, 0x5A);
  EXPECT_EQ(read.smiStatus, EFI_NOT_FOUND);
  EXPECT_EQ(read.statusCode, 0x5A);
  EXPECT_EQ(IoCommands(kDrives[0]), 0u);
  // The rest of the boot happened all the same.
  EXPECT_NE(nullptr, Platform().FindSmmProtocol(gSmmNvmeCommandProtocolGuid));
  EXPECT_EQ(gNvmeSmm.LegacyBootSeen, 1);
}

// ---- INT13 traffic --------------------------------------------------------------------

struct Transfer {
  const char *name;
  uint8_t device;
  bool write;
  uint64_t lba;
  uint16_t blocks;
  uint64_t offset;    // buffer address past a page boundary; IoAlign 2: 2 is unaligned
  uint64_t commands;  // I/O commands the controller must see
};
const Transfer kTransfers[] = {
    {"PlainAlignedRead", 0x80, false, 40, 5, 0, 1},
    {"PlainUnalignedRead", 0x80, false, 41, 3, 2, 3},
    {"PlainAlignedWrite", 0x80, true, 60, 4, 4, 1},
    {"PlainUnalignedWrite", 0x80, true, 70, 2, 6, 2},
    {"PlainReadSplitAtMdts", 0x80, false, 100, 300, 0, 2},  // 256 + 44 blocks
    {"ExtendedAlignedRead", 0x81, false, 40, 5, 0, 1},
    {"ExtendedUnalignedRead", 0x81, false, 41, 3, 2, 3},
    {"ExtendedAlignedWrite", 0x81, true, 60, 4, 0, 1},
    {"ExtendedUnalignedWrite", 0x81, true, 70, 2, 2, 2},
    {"SeparateAlignedRead", 0x82, false, 40, 5, 0, 1},
    {"SeparateUnalignedWrite", 0x82, true, 70, 3, 1, 3},
    {"SeparateWriteSplitAtMdts", 0x82, true, 200, 150, 8, 3},  // 64 + 64 + 22 blocks
    {"ProtectedAlignedWrite", 0x83, true, 60, 4, 0, 1},
    {"ProtectedUnalignedRead", 0x83, false, 61, 2, 2, 2},
    {"ProtectedWriteSplitAtMdts", 0x83, true, 300, 130, 0, 3},
};

class Int13TrafficTest : public WholeBootTest, public ::testing::WithParamInterface<Transfer> {};

TEST_P(Int13TrafficTest, MovesTheBlocksTheStoreHolds) {
  const Transfer &t = GetParam();
  const Drive &d = DriveOf(t.device);
  Boot();
  const std::vector<uint8_t> before = Stored(d, t.lba, t.blocks);
  const std::vector<uint8_t> source = Pattern(0xA5, t.lba, t.blocks);
  uint8_t *buffer = LegacyBuffer(t.blocks, t.offset, 0xEE);
  if (t.write)
    std::memcpy(buffer, source.data(), source.size());

  const sim::LegacyCaller::Outcome outcome =
      t.write ? legacy_->Write(t.device, t.lba, t.blocks, buffer) : legacy_->Read(t.device, t.lba, t.blocks, buffer);
  EXPECT_EQ(outcome.smiStatus, EFI_SUCCESS);
  ASSERT_EQ(outcome.statusCode, INT13_STATUS_SUCCESS);
  EXPECT_EQ(IoCommands(d), t.commands);
  if (t.write) {
    EXPECT_EQ(Stored(d, t.lba, t.blocks), source);
    ExpectWrittenMetadata(d, t.lba, t.blocks);
  } else {
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + source.size()), before);
  }
  // Neighbours stay as they were.
  EXPECT_EQ(Stored(d, t.lba + t.blocks, 1), Pattern(d.device, t.lba + t.blocks, 1));
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, Int13TrafficTest, ::testing::ValuesIn(kTransfers), CaseName<Transfer>);

// IoAlign counts low address bits that must be 0. A buffer that meets the
// rule moves in one command; one that does not moves block by block through
// the controller's bounce buffer (page-aligned). Direct buffers are kept
// dword aligned: a PRP entry may not be otherwise, whatever IoAlign claims.
struct AlignmentCase {
  const char *name;
  uint32_t ioAlign;
  uint64_t offset;
  uint64_t commands;  // for a three-block read and the same write back
};
const AlignmentCase kAlignment[] = {
    {"ZeroImposesNothing", 0, 12, 1},
    {"OneBouncesOddAddresses", 1, 1, 3},
    {"OnePassesEven", 1, 8, 1},
    {"TwoPassesMultipleOfFour", 2, 4, 1},
    {"TwoBouncesTwoAboveFour", 2, 2, 3},
    {"FourMeansSixteen", 4, 4, 3},
    {"FourPassesSixteen", 4, 16, 1},
    {"ThirtyTwoLeavesNoAlignedAddress", 32, 0, 3},
    {"SixtyFourAndAboveBounce", 64, 0, 3},
};

class Int13AlignmentTest : public WholeBootTest, public ::testing::WithParamInterface<AlignmentCase> {};

TEST_P(Int13AlignmentTest, ChoosesDirectOrBouncedTransfer) {
  const AlignmentCase &c = GetParam();
  const Drive &d = kDrives[2];
  Namespace(d)->NvmeBlockIO.Media->IoAlign = c.ioAlign;
  Boot();
  uint8_t *buffer = LegacyBuffer(3, c.offset, 0xEE);
  ASSERT_EQ(legacy_->Read(d.device, 10, 3, buffer).statusCode, INT13_STATUS_SUCCESS);
  EXPECT_EQ(IoCommands(d), c.commands);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3 * kBlock), Pattern(d.device, 10, 3));

  const std::vector<uint8_t> source = Pattern(0x3C, 20, 3);
  std::memcpy(buffer, source.data(), source.size());
  ASSERT_EQ(legacy_->Write(d.device, 20, 3, buffer).statusCode, INT13_STATUS_SUCCESS);
  EXPECT_EQ(IoCommands(d), 2 * c.commands);
  EXPECT_EQ(Stored(d, 20, 3), source);
}

INSTANTIATE_TEST_SUITE_P(EveryRule, Int13AlignmentTest, ::testing::ValuesIn(kAlignment), CaseName<AlignmentCase>);

// An IoAlign that is not a power of two: the address test passes a multiple
// of 8, the block layer then takes a true remainder of 3 and refuses, so the
// request fails without a command.
TEST_F(WholeBootTest, Int13DirectBufferTheBlockLayerRefusesFailsWithoutACommand) {
  const Drive &d = kDrives[2];
  Namespace(d)->NvmeBlockIO.Media->IoAlign = 3;
  Boot();
  uint8_t *base = LegacyBuffer(2, 0, 0xEE);
  uint8_t *buffer = base;
  while ((uintptr_t)buffer % 3 == 0)
    buffer += 8;  // a multiple of 8 that is not one of 3
  EXPECT_EQ(legacy_->Read(d.device, 0, 1, buffer).statusCode, INT13_STATUS_READ_FAILED);
  EXPECT_EQ(legacy_->Write(d.device, 0, 1, buffer).statusCode, INT13_STATUS_WRITE_FAILED);
  EXPECT_EQ(IoCommands(d), 0u);
  EXPECT_EQ(Stored(d, 0, 1), Pattern(d.device, 0, 1));
}

struct MidRequestFailure {
  const char *name;
  uint8_t device;
  bool write;
  uint16_t blocks;
  uint64_t offset;
  uint32_t failingCommand;  // from 1
  uint64_t blocksMoved;
};
const MidRequestFailure kFailures[] = {
    {"UnalignedReadThirdBlock", 0x80, false, 4, 2, 3, 2},
    {"UnalignedWriteThirdBlock", 0x81, true, 4, 2, 3, 2},
    {"AlignedReadSecondStep", 0x82, false, 150, 0, 2, 64},
    {"AlignedWriteThirdStep", 0x83, true, 150, 0, 3, 128},
};

class Int13FailureTest : public WholeBootTest, public ::testing::WithParamInterface<MidRequestFailure> {};

TEST_P(Int13FailureTest, StopsAtTheFailedCommandAndKeepsWhatMoved) {
  const MidRequestFailure &f = GetParam();
  const Drive &d = DriveOf(f.device);
  Boot();
  sim::NvmeFault fault;
  fault.kind = sim::NvmeFaultKind::ReturnStatus;
  fault.queueId = 1;
  fault.skip = f.failingCommand - 1;
  fault.sct = sim::nvme::sct::kMediaError;
  fault.sc = 0x81;  // unrecovered read error / write fault
  Model(d).InjectFault(fault);

  const uint64_t lba = 50;
  const std::vector<uint8_t> old = Stored(d, lba, f.blocks);
  const std::vector<uint8_t> source = Pattern(0x5E, lba, f.blocks);
  uint8_t *buffer = LegacyBuffer(f.blocks, f.offset, 0xEE);
  if (f.write)
    std::memcpy(buffer, source.data(), source.size());
  const sim::LegacyCaller::Outcome outcome =
      f.write ? legacy_->Write(f.device, lba, f.blocks, buffer) : legacy_->Read(f.device, lba, f.blocks, buffer);

  EXPECT_EQ(outcome.statusCode, f.write ? INT13_STATUS_WRITE_FAILED : INT13_STATUS_READ_FAILED);
  EXPECT_EQ(IoCommands(d), f.failingCommand) << "nothing is tried after the failure";
  const size_t moved = f.blocksMoved * kBlock;
  if (f.write) {
    const std::vector<uint8_t> now = Stored(d, lba, f.blocks);
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + (long)moved, source.begin())) << "moved blocks are written";
    EXPECT_TRUE(std::equal(now.begin() + (long)moved, now.end(), old.begin() + (long)moved)) << "the rest is not";
  } else {
    EXPECT_TRUE(std::equal(buffer, buffer + moved, old.begin())) << "moved blocks are in the buffer";
    EXPECT_TRUE(std::all_of(buffer + moved, buffer + f.blocks * kBlock, [](uint8_t b) { return b == 0xEE; }));
  }
}

INSTANTIATE_TEST_SUITE_P(MidRequest, Int13FailureTest, ::testing::ValuesIn(kFailures), CaseName<MidRequestFailure>);

// ---- Other SMM drivers ----------------------------------------------------------------

// What another SMM driver does: finds the controller records through the
// controller protocol and the command routine through the command protocol.
std::vector<NVME_CONTROLLER_RECORD *> HandedOffControllers(sim::SmmPlatform &platform) {
  std::vector<NVME_CONTROLLER_RECORD *> records;
  for (const auto &entry : platform.SmmProtocols(gSmmNvmeControllerProtocolGuid)) {
    auto *record = (NVME_CONTROLLER_RECORD *)entry.interface;
    if (record->NvmeBarOffset != 0)
      records.push_back(record);  // not the empty default record
  }
  return records;
}

EFI_STATUS Identify(SMM_NVME_COMMAND_PROTOCOL *protocol, NVME_CONTROLLER_RECORD *controller, uint32_t cns,
                    uint32_t nsid, uint8_t *page) {
  NVME_COMMAND_REQUEST request{};
  request.Opcode = NVME_ADMIN_IDENTIFY;
  request.Nsid = nsid;
  request.Prp1 = (uint64_t)(uintptr_t)page;
  request.Cdw10 = cns;
  request.AdminCommand = 1;
  request.QueueId = 0;
  request.TimeoutMs = 1000;
  NVME_COMPLETION_ENTRY completion{};
  return protocol->ExecuteNvmeCommand(controller, &request, &completion);
}

TEST_F(WholeBootTest, AnotherSmmDriverRunsIdentifyThroughTheCommandProtocol) {
  EFI_SMM_SYSTEM_TABLE2 *smst = Platform().Smst();
  SMM_NVME_COMMAND_PROTOCOL *protocol = nullptr;
  ASSERT_EQ(EFI_NOT_FOUND, smst->SmmLocateProtocol(&gSmmNvmeCommandProtocolGuid, nullptr, (VOID **)&protocol));
  Boot();
  ASSERT_EQ(EFI_SUCCESS, smst->SmmLocateProtocol(&gSmmNvmeCommandProtocolGuid, nullptr, (VOID **)&protocol));
  ASSERT_NE(protocol, nullptr);
  ASSERT_NE(protocol->ExecuteNvmeCommand, nullptr);

  const std::vector<NVME_CONTROLLER_RECORD *> records = HandedOffControllers(Platform());
  ASSERT_EQ(records.size(), 2u);
  uint8_t *page = (uint8_t *)Platform().AllocateDxe(4096, {.align = 4096});
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    sim::NvmeController &model = *controllers_[i].model;
    NVME_CONTROLLER_RECORD *record = records[i];
    EXPECT_EQ(record, gNvmeSmm.ControllerTable[i]);
    ASSERT_EQ(EFI_SUCCESS, Identify(protocol, record, 1, 0, page));
    EXPECT_EQ(std::vector<uint8_t>(page, page + 4096), model.IdentifyControllerData());
    ASSERT_EQ(EFI_SUCCESS, Identify(protocol, record, 0, 2, page));
    EXPECT_EQ(std::vector<uint8_t>(page, page + 4096), model.IdentifyNamespaceData(2));
  }

  // The admin commands followed on from the DXE side's: INT13 still works.
  uint8_t *buffer = LegacyBuffer(2, 0, 0xEE);
  ASSERT_EQ(legacy_->Read(0x83, 7, 2, buffer).statusCode, INT13_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 2 * kBlock), Pattern(0x83, 7, 2));
}

// The slots of a handed-off record: a full bring-up through the IoMmu, the
// quick path while the queues stand, a stop that gives them back, and a
// bring-up after the stop that goes the whole way again (the quick path must
// not take the stopped controller for a running one).
TEST_F(WholeBootTest, ControllerProtocolSlotsBringTheAdminQueuesUpAndStopTheController) {
  Boot();
  SMM_NVME_COMMAND_PROTOCOL *protocol = nullptr;
  ASSERT_EQ(EFI_SUCCESS,
            Platform().Smst()->SmmLocateProtocol(&gSmmNvmeCommandProtocolGuid, nullptr, (VOID **)&protocol));
  NVME_CONTROLLER_RECORD *record = HandedOffControllers(Platform()).at(1);
  sim::NvmeController &model = *controllers_[1].model;
  uint8_t *page = (uint8_t *)Platform().AllocateDxe(4096, {.align = 4096});
  auto allocations = [&] {
    const auto &calls = Platform().IoMmuCalls();
    return std::count_if(calls.begin(), calls.end(), [](const sim::IoMmuCall &c) { return c.allocate; });
  };

  ASSERT_EQ(EFI_SUCCESS, record->AdminQueueSetup(record));
  EXPECT_EQ(allocations(), 2);
  EXPECT_TRUE(model.Ready());
  EXPECT_EQ(model.SubmissionQueue(0).base, record->AdminSubmissionMapped);
  EXPECT_EQ(model.CompletionQueue(0).base, record->AdminCompletionMapped);
  EXPECT_FALSE(Platform().IsSmramAddress(record->AdminSubmissionMapped));
  ASSERT_EQ(EFI_SUCCESS, Identify(protocol, record, 1, 0, page));
  EXPECT_EQ(std::vector<uint8_t>(page, page + 4096), model.IdentifyControllerData());

  ASSERT_EQ(EFI_SUCCESS, record->AdminQueueSetup(record));
  EXPECT_EQ(allocations(), 2) << "queues standing: the quick path";

  ASSERT_EQ(EFI_SUCCESS, record->ControllerStop(record));
  EXPECT_FALSE(model.Ready());
  const auto &calls = Platform().IoMmuCalls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const sim::IoMmuCall &c) { return !c.allocate; }), 2);

  ASSERT_EQ(EFI_SUCCESS, record->AdminQueueSetup(record));
  EXPECT_EQ(allocations(), 4) << "after a stop the bring-up goes the whole way";
  EXPECT_TRUE(model.Ready());
  std::memset(page, 0, 4096);
  ASSERT_EQ(EFI_SUCCESS, Identify(protocol, record, 0, 1, page));
  EXPECT_EQ(std::vector<uint8_t>(page, page + 4096), model.IdentifyNamespaceData(1));

  // The other controller was not touched: its drives still serve INT13.
  uint8_t *buffer = LegacyBuffer(1, 0, 0xEE);
  ASSERT_EQ(legacy_->Read(0x81, 3, 1, buffer).statusCode, INT13_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + kBlock), Pattern(0x81, 3, 1));
}

}  // namespace
