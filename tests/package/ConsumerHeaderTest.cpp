// The C header's GUIDs are the driver's, and a C consumer built against the
// header alone runs against the driver on the simulated platform. The
// layouts are compared in LayoutAgreement.cpp, at compile time.
#include <gtest/gtest.h>

#include <cstring>

#include "Pi/Protocols.h"
#include "package/CConsumer.h"
#include "support/HandedOffFixture.h"

// StandaloneCxx.cpp: the header's GUID initialisers, as bytes.
void ConsumerHeaderGuids(unsigned char (*command)[16], unsigned char (*controller)[16],
                         unsigned char (*communication)[16], unsigned char (*validation)[16]);

namespace {

TEST(ConsumerHeader, GuidInitialisersAreTheDriversGuids) {
  unsigned char command[16], controller[16], communication[16], validation[16];
  ConsumerHeaderGuids(&command, &controller, &communication, &validation);
  // Compared as raw bytes because the header brings its own base types, so its EFI_GUID stays in
  // the other translation unit and only 16-byte arrays cross over.
  EXPECT_EQ(std::memcmp(command, &gSmmNvmeCommandProtocolGuid, 16), 0);
  EXPECT_EQ(std::memcmp(controller, &gSmmNvmeControllerProtocolGuid, 16), 0);
  EXPECT_EQ(std::memcmp(communication, &gVorSmmNvmeCommunicationGuid, 16), 0);
  EXPECT_EQ(std::memcmp(validation, &gSmmBufferValidationProtocolGuid, 16), 0);
}

class CConsumerTest : public testsupport::HandedOffTest {
 protected:
  // Static because the C callback has no context argument; it must be set before CConsumerRun, as
  // Locate dereferences it.
  static sim::SmmPlatform *platform;
  static unsigned long long Locate(const void *guid, void **interface) {
    return platform->Smst()->SmmLocateProtocol(static_cast<const EFI_GUID *>(guid), nullptr, interface);
  }
};
sim::SmmPlatform *CConsumerTest::platform = nullptr;

TEST_F(CConsumerTest, WalksTheRecordsAndRunsCommandsThroughTheCommandProtocol) {
  Platform().SignalReadyToBoot();
  platform = &Platform();
  std::vector<uint8_t> block0(4096);
  // i * 7 alone repeats every 256 bytes, so all 512-byte blocks would look alike; i >> 9 adds the
  // block index, making byte 512 a 1 where byte 0 is 0.
  for (size_t i = 0; i < block0.size(); i++)
    block0[i] = (uint8_t)(i * 7 + (i >> 9));
  Model().WriteData(1, 0, block0);
  // Both commands use this page: the consumer takes the vendor identifier from it before the read
  // overwrites the Identify data.
  uint8_t *page = DxeBuffer(4096);

  C_CONSUMER_RESULT result{};
  // Taken after the ReadyToBoot signal, so only the consumer's own commands are counted.
  const uint64_t before = Model().CommandsSeen();
  CConsumerRun(Locate, Controller(), page, (uint64_t)(uintptr_t)page, &result);

  EXPECT_EQ(result.LocateStatus, EFI_SUCCESS);
  EXPECT_EQ(result.Namespaces, 1u);
  EXPECT_EQ(result.Mdts, Controller()->IdentifyControllerData[NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET]);
  EXPECT_EQ(result.FirstNamespaceId, Namespace()->NamespaceId);
  EXPECT_EQ(result.FirstBlockSize, 512u);
  EXPECT_EQ(result.FirstLegacyDevice, Namespace()->LegacyDeviceNumber);
  EXPECT_EQ(result.IdentifyStatus, EFI_SUCCESS);
  EXPECT_EQ(result.IdentifyCompletionStatus, 0u);
  EXPECT_EQ(result.VendorId, Model().Config().vendorId);
  EXPECT_EQ(result.ReadStatus, EFI_SUCCESS);
  // With 512-byte blocks the consumer asks for 4096 / 512 - 1 = 7, zero-based, so eight blocks
  // fill the page.
  EXPECT_EQ(std::vector<uint8_t>(page, page + 4096), block0);
  // One Identify and one read.
  EXPECT_EQ(Model().CommandsSeen() - before, 2u);
  ASSERT_NE(Model().LastCommand(), nullptr);
  // The read was issued last, so its entry is the one the completion must name.
  EXPECT_EQ(result.ReadCommandId, Model().LastCommand()->entry.CommandId);
}

}  // namespace
