#include "sim/peer/SimPeerEnvironment.h"

#include <cstring>

namespace sim {

struct SimPeerThunks {
  static SimPeerEnvironment &Self(NVME_PEER_ENVIRONMENT *This) { return *(SimPeerEnvironment *)This->Context; }

  static EFI_STATUS EFIAPI AllocatePages(NVME_PEER_ENVIRONMENT *This, UINTN Pages, UINT64 *Address) {
    SimPeerEnvironment &S = Self(This);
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
    return EFI_SUCCESS;
  }
  static UINT32 EFIAPI MmioRead32(NVME_PEER_ENVIRONMENT *This, UINT64 Address) {
    return Self(This).platform_.Mmio().Read32(Address);
  }
  static VOID EFIAPI MmioWrite32(NVME_PEER_ENVIRONMENT *This, UINT64 Address, UINT32 Value) {
    Self(This).platform_.Mmio().Write32(Address, Value);
  }
  static VOID EFIAPI Stall(NVME_PEER_ENVIRONMENT *This, UINTN Microseconds) {
    Self(This).platform_.Clock().Advance(VirtualClock::MicrosecondsToTicks(Microseconds) + 1);
  }
  static EFI_STATUS EFIAPI Communicate(NVME_PEER_ENVIRONMENT *This, const EFI_GUID *Guid, VOID *Buffer, UINTN Size) {
    SimPeerEnvironment &S = Self(This);
    SimPeerEnvironment::Message m{*Guid, std::vector<uint8_t>((uint8_t *)Buffer, (uint8_t *)Buffer + Size),
                                  EFI_SUCCESS};
    m.status = S.platform_.Communicate(*Guid, Buffer, Size);
    S.sent_.push_back(std::move(m));
    return S.sent_.back().status;
  }
};

SimPeerEnvironment::SimPeerEnvironment(SmmPlatform &platform) : platform_(platform) {
  env_.Context = this;
  env_.AllocatePages = SimPeerThunks::AllocatePages;
  env_.MmioRead32 = SimPeerThunks::MmioRead32;
  env_.MmioWrite32 = SimPeerThunks::MmioWrite32;
  env_.Stall = SimPeerThunks::Stall;
  env_.Communicate = SimPeerThunks::Communicate;
}

}  // namespace sim
