// A platform with a handed-off controller: the simulated NVMe controller on
// the MMIO bus, the DXE peer that brought it up and sent its records, and the
// driver that took them through its real hand-off handler. Tests reach the
// SMM records the driver stored and the model's backing store.
//
// Derive, override the Configure* hooks to choose the controller and the
// namespace formats, and the fixture does the rest in SetUp. TearDown fails
// the case if the model recorded a protocol violation.
#pragma once
#include <memory>
#include <vector>

#include "Nvme/Records.h"
#include "sim/NvmeController.h"
#include "dxe/DxeNvmePeer.h"
#include "sim/SimPeerEnvironment.h"
#include "support/PlatformFixture.h"

namespace testsupport {

class HandedOffTest : public PlatformTest {
 protected:
  virtual void ConfigureController(sim::NvmeControllerConfig &) {}
  // Default: one namespace of 2048 blocks of 512 bytes, no metadata.
  virtual void ConfigureNamespaces(std::vector<sim::NvmeNamespaceConfig> &) {}
  virtual void ConfigurePeer(NVME_PEER_OPTIONS &) {}
  // The peer's DXE memory below 4 GiB, where a legacy caller's 32-bit
  // addresses reach it.
  virtual bool PeerMemoryBelow4G() const { return false; }
  // The controller behind a strict IOMMU: every common buffer and caller's
  // buffer the DXE side maps gets a device address of its own, and nothing
  // else is reachable unless a case allows it (Iommu()->AllowHost).
  virtual bool BehindIommu() const { return false; }

  void SetUp() override;
  void TearDown() override;

  sim::NvmeController &Model() { return *model_; }
  NVME_DXE_PEER &Peer() { return peer_; }
  sim::SimPeerEnvironment &PeerEnvironment() { return *env_; }
  // The records the driver stored in SMRAM.
  NVME_CONTROLLER_RECORD *Controller() const;
  NVME_NAMESPACE_RECORD *Namespace(size_t index = 0) const;
  // The queue state shared with the DXE side.
  NVME_QUEUE_STATE &QueueState() const { return *peer_.QueueState; }
  uint64_t Bar() const { return bar_; }
  sim::Iommu *Iommu() const { return iommu_.get(); }

  // Guarded DXE memory (outside SMRAM) for data buffers.
  uint8_t *DxeBuffer(uint64_t bytes, uint64_t align = 4096);
  // Fails the case for every violation the model recorded so far.
  void ExpectNoViolations() const;

 private:
  std::unique_ptr<sim::NvmeController> model_;
  std::unique_ptr<sim::SimPeerEnvironment> env_;
  std::unique_ptr<sim::Iommu> iommu_;
  NVME_DXE_PEER peer_{};
  uint64_t bar_ = 0;
};

}  // namespace testsupport
