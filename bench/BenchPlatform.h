// A simulated platform with one handed-off controller, for the benchmarks:
// the SMM platform, the driver loaded through its real entry point, the NVMe
// controller model on the MMIO bus and the DXE peer that brought it up and
// handed its records over. Plain C++ (no test framework): a benchmark builds
// one, runs the driver against it, and reads the model's counters.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Nvme/Records.h"
#include "sim/NvmeController.h"
#include "sim/SmmPlatform.h"
#include "dxe/DxeNvmePeer.h"
#include "sim/SimPeerEnvironment.h"

namespace bench {

struct BenchSetup {
  sim::NvmeControllerConfig controller;
  std::vector<sim::NvmeNamespaceConfig> namespaces = std::vector<sim::NvmeNamespaceConfig>(1);
  // Stop before the hand-off, so a caller can measure it.
  bool handOff = true;
};

// The platform both instruction counts run on (bench_cost under callgrind,
// bench_image_cost under the emulator), so that they count the same work:
// MDTS 5, a controller that completes each command inside its doorbell
// write, one namespace of 65536 blocks.
inline BenchSetup CommandCostSetup() {
  BenchSetup setup;
  setup.controller.mdts = 5;
  setup.controller.completionLatencyTicks = 0;
  setup.namespaces[0].capacityBlocks = 1 << 16;
  return setup;
}

class BenchPlatform {
 public:
  explicit BenchPlatform(const BenchSetup &setup);
  ~BenchPlatform();
  BenchPlatform(const BenchPlatform &) = delete;
  BenchPlatform &operator=(const BenchPlatform &) = delete;

  // Empty when the platform came up and the records were handed over.
  const std::string &Error() const { return error_; }

  // Sends the controller and namespace records (when the setup did not).
  EFI_STATUS HandOff();

  sim::SmmPlatform &Platform() { return *platform_; }
  sim::NvmeController &Model() { return *model_; }
  NVME_DXE_PEER &Peer() { return peer_; }
  NVME_CONTROLLER_RECORD *Controller() const;
  NVME_NAMESPACE_RECORD *Namespace(size_t index = 0) const;

  // Guarded DXE memory, starting `offset` bytes past a page boundary.
  uint8_t *DxeBuffer(uint64_t bytes, uint64_t offset = 0);

  // The simulator's peer environment, with pages aligned to the controller's
  // page size (queues and PRP-list pages must start on one).
  struct AlignedEnvironment {
    NVME_PEER_ENVIRONMENT table;
    NVME_PEER_ENVIRONMENT *inner;
    sim::SmmPlatform *platform;
    uint64_t align;
  };

 private:
  std::unique_ptr<sim::SmmPlatform> platform_;
  std::unique_ptr<sim::NvmeController> model_;
  std::unique_ptr<sim::SimPeerEnvironment> env_;
  AlignedEnvironment aligned_{};
  NVME_DXE_PEER peer_{};
  std::string error_;
};

}  // namespace bench
