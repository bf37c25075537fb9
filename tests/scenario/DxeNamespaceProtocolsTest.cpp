// What NvmeDxe installs on a namespace's handle beside Block I/O, and the
// names it gives: Storage Security Command over the model's Security Send
// and Receive (present only with OACS bit 0), Disk Info with the NVMe
// interface, and the controller and namespace names of Component Name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Nvme/Identify.h"
#include "dxe/DxeDiskInfo.h"
#include "dxe/DxeNames.h"
#include "dxe/DxeStorageSecurity.h"
#include "support/HandedOffFixture.h"

namespace {

// The interface takes the protocol-specific field big-endian in memory.
UINT16 BigEndian(UINT16 value) { return (UINT16)((value >> 8) | (value << 8)); }
uint32_t Be(const uint8_t *p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++)
    v = v << 8 | p[i];
  return v;
}

class NamespaceProtocols : public testsupport::HandedOffTest {
 protected:
  void ConfigureController(sim::NvmeControllerConfig &c) override { c = ctrl_; }
  void ConfigureNamespaces(std::vector<sim::NvmeNamespaceConfig> &v) override { v = namespaces_; }
  void SetUp() override {
    testsupport::HandedOffTest::SetUp();
    ASSERT_EQ(EFI_SUCCESS, NvmePeerInitPassThru(&passThru_, &Peer()));
  }
  sim::NvmeControllerConfig ctrl_;
  std::vector<sim::NvmeNamespaceConfig> namespaces_ = {sim::NvmeNamespaceConfig{}};
  NVME_PEER_PASS_THRU passThru_{};
};

// ---- Storage Security Command -----------------------------------------------------------------
TEST_F(NamespaceProtocols, StorageSecurityIsAbsentWithoutSecurityCommands) {
  EXPECT_FALSE(NvmePeerHasSecurityCommands(&Peer()));
  NVME_PEER_STORAGE_SECURITY security{};
  EXPECT_EQ(EFI_UNSUPPORTED, NvmePeerInitStorageSecurity(&security, &passThru_, 0));
}

class StorageSecurity : public NamespaceProtocols {
 protected:
  StorageSecurity() {
    ctrl_.securityCommands = true;
    sim::NvmeNamespaceConfig one, three;
    one.nsid = 1, three.nsid = 3;
    namespaces_ = {one, three};
  }
  void SetUp() override {
    NamespaceProtocols::SetUp();
    ASSERT_TRUE(NvmePeerHasSecurityCommands(&Peer()));
    ASSERT_EQ(EFI_SUCCESS, NvmePeerInitStorageSecurity(&security_, &passThru_, 1));
  }
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Protocol() { return &security_.Security; }
  EFI_STATUS Receive(UINT8 protocol, UINT16 specific, UINTN size, void *buffer, UINTN *transferred, UINT32 mediaId = 0,
                     UINT64 timeout = 0) {
    return Protocol()->ReceiveData(Protocol(), mediaId, timeout, protocol, BigEndian(specific), size, buffer,
                                   transferred);
  }
  EFI_STATUS Send(UINT8 protocol, UINT16 specific, UINTN size, void *buffer, UINT32 mediaId = 0) {
    return Protocol()->SendData(Protocol(), mediaId, 0, protocol, BigEndian(specific), size, buffer);
  }
  const sim::nvme::SubmissionEntry &Last() { return Model().LastCommand()->entry; }
  NVME_PEER_STORAGE_SECURITY security_{};
};

// Discovery as pre-boot security software starts it: the protocols the
// drive speaks, then its TCG Level 0 Discovery at ComID 0001h. The field
// goes into SPSP1:SPSP0 most significant byte first, to the handle's
// namespace.
TEST_F(StorageSecurity, DiscoversTheProtocolsAndTheDrivesFeatures) {
  uint8_t *list = DxeBuffer(16);
  UINTN transferred = 0;
  ASSERT_EQ(EFI_SUCCESS, Receive(0x00, 0x0000, 16, list, &transferred));
  EXPECT_EQ(transferred, 16u);
  EXPECT_EQ(Be(list + 6, 2), 3u);
  EXPECT_EQ(std::vector<uint8_t>(list + 8, list + 11), (std::vector<uint8_t>{0x00, 0x01, 0x02}));
  EXPECT_EQ(Last().Opcode, 0x82);
  EXPECT_EQ(Last().Nsid, 3u);
  EXPECT_EQ(Last().Cdw11, 16u) << "the allocation length";

  uint8_t *discovery = DxeBuffer(512, 4);
  ASSERT_EQ(EFI_SUCCESS, Receive(0x01, 0x0001, 512, discovery, &transferred));
  EXPECT_EQ(Last().Cdw10, 0x01000100u) << "SECP 01h, SPSP1 00h, SPSP0 01h";
  EXPECT_EQ(Be(discovery + 4, 4), 1u) << "data structure revision";
  EXPECT_EQ(Be(discovery + 48, 2), 0x0001u) << "the TPer feature first";
  const uint32_t length = Be(discovery, 4) + 4;
  ASSERT_LE(length, 512u);
  bool opal = false;
  for (uint32_t at = 48; at + 4 <= length; at += 4 + discovery[at + 3])
    opal = opal || (Be(discovery + at, 2) == 0x0203 && Be(discovery + at + 4, 2) == 0x07FE);
  EXPECT_TRUE(opal) << "an Opal feature with its base ComID";
}

// A stack reset sent to the drive's ComID, and its response received after
// it: payloads both ways through the admin queue.
TEST_F(StorageSecurity, SendsARequestAndReceivesItsResponse) {
  uint8_t *response = DxeBuffer(64);
  UINTN transferred = 0;
  ASSERT_EQ(EFI_SUCCESS, Receive(0x02, 0x07FE, 64, response, &transferred));
  EXPECT_EQ(Be(response + 10, 2), 0u) << "nothing to answer yet";

  const uint8_t reset[] = {0x07, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
  uint8_t *request = DxeBuffer(sizeof reset, 4);
  std::memcpy(request, reset, sizeof reset);
  ASSERT_EQ(EFI_SUCCESS, Send(0x02, 0x07FE, sizeof reset, request));
  EXPECT_EQ(Last().Opcode, 0x81);
  EXPECT_EQ(Last().Cdw10, 0x0207FE00u);
  EXPECT_EQ(Last().Cdw11, sizeof reset) << "the transfer length";
  ASSERT_EQ(EFI_SUCCESS, Receive(0x02, 0x07FE, 64, response, &transferred));
  EXPECT_EQ(Be(response + 4, 4), 2u) << "the stack reset's response";
  EXPECT_EQ(Be(response + 10, 2), 4u);
  EXPECT_EQ(Be(response + 12, 4), 0u) << "success";
}

TEST_F(StorageSecurity, RefusesBeforeSendingAndReportsWhatTheDriveRefused) {
  uint8_t *buffer = DxeBuffer(64);
  UINTN transferred = 0;
  const uint64_t seen = Model().CommandsSeen();
  EXPECT_EQ(EFI_INVALID_PARAMETER, Receive(0x00, 0x0000, 16, nullptr, &transferred));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Receive(0x00, 0x0000, 16, buffer, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Send(0x02, 0x07FE, 8, nullptr));
  EXPECT_EQ(EFI_MEDIA_CHANGED, Receive(0x00, 0x0000, 16, buffer, &transferred, 7));
  EXPECT_EQ(EFI_MEDIA_CHANGED, Send(0x02, 0x07FE, 8, buffer, 7));
  EXPECT_EQ(Model().CommandsSeen(), seen);

  EXPECT_EQ(EFI_DEVICE_ERROR, Receive(0xEF, 0x0000, 16, buffer, &transferred)) << "a protocol the drive lacks";
  EXPECT_EQ(EFI_DEVICE_ERROR, Send(0x02, 0x0123, 8, buffer)) << "a ComID the drive lacks";
  // A receive without payload asks for nothing back.
  ASSERT_EQ(EFI_SUCCESS, Receive(0x00, 0x0000, 0, nullptr, nullptr));
  EXPECT_EQ(Last().Cdw11, 0u);
  EXPECT_EQ(Last().Prp1, 0u);

  sim::NvmeFault drop;
  drop.kind = sim::NvmeFaultKind::DropCompletion, drop.queueId = 0;
  Model().InjectFault(drop);
  EXPECT_EQ(EFI_TIMEOUT, Receive(0x00, 0x0000, 16, buffer, &transferred, 0, 20 * 10000));
}

// ---- Disk Info --------------------------------------------------------------------------------
class DiskInfo : public NamespaceProtocols {
 protected:
  DiskInfo() {
    sim::NvmeNamespaceConfig one, two;
    one.nsid = 1, two.nsid = 2, two.blockSize = 4096, two.capacityBlocks = 99;
    namespaces_ = {one, two};
  }
};

TEST_F(DiskInfo, AnswersTheIdentifyDataOfTheControllerAndTheNamespace) {
  for (UINT32 index = 0; index < 2; index++) {
    SCOPED_TRACE(index);
    NVME_PEER_DISK_INFO info{};
    ASSERT_EQ(EFI_SUCCESS, NvmePeerInitDiskInfo(&info, &Peer(), index));
    EFI_DISK_INFO_PROTOCOL *p = &info.DiskInfo;
    EXPECT_TRUE(VorGuidEqual(p->Interface, gEfiDiskInfoNvmeInterfaceGuid));
    std::vector<uint8_t> data(4100, 0);
    UINT32 size = (UINT32)data.size();
    ASSERT_EQ(EFI_SUCCESS, p->Inquiry(p, data.data(), &size));
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4096), Model().IdentifyControllerData());
    size = (UINT32)data.size();
    ASSERT_EQ(EFI_SUCCESS, p->Identify(p, data.data(), &size));
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4096), Model().IdentifyNamespaceData(index + 1));

    size = 512;
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL, p->Identify(p, data.data(), &size));
    EXPECT_EQ(size, 4096u);
    size = 512;
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL, p->Inquiry(p, data.data(), &size));
    EXPECT_EQ(size, 4096u);
    UINT8 number = 0;
    EXPECT_EQ(EFI_NOT_FOUND, p->SenseData(p, data.data(), &size, &number));
    UINT32 channel = 0, device = 0;
    EXPECT_EQ(EFI_UNSUPPORTED, p->WhichIde(p, &channel, &device));
  }
  NVME_PEER_DISK_INFO info{};
  EXPECT_EQ(EFI_INVALID_PARAMETER, NvmePeerInitDiskInfo(&info, &Peer(), 2));
}

// ---- Names ------------------------------------------------------------------------------------
// Names from Identify Controller data alone: a peer with one namespace over
// a made-up structure.
struct NameCase {
  const char *name;
  std::string model, serial;  // the fields' bytes, padded with spaces to their width
  UINT32 nsid;
  std::string controller, ns;
};
class Names : public ::testing::TestWithParam<NameCase> {};

std::string Narrow(const CHAR16 *s) {
  std::string out;
  while (*s)
    out.push_back(*s < 0x80 ? (char)*s : '#'), s++;
  return out;
}

TEST_P(Names, ComeFromTheModelTheSerialNumberAndTheNsid) {
  const NameCase &c = GetParam();
  std::vector<uint8_t> identify(4096, 0);
  NVME_IDENTIFY_CONTROLLER_DATA *id = (NVME_IDENTIFY_CONTROLLER_DATA *)identify.data();
  std::memset(id->Mn, ' ', sizeof id->Mn);
  std::memset(id->Sn, ' ', sizeof id->Sn);
  std::memcpy(id->Mn, c.model.data(), std::min(c.model.size(), sizeof id->Mn));
  std::memcpy(id->Sn, c.serial.data(), std::min(c.serial.size(), sizeof id->Sn));
  NVME_NAMESPACE_RECORD ns{};
  ns.NamespaceId = c.nsid;
  NVME_DXE_PEER peer{};
  peer.IdentifyController = identify.data();
  peer.NamespaceCount = 1;
  peer.Namespaces[0] = &ns;
  CHAR16 name[NVME_PEER_NAME_LENGTH];
  NvmePeerControllerName(name, &peer);
  EXPECT_EQ(Narrow(name), c.controller);
  NvmePeerNamespaceName(name, &peer, 0);
  EXPECT_EQ(Narrow(name), c.ns);
}

const std::string kLongModel(40, 'M'), kLongSerial(20, 'S');
INSTANTIATE_TEST_SUITE_P(
    Dxe, Names,
    ::testing::Values(NameCase{"Padded", "Simulated NVMe Controller", "SIMNVME0001", 1,
                               "Simulated NVMe Controller SIMNVME0001",
                               "Simulated NVMe Controller SIMNVME0001 namespace 1"},
                      NameCase{"LeadingSpaces", "   Disk", "  42", 7, "Disk 42", "Disk 42 namespace 7"},
                      NameCase{"NoSerialNumber", "Disk", "", 2, "Disk", "Disk namespace 2"},
                      NameCase{"NoModel", "", "42", 2, "42", "42 namespace 2"},
                      NameCase{"Neither", "", "", 3, "NVMe controller", "NVMe controller namespace 3"},
                      NameCase{"NullPadded", std::string("Disk\0\0\0", 7), std::string("42\0", 3), 1, "Disk 42",
                               "Disk 42 namespace 1"},
                      NameCase{"Unprintable", "Di\x01sk\xC3",
                               "4\x7F"
                               "2",
                               1, "Di?sk? 4?2", "Di?sk? 4?2 namespace 1"},
                      NameCase{"Longest", kLongModel, kLongSerial, 4294967294u, kLongModel + " " + kLongSerial,
                               kLongModel + " " + kLongSerial + " namespace 4294967294"}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(NameLanguages, AreEnglishInEitherCode) {
  struct Case {
    const char *language;
    bool rfc4646, iso639;
  };
  const Case cases[] = {{"en", true, false},    {"en-US", true, false}, {"eng", false, true},
                        {"engl", false, false}, {"e", false, false},    {"", false, false},
                        {"fr", false, false},   {"fra", false, false},  {"enx", false, false}};
  for (const Case &c : cases) {
    EXPECT_EQ(NvmePeerSpeaksRfc4646(c.language), c.rfc4646) << c.language;
    EXPECT_EQ(NvmePeerSpeaksIso639(c.language), c.iso639) << c.language;
  }
  EXPECT_FALSE(NvmePeerSpeaksRfc4646(nullptr));
  EXPECT_FALSE(NvmePeerSpeaksIso639(nullptr));
}

}  // namespace
