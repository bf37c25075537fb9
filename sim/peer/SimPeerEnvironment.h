// The simulator's implementation of the DXE peer's environment: pages from
// the platform's DXE memory (outside SMRAM, page-aligned), MMIO through the
// platform's bus, stalls on the virtual clock, and SMM communication through
// the platform's handlers. Every message is also kept, so a test can inspect
// exactly what the peer sent even when no handler is registered.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/SmmPlatform.h"
#include "sim/peer/DxeNvmePeer.h"

namespace sim {

class SimPeerEnvironment {
 public:
  explicit SimPeerEnvironment(SmmPlatform &platform);
  NVME_PEER_ENVIRONMENT *Env() { return &env_; }
  SmmPlatform &Platform() { return platform_; }

  struct Message {
    EFI_GUID guid;
    std::vector<uint8_t> bytes;  // as sent, before any handler ran
    EFI_STATUS status;
  };
  const std::vector<Message> &Sent() const { return sent_; }
  void ClearSent() { sent_.clear(); }
  // Pages handed out, in order (host addresses).
  const std::vector<uint64_t> &Allocations() const { return allocations_; }
  // Put every later allocation below 4 GiB.
  void SetBelow4G(bool on) { below4g_ = on; }

 private:
  NVME_PEER_ENVIRONMENT env_{};
  SmmPlatform &platform_;
  std::vector<Message> sent_;
  std::vector<uint64_t> allocations_;
  bool below4g_ = false;
  friend struct SimPeerThunks;
};

}  // namespace sim
