// What the simulated platform's files share: the platform's state (its
// tables, databases, SMRAM arena, mappings and records) and the few helpers
// every part uses. Internal to sim/: tests and tools use SmmPlatform.h.
//
// The platform is in four files, one concern each:
//   SmmPlatform.cpp       the instance: construction, teardown, switches
//   SmmCoreServices.cpp   SMM System Table, boot services, Base2, Access2,
//                         SW Dispatch2, protocol database, SMI dispatch
//   PlatformMemory.cpp    SMRAM arena and pool, DXE memory, buffer
//                         validation, IoMmu
//   HardwarePorts.cpp     the host bus the driver's seam calls, PM timer,
//                         RTC, CMOS, low memory, MMIO devices
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sim/SmmPlatform.h"

namespace sim {

constexpr uint64_t kPage = 4096;

inline uint64_t RoundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
inline bool Wraps(uint64_t address, uint64_t length) { return length != 0 && address + (length - 1) < address; }
std::string Hex(uint64_t v);

struct SmmPlatform::Impl {
  explicit Impl(SmmPlatform &platform) : p(platform) {}
  SmmPlatform &p;

  EFI_SYSTEM_TABLE systemTable{};
  EFI_BOOT_SERVICES bootServices{};
  EFI_SMM_SYSTEM_TABLE2 smst{};
  EFI_SMM_BASE2_PROTOCOL base2{};
  EFI_SMM_ACCESS2_PROTOCOL access2{};
  SMM_BUFFER_VALIDATION_PROTOCOL validation{};
  EDKII_IOMMU_PROTOCOL iommu{};
  EFI_SMM_SW_DISPATCH2_PROTOCOL swDispatch{};
  uint64_t legacyBiosDummy[8]{};
  VOR_HOST_BUS hostBus{};

  std::array<ServiceControl, (size_t)Service::Count> controls{};
  std::array<bool, (size_t)PlatformProtocol::Count> present{};
  EFI_STATUS smstLocationStatus = EFI_SUCCESS;
  EFI_STATUS refusalStatus = EFI_ACCESS_DENIED;
  ValidationHook validationHook;
  EFI_STATUS iommuStatus = EFI_SUCCESS;
  uint64_t iommuStatusCount = 0;
  std::mt19937 rng;

  // Handles and dispatch handles are opaque tokens, never dereferenced.
  uint64_t nextToken = 0x7A000000;
  EFI_HANDLE NewToken() {
    nextToken += 0x10;
    return reinterpret_cast<EFI_HANDLE>(nextToken);
  }
  EFI_HANDLE imageHandle = nullptr;

  // SMRAM
  struct Range {
    uint8_t *base;
    uint64_t size;
  };
  std::vector<Range> ranges;
  std::vector<EFI_SMRAM_DESCRIPTOR> descriptors;
  uint8_t *smramWhole = nullptr;  // the one mapping of contiguous ranges
  uint64_t smramWholeLength = 0;
  std::map<uint64_t, uint64_t> freeRuns;  // address -> length
  struct Block {
    uint64_t carveStart;
    uint64_t carveLength;
    uint64_t requested;
    bool platformOwned;
  };
  std::map<uint64_t, Block> live;  // user address -> block
  SmramStats stats;
  uint64_t redZone = 32;
  void *swContext = nullptr;  // the SW SMI comm buffer, in SMRAM as a real core keeps it

  // Databases
  std::vector<ProtocolEntry> smmDb;
  uint64_t sequence = 0;
  std::vector<std::pair<EFI_GUID, void *>> bootDb;
  std::vector<NotifyRegistration> notifies;
  std::vector<uint64_t> notifyCursor;  // parallel to notifies
  std::vector<NotificationFired> fired;
  std::vector<SmiHandlerEntry> smiHandlers;
  std::vector<SwSmiEntry> swHandlers;
  std::deque<EFI_SMM_SW_REGISTER_CONTEXT> swContexts;  // parallel to swHandlers, stable addresses

  // Records
  std::vector<PoolCall> allocateCalls;
  std::vector<void *> freeCalls;
  std::vector<void *> bsFreeCalls;
  std::vector<EFI_GUID> bsLocateCalls;
  std::vector<EFI_GUID> smmLocateCalls;
  std::vector<ValidationCall> validationCalls;
  std::vector<IoMmuCall> iommuCalls;
  std::vector<std::string> violations;

  // Host mappings outside SMRAM
  struct Mapping {
    uint8_t *map;
    size_t length;
    uint64_t bytes;
    enum Kind { Dxe, BsPool, IoMmu } kind;
    uint64_t pages;
    bool below4G;
  };
  std::map<uint64_t, Mapping> mappings;  // user address -> mapping
  // Freed mappings, PROT_NONE and not reused while the platform lives; past
  // a bound the oldest go back to the pool (as the kernel, too, would hand an
  // unmapped range out again).
  std::deque<Mapping> retired;
  uint64_t retiredBytes = 0;
  static constexpr uint64_t kMaxRetiredBytes = 64u << 20;
  struct Window {
    uint64_t base, length;
  };
  std::vector<Window> mmioWindows;
  std::vector<Window> refusedMemory;
  std::vector<std::pair<void *, size_t>> reservedMmio;

  ServiceControl &Ctl(Service s) { return controls[(size_t)s]; }

  // SMRAM pool, address checks and host mappings (PlatformMemory.cpp).
  void MapMemory();
  void ReleaseMemory();
  void FillMemoryProtocols();
  const Range *RangeOf(uint64_t address) const;
  void *PoolAllocate(uint64_t size, bool platformOwned);
  bool PoolFree(void *buffer);
  bool InSmram(uint64_t first, uint64_t last) const;
  bool InMmioWindow(uint64_t first, uint64_t last) const;
  bool InRefusedMemory(uint64_t first, uint64_t last) const;
  uint8_t *MapGuarded(uint64_t bytes, const DxeOptions &o, Mapping::Kind kind, uint64_t pages);
  bool Unmap(uint64_t user, Mapping::Kind kind);

  // Tables and databases of the SMM core (SmmCoreServices.cpp).
  void FillCoreTables();
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);
  void RemoveSmm(const EFI_GUID &guid, void *interface);
  void *FindBoot(const EFI_GUID &guid) const;
  bool HasBoot(const EFI_GUID &guid) const;
  EFI_STATUS Manage(const EFI_GUID *guid, const void *context, void *comm, UINTN *size);
};

// The live platform's state; aborts when there is none. Every EFIAPI entry
// starts here: a table entry is a plain function pointer.
SmmPlatform::Impl &LiveImpl();

}  // namespace sim
