#include "support/HandedOffFixture.h"

#include "support/StoredRecords.h"

namespace testsupport {

void HandedOffTest::SetUp() {
  PlatformTest::SetUp();
  ASSERT_EQ(EFI_SUCCESS, RunModuleEntry());

  sim::NvmeControllerConfig config;
  ConfigureController(config);
  model_ = std::make_unique<sim::NvmeController>(Platform().Clock(), config);
  std::vector<sim::NvmeNamespaceConfig> namespaces(1);
  ConfigureNamespaces(namespaces);
  for (const auto &ns : namespaces) {
    ASSERT_TRUE(model_->AddNamespace(ns)) << "namespace " << ns.nsid;
  }
  sim::SmmPlatform *platform = &Platform();
  model_->SetSmramPredicate(
      [platform](uint64_t address, uint64_t length) { return platform->OverlapsSmram(address, length); });
  const uint64_t length = model_->RegisterSpaceSize();
  bar_ = Platform().ReserveMmioRange(length);
  ASSERT_NE(0u, bar_);
  Platform().Mmio().Attach(bar_, length, model_.get());

  env_ = std::make_unique<sim::SimPeerEnvironment>(Platform());
  env_->SetBelow4G(PeerMemoryBelow4G());
  if (BehindIommu()) {
    iommu_ = std::make_unique<sim::Iommu>();
    iommu_->SetStrict(true);
    model_->SetDmaTranslation(iommu_->Translation());
    env_->UseIommu(iommu_.get());
  }
  NVME_PEER_OPTIONS options;
  NvmePeerDefaultOptions(&options);
  ConfigurePeer(options);
  ASSERT_EQ(EFI_SUCCESS, NvmePeerStart(&peer_, env_->Env(), bar_, &options));
  ASSERT_EQ(EFI_SUCCESS, NvmePeerHandOff(&peer_));
  ASSERT_NE(nullptr, Controller()) << "the hand-off stored no controller";
  ClearMessages();
}

void HandedOffTest::TearDown() {
  // gtest runs TearDown even after a fatal failure in SetUp, so the model may not exist yet.
  if (model_) {
    ExpectNoViolations();
    Platform().Mmio().Detach(model_.get());
  }
  env_.reset();
  model_.reset();
  PlatformTest::TearDown();
}

NVME_CONTROLLER_RECORD *HandedOffTest::Controller() const { return StoredController(peer_.Options.ControllerNumber); }

NVME_NAMESPACE_RECORD *HandedOffTest::Namespace(size_t index) const {
  return StoredNamespace(peer_.Options.ControllerNumber, index);
}

uint8_t *HandedOffTest::DxeBuffer(uint64_t bytes, uint64_t align) {
  sim::DxeOptions options;
  options.align = align;
  options.flush = sim::DxeFlush::Start;
  return static_cast<uint8_t *>(Platform().AllocateDxe(bytes, options));
}

void HandedOffTest::ExpectNoViolations() const {
  for (const auto &v : model_->Violations()) {
    ADD_FAILURE() << "model violation " << sim::NvmeViolationName(v.kind) << " on queue " << v.queueId << ": "
                  << v.detail;
  }
}

}  // namespace testsupport
