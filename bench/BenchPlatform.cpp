#include "bench/BenchPlatform.h"

#include "core/DriverState.h"
#include "core/ModuleEntry.h"
#include "tests/support/StoredRecords.h"

#include <cstring>

namespace bench {

// The table is the first member of BenchPlatform::AlignedEnvironment.
struct AlignedThunks {
  using Env = BenchPlatform::AlignedEnvironment;
  static Env &Self(NVME_PEER_ENVIRONMENT *This) { return *reinterpret_cast<Env *>(This); }
  static EFI_STATUS EFIAPI AllocatePages(NVME_PEER_ENVIRONMENT *This, UINTN Pages, UINT64 *Address) {
    Env &self = Self(This);
    sim::DxeOptions options;
    options.align = self.align;
    options.flush = sim::DxeFlush::Start;
    void *p = self.platform->AllocateDxe(Pages * EFI_PAGE_SIZE, options);
    if (p == nullptr)
      return EFI_OUT_OF_RESOURCES;
    std::memset(p, 0, Pages * EFI_PAGE_SIZE);
    *Address = (UINT64)(uintptr_t)p;
    return EFI_SUCCESS;
  }
  // The other services run on the simulator's own table and context.
  static UINT32 EFIAPI MmioRead32(NVME_PEER_ENVIRONMENT *This, UINT64 Address) {
    return Self(This).inner->MmioRead32(Self(This).inner, Address);
  }
  static VOID EFIAPI MmioWrite32(NVME_PEER_ENVIRONMENT *This, UINT64 Address, UINT32 Value) {
    Self(This).inner->MmioWrite32(Self(This).inner, Address, Value);
  }
  static VOID EFIAPI Stall(NVME_PEER_ENVIRONMENT *This, UINTN Microseconds) {
    Self(This).inner->Stall(Self(This).inner, Microseconds);
  }
  static EFI_STATUS EFIAPI Communicate(NVME_PEER_ENVIRONMENT *This, const EFI_GUID *Guid, VOID *Buffer, UINTN Size) {
    return Self(This).inner->Communicate(Self(This).inner, Guid, Buffer, Size);
  }
};

BenchPlatform::BenchPlatform(const BenchSetup &setup) {
  ResetDriverState();
  sim::PlatformConfig config;
  // Room for several controllers' records and the hand-off working copies.
  config.smramRangeSizes = {4u << 20};
  platform_ = std::make_unique<sim::SmmPlatform>(config);
  if (ModuleEntry(platform_->ImageHandle(), platform_->SystemTable()) != EFI_SUCCESS) {
    error_ = "ModuleEntry failed";
    return;
  }
  model_ = std::make_unique<sim::NvmeController>(platform_->Clock(), setup.controller);
  for (const auto &ns : setup.namespaces) {
    if (!model_->AddNamespace(ns)) {
      error_ = "namespace refused by the model";
      return;
    }
  }
  sim::SmmPlatform *platform = platform_.get();
  model_->SetSmramPredicate([platform](uint64_t a, uint64_t l) { return platform->OverlapsSmram(a, l); });
  const uint64_t length = model_->RegisterSpaceSize();
  const uint64_t bar = platform_->ReserveMmioRange(length);
  platform_->Mmio().Attach(bar, length, model_.get());
  env_ = std::make_unique<sim::SimPeerEnvironment>(*platform_);
  aligned_.inner = env_->Env();
  aligned_.platform = platform_.get();
  aligned_.align = 4096ull << setup.controller.mpsMin;
  aligned_.table = *env_->Env();
  aligned_.table.Context = &aligned_;
  aligned_.table.AllocatePages = AlignedThunks::AllocatePages;
  aligned_.table.MmioRead32 = AlignedThunks::MmioRead32;
  aligned_.table.MmioWrite32 = AlignedThunks::MmioWrite32;
  aligned_.table.Stall = AlignedThunks::Stall;
  aligned_.table.Communicate = AlignedThunks::Communicate;
  // The bench's pages are reached at their host addresses: no common-buffer
  // mappings (the simulator's would take this table's context for its own).
  aligned_.table.MapCommon = nullptr;
  NVME_PEER_OPTIONS options;
  NvmePeerDefaultOptions(&options);
  if (NvmePeerStart(&peer_, &aligned_.table, bar, &options) != EFI_SUCCESS) {
    error_ = "the DXE peer could not bring the controller up";
    return;
  }
  if (setup.handOff && HandOff() != EFI_SUCCESS) {
    error_ = "hand-off failed";
  }
}

BenchPlatform::~BenchPlatform() {
  // Null when ModuleEntry failed, as the model is created after it. Otherwise the bus was given a
  // raw pointer, so the model is detached before it is destroyed.
  if (model_) {
    platform_->Mmio().Detach(model_.get());
  }
  env_.reset();
  model_.reset();
  platform_.reset();
  ResetDriverState();
}

EFI_STATUS BenchPlatform::HandOff() {
  const EFI_STATUS status = NvmePeerHandOff(&peer_);
  // A successful send is not enough: the controller record must also be found in the driver's
  // store, or the result becomes EFI_NOT_FOUND.
  if (status == EFI_SUCCESS && Controller() == nullptr) {
    return EFI_NOT_FOUND;
  }
  return status;
}

NVME_CONTROLLER_RECORD *BenchPlatform::Controller() const {
  return testsupport::StoredController(peer_.Options.ControllerNumber);
}

NVME_NAMESPACE_RECORD *BenchPlatform::Namespace(size_t index) const {
  return testsupport::StoredNamespace(peer_.Options.ControllerNumber, index);
}

// A caller that needs many buffers can return each one through Platform().FreeDxe.
uint8_t *BenchPlatform::DxeBuffer(uint64_t bytes, uint64_t offset) {
  sim::DxeOptions options;
  options.pageOffset = offset;
  return static_cast<uint8_t *>(platform_->AllocateDxe(bytes, options));
}

}  // namespace bench
