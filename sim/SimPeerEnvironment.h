// The simulator's implementation of the DXE peer's environment: pages from
// the platform's DXE memory (outside SMRAM, page-aligned), MMIO through the
// platform's bus, stalls on the virtual clock, and SMM communication through
// the platform's handlers. Every message is also kept, so a test can inspect
// exactly what the peer sent even when no handler is registered.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "dxe/DxeNvmePeer.h"
#include "dxe/PeerArena.h"
#include "sim/Iommu.h"
#include "sim/SmmPlatform.h"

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
  // Runs of pages given back, in order (host addresses); pages still held;
  // gives back of something not held (or not as a whole run).
  const std::vector<uint64_t> &Freed() const { return freed_; }
  uint64_t PagesHeld() const;
  int BadFrees() const { return badFrees_; }
  // Refuse allocations once this many pages are held (0: no limit).
  void SetPageLimit(uint64_t pages) { pageLimit_ = pages; }
  // Serve every later allocation from one arena of this many pages, as
  // NvmeDxe does (below 4 GiB when SetBelow4G is on).
  void UseArena(uint64_t pages);
  const NVME_PEER_ARENA *Arena() const { return arena_.Limit != 0 ? &arena_ : nullptr; }
  // Serve every later allocation from an arena of the caller's, as NvmeDxe
  // serves a controller from the pages its function was given.
  void ServeFrom(NVME_PEER_ARENA *arena) { external_ = arena; }
  // Put every later allocation below 4 GiB.
  void SetBelow4G(bool on) { below4g_ = on; }

  // DMA through an IOMMU: every mapping, of the peer's common buffers and of
  // callers' buffers, is made in it, and the device addresses are its own.
  // Without one, device addresses are host addresses.
  void UseIommu(Iommu *iommu) { iommu_ = iommu; }
  // Common-buffer mappings the peer holds (MapCommon not yet undone).
  int CommonMappings() const { return (int)common_.size(); }

  // Block I/O services. Mappings are the identity; a limit makes each one
  // cover at most that many bytes, as a platform's bounce pool may.
  void SetMapLimit(uint64_t bytes) { mapLimit_ = bytes; }
  struct Mapping {
    bool deviceWrites;
    uint64_t host;
    uint64_t bytes;
  };
  const std::vector<Mapping> &Mappings() const { return mappings_; }
  int OpenMappings() const { return openMappings_; }
  int EnterDepth() const { return enterDepth_; }
  int MaxEnterDepth() const { return maxEnterDepth_; }
  const std::vector<EFI_EVENT> &Signalled() const { return signalled_; }
  // Pool handed to callers of the peer's protocols (address, bytes); a
  // switch to refuse it.
  struct Pool {
    uint64_t address;
    uint64_t bytes;
  };
  const std::vector<Pool> &Pools() const { return pools_; }
  void RefusePool(bool on) { poolRefused_ = on; }
  // What the peer reported, in order.
  struct Report {
    uint32_t event;
    uint32_t nsid;
    uint64_t detail;
  };
  const std::vector<Report> &Reports() const { return reports_; }
  // Every stall lasts Factor times what it asks, as on a loaded or emulated
  // machine; the clock (the virtual one) is not fooled.
  void SetStallStretch(uint64_t factor) { stallStretch_ = factor; }
  // No timer: waits end by the stalls they count, as where the firmware's
  // timer does not tick.
  void WithoutTimer() {
    env_.StartTimer = nullptr;
    env_.TimerExpired = nullptr;
  }
  // Register reads the peer made, and its stalls.
  uint64_t MmioReads() const { return mmioReads_; }
  uint64_t Stalls() const { return stalls_; }

 private:
  NVME_PEER_ENVIRONMENT env_{};
  SmmPlatform &platform_;
  std::vector<Message> sent_;
  std::vector<uint64_t> allocations_;
  std::map<uint64_t, uint64_t> held_;  // address -> pages
  std::vector<uint64_t> freed_;
  int badFrees_ = 0;
  uint64_t pageLimit_ = 0;
  NVME_PEER_ARENA arena_{};
  NVME_PEER_ARENA *external_ = nullptr;
  NVME_PEER_ARENA *Serving() { return external_ != nullptr ? external_ : arena_.Limit != 0 ? &arena_ : nullptr; }
  bool below4g_ = false;
  uint64_t mapLimit_ = 0;
  std::vector<Mapping> mappings_;
  int openMappings_ = 0;
  Iommu *iommu_ = nullptr;
  std::map<uint64_t, uint64_t> common_;   // token -> device address of each common buffer mapped
  std::map<uint64_t, uint64_t> devices_;  // Map's token -> device address, with an IOMMU
  uint64_t nextCommon_ = 1ull << 62;      // common tokens, apart from Map's indices
  int enterDepth_ = 0;
  int maxEnterDepth_ = 0;
  std::vector<EFI_EVENT> signalled_;
  std::vector<Pool> pools_;
  bool poolRefused_ = false;
  std::vector<Report> reports_;
  uint64_t stallStretch_ = 1;
  uint64_t timerDeadline_ = 0;
  uint64_t mmioReads_ = 0;
  uint64_t stalls_ = 0;
  friend struct SimPeerThunks;
};

}  // namespace sim
