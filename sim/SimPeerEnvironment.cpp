#include "sim/SimPeerEnvironment.h"

#include <cstring>

namespace sim {

struct SimPeerThunks {
  static SimPeerEnvironment &Self(NVME_PEER_ENVIRONMENT *This) { return *(SimPeerEnvironment *)This->Context; }

  static EFI_STATUS EFIAPI AllocatePages(NVME_PEER_ENVIRONMENT *This, UINTN Pages, UINT64 *Address) {
    SimPeerEnvironment &S = Self(This);
    if (S.pageLimit_ != 0 && S.PagesHeld() + Pages > S.pageLimit_)
      return EFI_OUT_OF_RESOURCES;
    if (S.Serving() != nullptr) {
      const EFI_STATUS status = NvmePeerArenaTake(S.Serving(), Pages, Address);
      if (!EFI_ERROR(status)) {
        S.allocations_.push_back(*Address);
        S.held_[*Address] = Pages;
      }
      return status;
    }
    DxeOptions options;
    options.align = EFI_PAGE_SIZE;
    options.flush = DxeFlush::Start;
    options.below4G = S.below4g_;
    void *p = S.platform_.AllocateDxe(Pages * EFI_PAGE_SIZE, options);
    if (!p)
      return EFI_OUT_OF_RESOURCES;
    std::memset(p, 0, Pages * EFI_PAGE_SIZE);
    *Address = (UINT64)(uintptr_t)p;
    S.allocations_.push_back(*Address);
    S.held_[*Address] = Pages;
    return EFI_SUCCESS;
  }
  static VOID EFIAPI FreePages(NVME_PEER_ENVIRONMENT *This, UINT64 Address, UINTN Pages) {
    SimPeerEnvironment &S = Self(This);
    const auto it = S.held_.find(Address);
    if (it == S.held_.end() || it->second != Pages) {
      S.badFrees_++;
      return;
    }
    S.held_.erase(it);
    S.freed_.push_back(Address);
    if (S.Serving() != nullptr)
      NvmePeerArenaGiveBack(S.Serving(), Address, Pages);
  }
  static UINT32 EFIAPI MmioRead32(NVME_PEER_ENVIRONMENT *This, UINT64 Address) {
    Self(This).mmioReads_++;
    return Self(This).platform_.Mmio().Read32(Address);
  }
  static VOID EFIAPI MmioWrite32(NVME_PEER_ENVIRONMENT *This, UINT64 Address, UINT32 Value) {
    Self(This).platform_.Mmio().Write32(Address, Value);
  }
  static VOID EFIAPI Stall(NVME_PEER_ENVIRONMENT *This, UINTN Microseconds) {
    SimPeerEnvironment &S = Self(This);
    S.stalls_++;
    S.platform_.Clock().Advance(VirtualClock::MicrosecondsToTicks(Microseconds * S.stallStretch_) + 1);
  }
  static VOID EFIAPI StartTimer(NVME_PEER_ENVIRONMENT *This, UINT64 Microseconds) {
    SimPeerEnvironment &S = Self(This);
    S.timerDeadline_ = S.platform_.Clock().Now() + VirtualClock::MicrosecondsToTicks(Microseconds);
  }
  static BOOLEAN EFIAPI TimerExpired(NVME_PEER_ENVIRONMENT *This) {
    SimPeerEnvironment &S = Self(This);
    return S.platform_.Clock().Now() >= S.timerDeadline_;
  }
  static EFI_STATUS EFIAPI Communicate(NVME_PEER_ENVIRONMENT *This, const EFI_GUID *Guid, VOID *Buffer, UINTN Size) {
    SimPeerEnvironment &S = Self(This);
    SimPeerEnvironment::Message m{*Guid, std::vector<uint8_t>((uint8_t *)Buffer, (uint8_t *)Buffer + Size),
                                  EFI_SUCCESS};
    m.status = S.platform_.Communicate(*Guid, Buffer, Size);
    S.sent_.push_back(std::move(m));
    return S.sent_.back().status;
  }
  static EFI_STATUS EFIAPI Map(NVME_PEER_ENVIRONMENT *This, BOOLEAN DeviceWrites, UINT64 HostAddress, UINTN *Bytes,
                               UINT64 *DeviceAddress, VOID **Mapping) {
    SimPeerEnvironment &S = Self(This);
    if (S.mapLimit_ != 0 && *Bytes > S.mapLimit_)
      *Bytes = S.mapLimit_;
    *DeviceAddress = S.iommu_ != nullptr ? S.iommu_->Map(HostAddress, *Bytes) : HostAddress;
    S.mappings_.push_back({DeviceWrites != 0, HostAddress, *Bytes});
    S.openMappings_++;
    *Mapping = (VOID *)(uintptr_t)S.mappings_.size();
    if (S.iommu_ != nullptr)
      S.devices_[S.mappings_.size()] = *DeviceAddress;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI MapCommon(NVME_PEER_ENVIRONMENT *This, UINT64 Host, UINTN Pages, UINT64 *DeviceAddress,
                                     VOID **Mapping) {
    SimPeerEnvironment &S = Self(This);
    *DeviceAddress = S.iommu_ != nullptr ? S.iommu_->Map(Host, Pages * EFI_PAGE_SIZE) : Host;
    const uint64_t token = S.nextCommon_++;
    S.common_[token] = *DeviceAddress;
    *Mapping = (VOID *)(uintptr_t)token;
    return EFI_SUCCESS;
  }
  static VOID EFIAPI Unmap(NVME_PEER_ENVIRONMENT *This, VOID *Mapping) {
    SimPeerEnvironment &S = Self(This);
    const uint64_t token = (uint64_t)(uintptr_t)Mapping;
    std::map<uint64_t, uint64_t> &held = S.common_.count(token) ? S.common_ : S.devices_;
    if (&held == &S.devices_)
      S.openMappings_--;
    const auto it = held.find(token);
    if (it != held.end()) {
      if (S.iommu_ != nullptr)
        S.iommu_->Unmap(it->second);
      held.erase(it);
    }
  }
  static UINTN EFIAPI Enter(NVME_PEER_ENVIRONMENT *This) {
    SimPeerEnvironment &S = Self(This);
    S.enterDepth_++;
    if (S.enterDepth_ > S.maxEnterDepth_)
      S.maxEnterDepth_ = S.enterDepth_;
    return (UINTN)S.enterDepth_;
  }
  static VOID EFIAPI Leave(NVME_PEER_ENVIRONMENT *This, UINTN) { Self(This).enterDepth_--; }
  static VOID EFIAPI SignalEvent(NVME_PEER_ENVIRONMENT *This, EFI_EVENT Event) {
    Self(This).signalled_.push_back(Event);
  }
  static VOID EFIAPI Report(NVME_PEER_ENVIRONMENT *This, UINT32 Event, UINT32 Nsid, UINT64 Detail) {
    Self(This).reports_.push_back({Event, Nsid, Detail});
  }
  // Pool the caller frees: guarded DXE memory, its end at the guard page.
  static EFI_STATUS EFIAPI AllocatePool(NVME_PEER_ENVIRONMENT *This, UINTN Bytes, VOID **Buffer) {
    SimPeerEnvironment &S = Self(This);
    if (S.poolRefused_)
      return EFI_OUT_OF_RESOURCES;
    DxeOptions options;
    options.align = 8;
    *Buffer = S.platform_.AllocateDxe(Bytes, options);
    if (*Buffer == nullptr)
      return EFI_OUT_OF_RESOURCES;
    S.pools_.push_back({(uint64_t)(uintptr_t)*Buffer, Bytes});
    return EFI_SUCCESS;
  }
};

SimPeerEnvironment::SimPeerEnvironment(SmmPlatform &platform) : platform_(platform) {
  env_.Context = this;
  env_.AllocatePages = SimPeerThunks::AllocatePages;
  env_.MmioRead32 = SimPeerThunks::MmioRead32;
  env_.MmioWrite32 = SimPeerThunks::MmioWrite32;
  env_.Stall = SimPeerThunks::Stall;
  env_.Communicate = SimPeerThunks::Communicate;
  env_.Map = SimPeerThunks::Map;
  env_.Unmap = SimPeerThunks::Unmap;
  env_.Enter = SimPeerThunks::Enter;
  env_.Leave = SimPeerThunks::Leave;
  env_.SignalEvent = SimPeerThunks::SignalEvent;
  env_.FreePages = SimPeerThunks::FreePages;
  env_.AllocatePool = SimPeerThunks::AllocatePool;
  env_.MapCommon = SimPeerThunks::MapCommon;
  env_.Report = SimPeerThunks::Report;
  env_.StartTimer = SimPeerThunks::StartTimer;
  env_.TimerExpired = SimPeerThunks::TimerExpired;
}

void SimPeerEnvironment::UseArena(uint64_t pages) {
  DxeOptions options;
  options.align = EFI_PAGE_SIZE;
  options.flush = DxeFlush::Start;
  options.below4G = below4g_;
  void *base = platform_.AllocateDxe(pages * EFI_PAGE_SIZE, options);
  if (base != nullptr)
    NvmePeerArenaInit(&arena_, (uint64_t)(uintptr_t)base, pages * EFI_PAGE_SIZE);
}

uint64_t SimPeerEnvironment::PagesHeld() const {
  uint64_t pages = 0;
  for (const auto &run : held_)
    pages += run.second;
  return pages;
}

}  // namespace sim
