// The fixture end to end: the driver's image entry runs against the
// simulated tables and leaves the SMM core in the state a load should.
#include <gtest/gtest.h>

#include "Pi/Protocols.h"
#include "support/PlatformFixture.h"

namespace {

class DriverStartUpSmokeTest : public testsupport::PlatformTest {};

TEST_F(DriverStartUpSmokeTest, ModuleEntryRegistersThroughThePlatformTables) {
  ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
  EXPECT_EQ(Platform().ActiveSmiHandlers(gVorSmmNvmeCommunicationGuid), 1u);
  for (const EFI_GUID *g :
       {&gEfiSmmEndOfDxeProtocolGuid, &gEdkiiSmmReadyToBootProtocolGuid, &gEdkiiSmmLegacyBootProtocolGuid}) {
    EXPECT_EQ(Platform().ActiveNotifications(*g), 1u);
  }
  EXPECT_NE(Platform().FindSmmProtocol(gSmmNvmeControllerProtocolGuid), nullptr);
  EXPECT_GT(Platform().PoolStats().bytesInUse, 0u);
  ExpectPlatformClean();
}

}  // namespace
