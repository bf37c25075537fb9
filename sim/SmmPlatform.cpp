// The simulated platform's instance: its construction (SMRAM, tables,
// protocols, ports, in that order), teardown, the presence and failure
// switches tests set, and the one live instance the EFIAPI entries reach.
#include "sim/SmmPlatform.h"

#include <cstdio>
#include <cstdlib>

#include "sim/SmmPlatformImpl.h"

namespace sim {

namespace {

// Non-owning: the constructor sets it and the destructor clears it, so instances may follow one
// another but not overlap.
SmmPlatform *gLive = nullptr;

}  // namespace

std::string Hex(uint64_t v) {
  // The longest result is 0x plus 16 digits and the terminator, 19 bytes. For example, 255 gives
  // 0xff.
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)v);
  return text;
}

SmmPlatform *SmmPlatform::Current() { return gLive; }

// Aborts because a table entry called without a platform has no state from which to answer.
SmmPlatform::Impl &LiveImpl() {
  if (gLive == nullptr) {
    std::fprintf(stderr, "sim: a platform service was called with no live SmmPlatform\n");
    std::abort();
  }
  return gLive->impl();
}

SmmPlatform::SmmPlatform(const PlatformConfig &config) : config_(config) {
  if (gLive != nullptr) {
    std::fprintf(stderr, "sim: two SmmPlatform instances alive at once\n");
    std::abort();
  }
  gLive = this;
  impl_ = std::make_unique<Impl>(*this);
  Impl &im = *impl_;
  im.rng.seed(config_.pmTimerSeed);
  // At least 16 and rounded up to a multiple of 16: 0 becomes 16, 32 stays, 40 becomes 48.
  im.redZone = RoundUp(std::max<uint64_t>(config_.smramRedZone, 16), 16);
  im.imageHandle = im.NewToken();
  clock_.Reset(config_.clockStart);

  // Memory comes first, since the software-SMI context is carved from the SMRAM pool right after.
  im.MapMemory();
  im.swContext = im.PoolAllocate(sizeof(EFI_SMM_SW_CONTEXT), true);

  // Interfaces are filled in before the SetPresent() calls below make them discoverable.
  im.FillCoreTables();
  im.FillMemoryProtocols();
  SetPresent(PlatformProtocol::SmmBase2, config_.smmBase2Present);
  SetPresent(PlatformProtocol::SmmAccess2, config_.smmAccess2Present);
  SetPresent(PlatformProtocol::LegacyBios, config_.legacyBiosPresent);
  SetPresent(PlatformProtocol::BufferValidation, config_.bufferValidationPresent);
  SetPresent(PlatformProtocol::IoMmu, config_.ioMmuPresent);
  SetPresent(PlatformProtocol::SwDispatch2, config_.swDispatch2Present);

  AttachHardware();
}

SmmPlatform::~SmmPlatform() {
  // Detaches the host bus only if it is still this platform's, leaving one installed by someone
  // else in place.
  if (gVorHostBus == &impl_->hostBus) {
    gVorHostBus = nullptr;
  }
  // Must precede the reset, which destroys the bookkeeping of the mappings to release.
  impl_->ReleaseMemory();
  impl_.reset();
  gLive = nullptr;
}

EFI_SYSTEM_TABLE *SmmPlatform::SystemTable() { return &impl_->systemTable; }
EFI_HANDLE SmmPlatform::ImageHandle() const { return impl_->imageHandle; }
EFI_BOOT_SERVICES *SmmPlatform::BootServices() { return &impl_->bootServices; }
EFI_SMM_SYSTEM_TABLE2 *SmmPlatform::Smst() { return &impl_->smst; }

ServiceControl &SmmPlatform::Control(Service s) { return impl_->Ctl(s); }
uint64_t SmmPlatform::Calls(Service s) const { return impl_->controls[(size_t)s].Calls(); }

void SmmPlatform::SetPresent(PlatformProtocol p, bool on) {
  Impl &im = *impl_;
  im.present[(size_t)p] = on;
  // Switching on is idempotent and keeps an interface a test installed under the same GUID;
  // switching off removes that one too.
  auto boot = [&](const EFI_GUID &guid, void *iface) {
    if (on) {
      if (!im.HasBoot(guid)) {
        InstallBootProtocol(guid, iface);
      }
    } else {
      RemoveBootProtocol(guid);
    }
  };
  // Installs when the first entry for the GUID isn't the platform's own, firing notifications.
  // Switching off removes only the platform's interface, so a test's replacement survives.
  auto smm = [&](const EFI_GUID &guid, void *iface) {
    if (on) {
      if (FindSmmProtocol(guid) != iface) {
        InstallSmmProtocol(guid, iface);
      }
    } else {
      im.RemoveSmm(guid, iface);
    }
  };
  switch (p) {
    case PlatformProtocol::SmmBase2:
      boot(gEfiSmmBase2ProtocolGuid, &im.base2);
      break;
    case PlatformProtocol::SmmAccess2:
      boot(gEfiSmmAccess2ProtocolGuid, &im.access2);
      break;
    case PlatformProtocol::LegacyBios:
      boot(gEfiLegacyBiosProtocolGuid, im.legacyBiosDummy);
      break;
    case PlatformProtocol::BufferValidation:
      smm(gSmmBufferValidationProtocolGuid, &im.validation);
      break;
    case PlatformProtocol::IoMmu:
      smm(gEdkiiIoMmuProtocolGuid, &im.iommu);
      break;
    case PlatformProtocol::SwDispatch2:
      smm(gEfiSmmSwDispatch2ProtocolGuid, &im.swDispatch);
      break;
    case PlatformProtocol::Count:
      break;
  }
}

bool SmmPlatform::IsPresent(PlatformProtocol p) const { return impl_->present[(size_t)p]; }
void SmmPlatform::SetGetSmstLocationStatus(EFI_STATUS s) { impl_->smstLocationStatus = s; }
void SmmPlatform::SetValidationRefusalStatus(EFI_STATUS s) { impl_->refusalStatus = s; }
void SmmPlatform::SetValidationHook(ValidationHook hook) { impl_->validationHook = std::move(hook); }
void SmmPlatform::SetIoMmuAllocateStatus(EFI_STATUS s, uint64_t count) {
  impl_->iommuStatus = s;
  // Success zeroes the count, so no overridden answers stay pending.
  impl_->iommuStatusCount = s == EFI_SUCCESS ? 0 : count;
}

}  // namespace sim
