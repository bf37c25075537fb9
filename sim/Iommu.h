// An IOMMU between the simulated NVMe controller and host memory, as a
// platform with DMA protection during boot has: pages mapped for the device
// appear at addresses of a window of its own, so the address a command
// carries differs from the host address behind it, and a device address
// nothing is mapped at reaches no memory. Host memory outside every mapping
// is reached at its own address unless the IOMMU is strict (an identity
// region, as for buffers a legacy caller hands the SMM driver).
//
// Give the controller its Translation(); map and unmap through the
// platform's DMA services (the PCI I/O of the DXE side).
#pragma once
#include <cstdint>
#include <map>

#include "sim/NvmeController.h"

namespace sim {

class Iommu {
 public:
  // Device addresses start here, far above any host address the simulator
  // hands out, and every mapping is followed by an unmapped page.
  static constexpr uint64_t kWindowBase = 0x0000500000000000ull;
  static constexpr uint64_t kWindowBytes = 1ull << 40;

  // Maps the pages holding [host, host + bytes); answers the device address
  // of host itself (the same offset in its page).
  uint64_t Map(uint64_t host, uint64_t bytes);
  // By the device address Map answered; false for one it did not.
  bool Unmap(uint64_t device);
  // The host address behind [device, device + length), or 0 when no one
  // mapping holds all of it (or, strict, for an address outside the window).
  uint64_t Translate(uint64_t device, uint64_t length) const;
  NvmeController::DmaTranslation Translation() const {
    return [this](uint64_t device, uint64_t length) { return Translate(device, length); };
  }
  void SetStrict(bool strict) { strict_ = strict; }
  // Host memory a strict IOMMU still lets the controller reach at its own
  // address, as a platform leaves legacy buffers reachable.
  void AllowHost(uint64_t host, uint64_t bytes) { identity_[host] = bytes; }
  size_t Mappings() const { return mappings_.size(); }

 private:
  struct Mapping {
    uint64_t host;   // page aligned
    uint64_t bytes;  // whole pages
  };
  std::map<uint64_t, Mapping> mappings_;   // by page-aligned device address
  std::map<uint64_t, uint64_t> identity_;  // host ranges reached as they are: start -> bytes
  uint64_t next_ = kWindowBase;
  bool strict_ = false;
};

}  // namespace sim
