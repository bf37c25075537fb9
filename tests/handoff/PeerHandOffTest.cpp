// The whole hand-off as the DXE driver performs it: the peer brings up the
// modelled controller, sends its controller record and two namespaces, and
// the driver keeps them.
#include <cstring>

#include "Pi/Protocols.h"
#include "support/HandedOffFixture.h"

namespace handofftest {
namespace {

class PeerHandOff : public testsupport::HandedOffTest {
 protected:
  void ConfigureController(sim::NvmeControllerConfig &c) override { c.dstrd = 2; }
  void ConfigureNamespaces(std::vector<sim::NvmeNamespaceConfig> &ns) override {
    ns.resize(2);
    ns[1].nsid = 2;
    ns[1].blockSize = 4096;
    ns[1].capacityBlocks = 512;
  }
};

TEST_F(PeerHandOff, StoresControllerAndBothNamespacesInOrder) {
  NVME_CONTROLLER_RECORD *c = Controller();
  for (uint32_t i = 0; i < Peer().HandOffCount; i++) {
    EXPECT_EQ(Peer().HandOffStatus[i], EFI_SUCCESS) << i;
  }
  EXPECT_EQ(c->ControllerCapabilities, Model().Cap());
  EXPECT_EQ(c->DoorBellStride, 2);
  const std::vector<uint8_t> identify = Model().IdentifyControllerData();
  EXPECT_EQ(std::memcmp(c->IdentifyControllerData, identify.data(), identify.size()), 0);

  ASSERT_NE(Namespace(0), nullptr);
  ASSERT_NE(Namespace(1), nullptr);
  EXPECT_EQ(Namespace(2), nullptr);
  EXPECT_EQ(Namespace(0)->NamespaceId, 1u);
  EXPECT_EQ(Namespace(1)->NamespaceId, 2u);
  EXPECT_EQ(Namespace(1)->NvmeBlockIO.Media->BlockSize, 4096u);
  EXPECT_EQ(Namespace(1)->NvmeBlockIO.Media->LastBlock, 511u);
  EXPECT_TRUE(Platform().IsLiveSmmAllocation(Namespace(1)->NvmeBlockIO.Media));
  EXPECT_EQ(Namespace(1)->Controller, c);

  // The last namespace asked for the controller protocol.
  const auto installed = Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid);
  ASSERT_FALSE(installed.empty());
  EXPECT_EQ(installed.back().interface, c);
}

}  // namespace
}  // namespace handofftest
