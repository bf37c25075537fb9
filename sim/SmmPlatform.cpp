#include "SmmPlatform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>

namespace sim {

// ---- ServiceControl ---------------------------------------------------------------

void ServiceControl::FailNth(uint64_t n, EFI_STATUS status) {
  mode_ = n == 0 ? Mode::None : Mode::Nth;
  remaining_ = n;
  status_ = status;
}

void ServiceControl::FailNext(uint64_t count, EFI_STATUS status) {
  mode_ = count == 0 ? Mode::None : Mode::Next;
  remaining_ = count;
  status_ = status;
}

void ServiceControl::FailAlways(EFI_STATUS status) {
  mode_ = Mode::Always;
  status_ = status;
}

void ServiceControl::OnlyFor(const EFI_GUID &guid) { only_ = guid; }

void ServiceControl::Clear() {
  mode_ = Mode::None;
  remaining_ = 0;
  only_.reset();
}

std::optional<EFI_STATUS> ServiceControl::Consult(const EFI_GUID *guid) {
  ++calls_;
  if (only_ && (guid == nullptr || !VorGuidEqual(*only_, *guid))) {
    return std::nullopt;
  }
  bool fail = false;
  switch (mode_) {
    case Mode::None:
      break;
    case Mode::Always:
      fail = true;
      break;
    case Mode::Next:
      fail = true;
      if (--remaining_ == 0) {
        mode_ = Mode::None;
      }
      break;
    case Mode::Nth:
      if (--remaining_ == 0) {
        fail = true;
        mode_ = Mode::None;
      }
      break;
  }
  if (!fail) {
    return std::nullopt;
  }
  ++failures_;
  return status_;
}

// ---- Implementation state ---------------------------------------------------------

namespace {

SmmPlatform *gLive = nullptr;
constexpr uint64_t kPage = 4096;
constexpr uint8_t kFreshPoolByte = 0xAF;   // pool memory is handed out uncleared
constexpr uint8_t kFreshIoMmuByte = 0xE7;  // so are IoMmu pages

uint64_t RoundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

std::string Hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)v);
  return text;
}

// Host mappings outlive the platform that made them: a platform's
// mappings go back to this process-wide pool when it ends and a later
// platform takes them from there instead of asking the kernel, refilled with
// exactly what a fresh mapping holds (zero, or the requested fill, or the
// canary). A long loop of short-lived platforms (fuzzing) so saves the page
// faults, page clearing and TLB shootdowns of mapping and unmapping. While a
// platform lives, a freed mapping is made inaccessible and (up to a bound on
// the bytes so held) not handed out again, so a use after free faults.
class MappingPool {
 public:
  enum class Layout {
    Plain,    // read-write throughout
    Guarded,  // an inaccessible first and last page around a read-write middle
  };
  // A mapping of `total` bytes in `layout`; below4G: wholly under 4 GiB.
  // Its contents are whatever its last user left: the caller fills it. Null
  // when the kernel refuses.
  static uint8_t *Take(size_t total, bool below4G, Layout layout) {
    for (Node **link = &Bucket(total, below4G, layout); *link != nullptr; link = &(*link)->next) {
      Node *node = *link;
      if (node->total == total && node->below4G == below4G && node->layout == layout) {
        *link = node->next;
        bytes_ -= total;
        return node->map;
      }
    }
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (below4G ? MAP_32BIT : 0);
    void *m = mmap(nullptr, total, PROT_NONE, flags, -1, 0);
    if (m == MAP_FAILED) {
      return nullptr;
    }
    auto *map = static_cast<uint8_t *>(m);
    if ((below4G && reinterpret_cast<uint64_t>(map) + total > (1ull << 32)) || !Open(map, total, layout)) {
      munmap(m, total);
      return nullptr;
    }
    return map;
  }
  // Keeps the mapping for a later Take (up to a bound on the bytes kept);
  // `inLayout` false: it was made inaccessible since it was taken.
  static void Give(uint8_t *map, size_t total, bool below4G, Layout layout, bool inLayout = true) {
    if (bytes_ + total > kMaxBytes || (!inLayout && !Open(map, total, layout))) {
      munmap(map, total);
      return;
    }
    // The bookkeeping lives in the mapping's own first writable bytes, so
    // the pool itself never allocates (the fuzzer's leak check counts
    // allocations per input).
    auto *node = reinterpret_cast<Node *>(layout == Layout::Plain ? map : map + kPage);
    Node *&head = Bucket(total, below4G, layout);
    *node = {head, map, total, below4G, layout};
    head = node;
    bytes_ += total;
  }

 private:
  struct Node {
    Node *next;
    uint8_t *map;
    size_t total;
    bool below4G;
    Layout layout;
  };
  static bool Open(uint8_t *map, size_t total, Layout layout) {
    if (layout == Layout::Plain) {
      return mprotect(map, total, PROT_READ | PROT_WRITE) == 0;
    }
    return total > 2 * kPage && mprotect(map + kPage, total - 2 * kPage, PROT_READ | PROT_WRITE) == 0;
  }
  static Node *&Bucket(size_t total, bool below4G, Layout layout) {
    const size_t h = (total / kPage) * 4 + (below4G ? 2 : 0) + (layout == Layout::Guarded ? 1 : 0);
    return buckets_[h % kBuckets];
  }
  static constexpr size_t kMaxBytes = 256u << 20;
  static constexpr size_t kBuckets = 4099;
  static inline Node *buckets_[kBuckets] = {};
  static inline size_t bytes_ = 0;
};

}  // namespace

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

  // ---- SMRAM pool
  const Range *RangeOf(uint64_t address) const {
    for (const Range &r : ranges) {
      const uint64_t base = reinterpret_cast<uint64_t>(r.base);
      if (address >= base && address - base < r.size) {
        return &r;
      }
    }
    return nullptr;
  }

  void *PoolAllocate(uint64_t size, bool platformOwned) {
    if (size > (1ull << 40)) {
      return nullptr;
    }
    uint64_t body = RoundUp(size, 16);
    uint64_t carve = redZone + body + redZone;
    for (auto it = freeRuns.begin(); it != freeRuns.end(); ++it) {
      if (it->second < carve) {
        continue;
      }
      uint64_t start = it->first;
      uint64_t rest = it->second - carve;
      freeRuns.erase(it);
      if (rest != 0) {
        freeRuns[start + carve] = rest;
      }
      uint64_t user = start + redZone;
      std::memset(reinterpret_cast<void *>(user), kFreshPoolByte, size);
      live[user] = {start, carve, size, platformOwned};
      if (!platformOwned) {
        stats.liveAllocations++;
        stats.totalAllocations++;
        stats.bytesInUse += size;
        stats.peakBytesInUse = std::max(stats.peakBytesInUse, stats.bytesInUse);
      }
      return reinterpret_cast<void *>(user);
    }
    return nullptr;
  }

  bool PoolFree(void *buffer) {
    auto it = live.find(reinterpret_cast<uint64_t>(buffer));
    if (it == live.end()) {
      return false;
    }
    Block b = it->second;
    live.erase(it);
    if (!b.platformOwned) {
      stats.liveAllocations--;
      stats.totalFrees++;
      stats.bytesInUse -= b.requested;
    }
    std::memset(reinterpret_cast<void *>(b.carveStart), p.Config().smramCanary, b.carveLength);
    uint64_t start = b.carveStart;
    uint64_t length = b.carveLength;
    // Free runs merge only within one SMRAM range: two ranges that happen to
    // be neighbours in the host address space are still two descriptors,
    // and no allocation may straddle them.
    const Range *range = RangeOf(start);
    auto next = freeRuns.lower_bound(start);
    if (next != freeRuns.end() && next->first == start + length && RangeOf(next->first) == range) {
      length += next->second;
      freeRuns.erase(next);
    }
    auto prev = freeRuns.lower_bound(start);
    if (prev != freeRuns.begin()) {
      --prev;
      if (prev->first + prev->second == start && RangeOf(prev->first) == range) {
        prev->second += length;
        return true;
      }
    }
    freeRuns[start] = length;
    return true;
  }

  bool InSmram(uint64_t first, uint64_t last) const {
    for (const auto &r : ranges) {
      uint64_t b = reinterpret_cast<uint64_t>(r.base);
      if (first <= b + r.size - 1 && last >= b) {
        return true;
      }
    }
    return false;
  }

  bool InMmioWindow(uint64_t first, uint64_t last) const {
    for (const auto &w : mmioWindows) {
      if (first <= w.base + w.length - 1 && last >= w.base) {
        return true;
      }
    }
    return false;
  }

  bool InRefusedMemory(uint64_t first, uint64_t last) const {
    for (const auto &w : refusedMemory) {
      if (first <= w.base + w.length - 1 && last >= w.base) {
        return true;
      }
    }
    return false;
  }

  // ---- Protocol database
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
    EFI_HANDLE h = *handle;
    if (h == nullptr) {
      h = NewToken();
    } else {
      bool known = h == imageHandle;
      for (const auto &e : smmDb) {
        if (e.handle == h) {
          known = true;
          if (VorGuidEqual(e.guid, guid)) {
            return EFI_INVALID_PARAMETER;  // already on this handle
          }
        }
      }
      if (!known) {
        return EFI_INVALID_PARAMETER;
      }
    }
    smmDb.push_back({h, guid, interface, ++sequence});
    *handle = h;
    // Callbacks may install or register in turn: walk by index, over the
    // registrations that existed when the protocol arrived.
    size_t count = notifies.size();
    for (size_t i = 0; i < count; i++) {
      if (!notifies[i].active || !VorGuidEqual(notifies[i].guid, guid)) {
        continue;
      }
      EFI_SMM_NOTIFY_FN fn = notifies[i].function;
      size_t record = fired.size();
      fired.push_back({guid, interface, h, fn, EFI_SUCCESS});
      EFI_STATUS s = fn(&guid, interface, h);
      fired[record].result = s;
    }
    return EFI_SUCCESS;
  }

  void RemoveSmm(const EFI_GUID &guid, void *interface) {
    std::erase_if(smmDb,
                  [&](const ProtocolEntry &e) { return VorGuidEqual(e.guid, guid) && e.interface == interface; });
  }

  void *FindBoot(const EFI_GUID &guid) const {
    for (const auto &e : bootDb) {
      if (VorGuidEqual(e.first, guid)) {
        return e.second;
      }
    }
    return nullptr;
  }
  bool HasBoot(const EFI_GUID &guid) const {
    for (const auto &e : bootDb) {
      if (VorGuidEqual(e.first, guid)) {
        return true;
      }
    }
    return false;
  }

  EFI_STATUS Manage(const EFI_GUID *guid, const void *context, void *comm, UINTN *size) {
    bool any = false;
    EFI_STATUS last = EFI_NOT_FOUND;
    size_t count = smiHandlers.size();
    for (size_t i = 0; i < count; i++) {
      // Checked at the time of the call: a handler may unregister another.
      SmiHandlerEntry e = smiHandlers[i];
      if (!e.active) {
        continue;
      }
      if (guid == nullptr ? !e.root : (e.root || !VorGuidEqual(e.guid, *guid))) {
        continue;
      }
      any = true;
      last = e.handler(e.dispatchHandle, context, comm, size);
    }
    return any ? last : EFI_NOT_FOUND;
  }

  // ---- Host mappings between guard pages
  uint8_t *MapGuarded(uint64_t bytes, const DxeOptions &o, Mapping::Kind kind, uint64_t pages) {
    uint64_t align = o.align == 0 ? 1 : o.align;
    if ((align & (align - 1)) != 0) {
      return nullptr;
    }
    uint64_t need;
    if (o.pageOffset) {
      need = *o.pageOffset + bytes;
    } else if (o.flush == DxeFlush::Start) {
      need = bytes + (align > kPage ? align : 0);
    } else {
      need = bytes + align - 1;
    }
    uint64_t dataLength = RoundUp(std::max<uint64_t>(need, 1), kPage);
    size_t total = dataLength + 2 * kPage;
    uint8_t *map = MappingPool::Take(total, o.below4G, MappingPool::Layout::Guarded);
    if (map == nullptr) {
      return nullptr;
    }
    uint8_t *data = map + kPage;
    // What a fresh mapping holds, whether or not this one is recycled.
    std::memset(data, o.fill ? *o.fill : 0, dataLength);
    uint64_t d = reinterpret_cast<uint64_t>(data);
    uint64_t user;
    if (o.pageOffset) {
      user = d + *o.pageOffset;
    } else if (o.flush == DxeFlush::Start) {
      user = RoundUp(d, align);
    } else {
      user = (d + dataLength - bytes) & ~(align - 1);
    }
    mappings[user] = {map, total, bytes, kind, pages, o.below4G};
    return reinterpret_cast<uint8_t *>(user);
  }

  bool Unmap(uint64_t user, Mapping::Kind kind) {
    auto it = mappings.find(user);
    if (it == mappings.end() || it->second.kind != kind) {
      return false;
    }
    // Inaccessible from now on.
    mprotect(it->second.map, it->second.length, PROT_NONE);
    retired.push_back(it->second);
    retiredBytes += it->second.length;
    mappings.erase(it);
    while (retiredBytes > kMaxRetiredBytes) {
      const Mapping &oldest = retired.front();
      retiredBytes -= oldest.length;
      MappingPool::Give(oldest.map, oldest.length, oldest.below4G, MappingPool::Layout::Guarded, false);
      retired.pop_front();
    }
    return true;
  }
};

namespace {

SmmPlatform::Impl &I() {
  if (gLive == nullptr) {
    std::fprintf(stderr, "sim: a platform service was called with no live SmmPlatform\n");
    std::abort();
  }
  return gLive->impl();
}

// ---- SMM System Table entries --------------------------------------------------

EFI_STATUS EFIAPI SmstAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  auto &im = I();
  if (auto f = im.Ctl(Service::SmmAllocatePool).Consult()) {
    im.allocateCalls.push_back({type, size, nullptr, *f});
    return *f;
  }
  EFI_STATUS s = EFI_SUCCESS;
  void *result = nullptr;
  if (buffer == nullptr || (type != EfiRuntimeServicesCode && type != EfiRuntimeServicesData)) {
    s = EFI_INVALID_PARAMETER;
  } else {
    result = im.PoolAllocate(size, false);
    if (result == nullptr) {
      s = EFI_OUT_OF_RESOURCES;
    }
    *buffer = result;
  }
  im.allocateCalls.push_back({type, size, result, s});
  return s;
}

EFI_STATUS EFIAPI SmstFreePool(VOID *buffer) {
  auto &im = I();
  im.freeCalls.push_back(buffer);
  if (auto f = im.Ctl(Service::SmmFreePool).Consult()) {
    return *f;
  }
  if (buffer == nullptr || !im.live.contains(reinterpret_cast<uint64_t>(buffer)) ||
      im.live[reinterpret_cast<uint64_t>(buffer)].platformOwned) {
    im.violations.push_back("SmmFreePool of " + Hex(reinterpret_cast<uint64_t>(buffer)) +
                            ", which is no live pool allocation");
    return EFI_INVALID_PARAMETER;
  }
  im.PoolFree(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmstInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                               VOID *interface) {
  auto &im = I();
  if (auto f = im.Ctl(Service::SmmInstallProtocolInterface).Consult(protocol)) {
    return *f;
  }
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return im.Install(handle, *protocol, interface);
}

EFI_STATUS EFIAPI SmstHandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  auto &im = I();
  if (auto f = im.Ctl(Service::SmmHandleProtocol).Consult(protocol)) {
    return *f;
  }
  if (handle == nullptr || protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto &e : im.smmDb) {
    if (e.handle == handle && VorGuidEqual(e.guid, *protocol)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmstRegisterProtocolNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function,
                                             VOID **registration) {
  auto &im = I();
  if (auto f = im.Ctl(Service::SmmRegisterProtocolNotify).Consult(protocol)) {
    return *f;
  }
  if (protocol == nullptr || registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (function == nullptr) {
    // A null function withdraws the registration named by the cell.
    for (auto &n : im.notifies) {
      if (n.active && n.registration == *registration && VorGuidEqual(n.guid, *protocol)) {
        n.active = false;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  void *token = im.NewToken();
  im.notifies.push_back({*protocol, function, token, true});
  im.notifyCursor.push_back(im.sequence);  // only later installs count for locate-by-registration
  *registration = token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmstLocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  auto &im = I();
  if (protocol != nullptr) {
    im.smmLocateCalls.push_back(*protocol);
  }
  if (auto f = im.Ctl(Service::SmmLocateProtocol).Consult(protocol)) {
    return *f;
  }
  if (interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (registration != nullptr) {
    for (size_t i = 0; i < im.notifies.size(); i++) {
      if (im.notifies[i].registration != registration) {
        continue;
      }
      for (const auto &e : im.smmDb) {
        if (e.sequence > im.notifyCursor[i] && VorGuidEqual(e.guid, im.notifies[i].guid)) {
          im.notifyCursor[i] = e.sequence;
          *interface = e.interface;
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }
    return EFI_NOT_FOUND;
  }
  for (const auto &e : im.smmDb) {
    if (VorGuidEqual(e.guid, *protocol)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SmstSmiManage(const EFI_GUID *handlerType, const VOID *context, VOID *commBuffer,
                                UINTN *commBufferSize) {
  auto &im = I();
  if (auto f = im.Ctl(Service::SmiManage).Consult(handlerType)) {
    return *f;
  }
  return im.Manage(handlerType, context, commBuffer, commBufferSize);
}

EFI_STATUS EFIAPI SmstSmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID *handlerType,
                                         EFI_HANDLE *dispatchHandle) {
  auto &im = I();
  if (auto f = im.Ctl(Service::SmiHandlerRegister).Consult(handlerType)) {
    return *f;
  }
  if (handler == nullptr || dispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SmiHandlerEntry e{handler, handlerType == nullptr, EFI_GUID{}, im.NewToken(), true};
  if (handlerType != nullptr) {
    e.guid = *handlerType;
  }
  im.smiHandlers.push_back(e);
  *dispatchHandle = e.dispatchHandle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmstSmiHandlerUnRegister(EFI_HANDLE dispatchHandle) {
  auto &im = I();
  if (auto f = im.Ctl(Service::SmiHandlerUnRegister).Consult()) {
    return *f;
  }
  for (auto &e : im.smiHandlers) {
    if (e.active && e.dispatchHandle == dispatchHandle && dispatchHandle != nullptr) {
      e.active = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// ---- Boot services -------------------------------------------------------------------

EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID *protocol, VOID *, VOID **interface) {
  auto &im = I();
  if (protocol != nullptr) {
    im.bsLocateCalls.push_back(*protocol);
  }
  if (auto f = im.Ctl(Service::BsLocateProtocol).Consult(protocol)) {
    return *f;
  }
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!im.HasBoot(*protocol)) {
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *interface = im.FindBoot(*protocol);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  auto &im = I();
  if (auto f = im.Ctl(Service::BsAllocatePool).Consult()) {
    return *f;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DxeOptions o;
  o.align = 8;
  void *p = im.MapGuarded(size, o, SmmPlatform::Impl::Mapping::BsPool, 0);
  if (p == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsFreePool(VOID *buffer) {
  auto &im = I();
  im.bsFreeCalls.push_back(buffer);
  if (auto f = im.Ctl(Service::BsFreePool).Consult()) {
    return *f;
  }
  uint64_t a = reinterpret_cast<uint64_t>(buffer);
  if (buffer != nullptr && im.InSmram(a, a)) {
    im.violations.push_back("boot-services FreePool of SMRAM address " + Hex(a));
    return EFI_INVALID_PARAMETER;
  }
  return im.Unmap(a, SmmPlatform::Impl::Mapping::BsPool) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// ---- SMM Base2 and Access2 -----------------------------------------------------------

EFI_STATUS EFIAPI Base2InSmm(EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *inSmram) {
  if (inSmram == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *inSmram = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Base2GetSmstLocation(EFI_SMM_BASE2_PROTOCOL *self, EFI_SMM_SYSTEM_TABLE2 **smst) {
  auto &im = I();
  if (auto f = im.Ctl(Service::GetSmstLocation).Consult()) {
    return *f;
  }
  if (self == nullptr || smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (im.smstLocationStatus != EFI_SUCCESS) {
    return im.smstLocationStatus;
  }
  *smst = &im.smst;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Access2Open(EFI_SMM_ACCESS2_PROTOCOL *self) {
  if (self->LockState) {
    return EFI_DEVICE_ERROR;
  }
  self->OpenState = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Access2Close(EFI_SMM_ACCESS2_PROTOCOL *self) {
  self->OpenState = FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Access2Lock(EFI_SMM_ACCESS2_PROTOCOL *self) {
  self->LockState = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Access2GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *mapSize, EFI_SMRAM_DESCRIPTOR *map) {
  auto &im = I();
  if (auto f = im.Ctl(Service::GetCapabilities).Consult()) {
    return *f;
  }
  if (mapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN need = im.descriptors.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*mapSize < need) {
    *mapSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr && need != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (need != 0) {
    std::memcpy(map, im.descriptors.data(), need);
  }
  *mapSize = need;
  return EFI_SUCCESS;
}

// ---- Buffer validation -----------------------------------------------------------------
// An empty range is judged as the single byte at its address: an address in
// SMRAM is refused whatever the length, so a zero length can never carry an
// SMRAM pointer past the check.

EFI_STATUS FinishValidation(SmmPlatform::Impl &im, ValidationKind kind, uint64_t address, uint64_t length,
                            EFI_STATUS computed) {
  EFI_STATUS s = im.validationHook ? im.validationHook(kind, address, length, computed) : computed;
  im.validationCalls.push_back({kind, address, length, s});
  return s;
}

bool Wraps(uint64_t address, uint64_t length) { return length != 0 && address + (length - 1) < address; }

EFI_STATUS EFIAPI ValidateMemoryBuffer(UINT64 address, UINT64 length) {
  auto &im = I();
  if (auto f = im.Ctl(Service::ValidateMemoryBuffer).Consult()) {
    return FinishValidation(im, ValidationKind::Memory, address, length, *f);
  }
  EFI_STATUS s = EFI_SUCCESS;
  if (Wraps(address, length)) {
    s = im.refusalStatus;
  } else {
    uint64_t last = length == 0 ? address : address + (length - 1);
    if (im.InSmram(address, last) || im.InMmioWindow(address, last) || im.InRefusedMemory(address, last)) {
      s = im.refusalStatus;
    }
  }
  return FinishValidation(im, ValidationKind::Memory, address, length, s);
}

EFI_STATUS EFIAPI ValidateMmioBuffer(UINT64 address, UINT64 length) {
  auto &im = I();
  if (auto f = im.Ctl(Service::ValidateMmioBuffer).Consult()) {
    return FinishValidation(im, ValidationKind::Mmio, address, length, *f);
  }
  EFI_STATUS s = im.refusalStatus;
  if (!Wraps(address, length)) {
    uint64_t last = length == 0 ? address : address + (length - 1);
    for (const auto &w : im.mmioWindows) {
      if (address >= w.base && last <= w.base + (w.length - 1)) {
        s = EFI_SUCCESS;
        break;
      }
    }
  }
  return FinishValidation(im, ValidationKind::Mmio, address, length, s);
}

// ---- IoMmu ---------------------------------------------------------------------------------

EFI_STATUS EFIAPI IoMmuAllocateBuffer(EDKII_IOMMU_PROTOCOL *, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType,
                                      UINTN pages, VOID **hostAddress, UINT64 attributes) {
  auto &im = I();
  IoMmuCall call{true, type, memoryType, pages, nullptr, attributes, EFI_SUCCESS};
  if (auto f = im.Ctl(Service::IoMmuAllocateBuffer).Consult()) {
    call.status = *f;
  } else if (im.iommuStatus != EFI_SUCCESS && im.iommuStatusCount != 0) {
    if (im.iommuStatusCount != UINT64_MAX) {
      im.iommuStatusCount--;
    }
    call.status = im.iommuStatus;
  } else if (hostAddress == nullptr || pages == 0 || pages > (1ull << 20) || type >= MaxAllocateType) {
    call.status = EFI_INVALID_PARAMETER;
  } else {
    DxeOptions o;
    o.flush = DxeFlush::Start;
    o.fill = kFreshIoMmuByte;
    void *p = im.MapGuarded(pages * kPage, o, SmmPlatform::Impl::Mapping::IoMmu, pages);
    if (p == nullptr) {
      call.status = EFI_OUT_OF_RESOURCES;
    } else {
      *hostAddress = p;
      call.hostAddress = p;
    }
  }
  im.iommuCalls.push_back(call);
  return call.status;
}

EFI_STATUS EFIAPI IoMmuFreeBuffer(EDKII_IOMMU_PROTOCOL *, UINTN pages, VOID *hostAddress) {
  auto &im = I();
  IoMmuCall call{false, AllocateAnyPages, EfiReservedMemoryType, pages, hostAddress, 0, EFI_SUCCESS};
  if (auto f = im.Ctl(Service::IoMmuFreeBuffer).Consult()) {
    call.status = *f;
  } else {
    uint64_t a = reinterpret_cast<uint64_t>(hostAddress);
    auto it = im.mappings.find(a);
    if (it == im.mappings.end() || it->second.kind != SmmPlatform::Impl::Mapping::IoMmu || it->second.pages != pages) {
      call.status = EFI_INVALID_PARAMETER;
    } else {
      im.Unmap(a, SmmPlatform::Impl::Mapping::IoMmu);
    }
  }
  im.iommuCalls.push_back(call);
  return call.status;
}

// ---- SW Dispatch2 --------------------------------------------------------------------------

EFI_STATUS EFIAPI SwRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *self, EFI_SMM_HANDLER_ENTRY_POINT2 function,
                             EFI_SMM_SW_REGISTER_CONTEXT *context, EFI_HANDLE *dispatchHandle) {
  auto &im = I();
  if (auto f = im.Ctl(Service::SwDispatchRegister).Consult()) {
    return *f;
  }
  if (self == nullptr || function == nullptr || context == nullptr || dispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto taken = [&](UINTN v) {
    for (const auto &e : im.swHandlers) {
      if (e.active && e.swSmiInputValue == v) {
        return true;
      }
    }
    return false;
  };
  UINTN value = context->SwSmiInputValue;
  if (value == (UINTN)-1) {
    // Any free value will do; the chosen one is written back.
    value = 0;
    for (UINTN v = 1; v <= self->MaximumSwiValue; v++) {
      if (!taken(v)) {
        value = v;
        break;
      }
    }
    if (value == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    context->SwSmiInputValue = value;
  }
  if (value > self->MaximumSwiValue || taken(value)) {
    return EFI_INVALID_PARAMETER;
  }
  im.swContexts.push_back(*context);
  SwSmiEntry e{function, value, im.NewToken(), true};
  im.swHandlers.push_back(e);
  *dispatchHandle = e.dispatchHandle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SwUnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_HANDLE dispatchHandle) {
  auto &im = I();
  if (auto f = im.Ctl(Service::SwDispatchUnRegister).Consult()) {
    return *f;
  }
  for (auto &e : im.swHandlers) {
    if (e.active && e.dispatchHandle == dispatchHandle && dispatchHandle != nullptr) {
      e.active = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// ---- Host bus (plain C calls from the driver's host seam) ------------------------------------

UINT8 HostIoRead8(UINT16 port) { return (UINT8)gLive->Io().Read(port, 8); }
void HostIoWrite8(UINT16 port, UINT8 value) { gLive->Io().Write(port, 8, value); }
UINT32 HostIoRead32(UINT16 port) { return gLive->Io().Read(port, 32); }
void HostIoWrite32(UINT16 port, UINT32 value) { gLive->Io().Write(port, 32, value); }
UINT32 HostMmioRead32(UINT64 address) { return gLive->Mmio().Read32(address); }
void HostMmioWrite32(UINT64 address, UINT32 value) { gLive->Mmio().Write32(address, value); }

uint32_t ReadLow(uint64_t address, int bytes) {
  auto &im = I();
  if (address >= SmmPlatform::kLowMemorySize || SmmPlatform::kLowMemorySize - address < (uint64_t)bytes) {
    im.violations.push_back("physical read of " + Hex(address) + " beyond the first MiB");
    return bytes == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  }
  if (im.InRefusedMemory(address, address + (bytes - 1))) {
    im.violations.push_back("physical read of refused memory at " + Hex(address));
  }
  uint32_t v = 0;
  std::memcpy(&v, gLive->LowMemory() + address, bytes);
  return v;
}
UINT16 HostPhysicalRead16(UINT64 address) { return (UINT16)ReadLow(address, 2); }
UINT32 HostPhysicalRead32(UINT64 address) { return ReadLow(address, 4); }
void HostSpinWaitHint();

}  // namespace

// ---- SmmPlatform -------------------------------------------------------------------------

SmmPlatform *SmmPlatform::Current() { return gLive; }

SmmPlatform::SmmPlatform(const PlatformConfig &config) : config_(config) {
  if (gLive != nullptr) {
    std::fprintf(stderr, "sim: two SmmPlatform instances alive at once\n");
    std::abort();
  }
  gLive = this;
  impl_ = std::make_unique<Impl>(*this);
  Impl &im = *impl_;
  im.rng.seed(config_.pmTimerSeed);
  im.redZone = RoundUp(std::max<uint64_t>(config_.smramRedZone, 16), 16);
  im.imageHandle = im.NewToken();
  clock_.Reset(config_.clockStart);

  // Low memory, all zero.
  low_ = MappingPool::Take(kLowMemorySize, false, MappingPool::Layout::Plain);
  if (low_ == nullptr) {
    std::fprintf(stderr, "sim: cannot map low memory\n");
    std::abort();
  }
  std::memset(low_, 0, kLowMemorySize);

  // SMRAM ranges, each its own mapping (or, contiguous, slices of one, in
  // order), filled with the canary.
  uint64_t whole = 0;
  for (uint64_t size : config_.smramRangeSizes) {
    whole += RoundUp(std::max<uint64_t>(size, kPage), kPage);
  }
  if (config_.smramContiguous && whole != 0) {
    im.smramWhole = MappingPool::Take(whole, config_.smramBelow4G, MappingPool::Layout::Plain);
    im.smramWholeLength = whole;
  }
  uint64_t sliced = 0;
  for (uint64_t size : config_.smramRangeSizes) {
    uint64_t length = RoundUp(std::max<uint64_t>(size, kPage), kPage);
    uint8_t *m = config_.smramContiguous ? (im.smramWhole == nullptr ? nullptr : im.smramWhole + sliced)
                                         : MappingPool::Take(length, config_.smramBelow4G, MappingPool::Layout::Plain);
    sliced += length;
    if (m == nullptr) {
      std::fprintf(stderr, "sim: cannot map SMRAM\n");
      std::abort();
    }
    std::memset(m, config_.smramCanary, length);
    auto *base = static_cast<uint8_t *>(m);
    im.ranges.push_back({base, length});
    uint64_t a = reinterpret_cast<uint64_t>(base);
    im.descriptors.push_back({a, a, length, config_.smramRegionState});
    im.freeRuns[a] = length;
  }
  im.swContext = im.PoolAllocate(sizeof(EFI_SMM_SW_CONTEXT), true);

  // Tables.
  im.bootServices.Hdr.Signature = 0x56524553544f4f42ULL;  // "BOOTSERV"
  im.bootServices.Hdr.Revision = (2u << 16) | 70u;
  im.bootServices.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  im.bootServices.AllocatePool = BsAllocatePool;
  im.bootServices.FreePool = BsFreePool;
  im.bootServices.LocateProtocol = BsLocateProtocol;
  im.systemTable.Hdr.Signature = 0x5453595320494249ULL;  // "IBI SYST"
  im.systemTable.Hdr.Revision = (2u << 16) | 70u;
  im.systemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  im.systemTable.BootServices = &im.bootServices;

  im.smst.Hdr.Signature = SMM_SMST_SIGNATURE;
  im.smst.Hdr.Revision = (1u << 16) | 70u;
  im.smst.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  im.smst.SmmAllocatePool = SmstAllocatePool;
  im.smst.SmmFreePool = SmstFreePool;
  im.smst.CurrentlyExecutingCpu = 0;
  im.smst.NumberOfCpus = config_.numberOfCpus;
  im.smst.SmmInstallProtocolInterface = SmstInstallProtocolInterface;
  im.smst.SmmHandleProtocol = SmstHandleProtocol;
  im.smst.SmmRegisterProtocolNotify = SmstRegisterProtocolNotify;
  im.smst.SmmLocateProtocol = SmstLocateProtocol;
  im.smst.SmiManage = SmstSmiManage;
  im.smst.SmiHandlerRegister = SmstSmiHandlerRegister;
  im.smst.SmiHandlerUnRegister = SmstSmiHandlerUnRegister;

  im.base2.InSmm = Base2InSmm;
  im.base2.GetSmstLocation = Base2GetSmstLocation;
  im.access2.Open = Access2Open;
  im.access2.Close = Access2Close;
  im.access2.Lock = Access2Lock;
  im.access2.GetCapabilities = Access2GetCapabilities;
  im.access2.LockState = TRUE;
  im.validation.ValidateMemoryBuffer = ValidateMemoryBuffer;
  im.validation.ValidateMmioBuffer = ValidateMmioBuffer;
  im.iommu.Revision = 0x00010000;
  im.iommu.AllocateBuffer = IoMmuAllocateBuffer;
  im.iommu.FreeBuffer = IoMmuFreeBuffer;
  im.swDispatch.Register = SwRegister;
  im.swDispatch.UnRegister = SwUnRegister;
  im.swDispatch.MaximumSwiValue = config_.maximumSwiValue;

  SetPresent(PlatformProtocol::SmmBase2, config_.smmBase2Present);
  SetPresent(PlatformProtocol::SmmAccess2, config_.smmAccess2Present);
  SetPresent(PlatformProtocol::LegacyBios, config_.legacyBiosPresent);
  SetPresent(PlatformProtocol::BufferValidation, config_.bufferValidationPresent);
  SetPresent(PlatformProtocol::IoMmu, config_.ioMmuPresent);
  SetPresent(PlatformProtocol::SwDispatch2, config_.swDispatch2Present);

  // Hardware.
  uint16_t pm = config_.pmTimerPort;
  io_.Attach(
      pm, 4,
      [this, pm](uint16_t port, int width) -> uint32_t {
        uint32_t value = (uint32_t)(clock_.Now() & 0xFFFFFF);
        if (config_.pmTimerGarbageHighBits) {
          value |= (uint32_t)(impl_->rng() & 0xFF) << 24;
        }
        pmReads_++;
        clock_.Advance(config_.pmTimerStep);
        if (width == 8) {
          return (value >> (8 * (port - pm))) & 0xFF;
        }
        return value;
      },
      nullptr);
  auto logged = [this](bool write, uint16_t port, int width, uint32_t value) {
    cmosLog_.push_back({write, port, width, value});
  };
  auto rtcIndex = std::make_shared<uint8_t>(0);
  io_.Attach(
      0x70, 2,
      [this, rtcIndex, logged](uint16_t port, int width) -> uint32_t {
        uint32_t v = port == 0x71 ? rtc_[*rtcIndex] : 0xFF;
        logged(false, port, width, v);
        return v;
      },
      [this, rtcIndex, logged](uint16_t port, int width, uint32_t value) {
        logged(true, port, width, value);
        if (port == 0x70) {
          *rtcIndex = (uint8_t)(value & 0x7F);  // bit 7 masks NMI
        } else {
          rtc_[*rtcIndex] = (uint8_t)value;
        }
      });
  auto cmosIndex = std::make_shared<uint8_t>(0);
  io_.Attach(
      0x72, 2,
      [this, cmosIndex, logged](uint16_t port, int width) -> uint32_t {
        uint32_t v = port == 0x73 ? cmos_[*cmosIndex] : 0xFF;
        logged(false, port, width, v);
        return v;
      },
      [this, cmosIndex, logged](uint16_t port, int width, uint32_t value) {
        logged(true, port, width, value);
        if (port == 0x72) {
          *cmosIndex = (uint8_t)value;
        } else {
          cmos_[*cmosIndex] = (uint8_t)value;
        }
      });

  im.hostBus.IoRead8 = HostIoRead8;
  im.hostBus.IoWrite8 = HostIoWrite8;
  im.hostBus.IoRead32 = HostIoRead32;
  im.hostBus.IoWrite32 = HostIoWrite32;
  im.hostBus.MmioRead32 = HostMmioRead32;
  im.hostBus.MmioWrite32 = HostMmioWrite32;
  im.hostBus.PhysicalRead16 = HostPhysicalRead16;
  im.hostBus.PhysicalRead32 = HostPhysicalRead32;
  im.hostBus.SpinWaitHint = HostSpinWaitHint;
  gVorHostBus = &im.hostBus;
}

namespace {
void HostSpinWaitHint() {
  I();
  gLive->NoteSpinWaitHint();
}
}  // namespace

SmmPlatform::~SmmPlatform() {
  if (gVorHostBus == &impl_->hostBus) {
    gVorHostBus = nullptr;
  }
  for (auto &m : impl_->mappings) {
    MappingPool::Give(m.second.map, m.second.length, m.second.below4G, MappingPool::Layout::Guarded);
  }
  for (auto &m : impl_->retired) {
    MappingPool::Give(m.map, m.length, m.below4G, MappingPool::Layout::Guarded, false);
  }
  for (auto &r : impl_->reservedMmio) {
    munmap(r.first, r.second);
  }
  if (impl_->smramWhole != nullptr) {
    MappingPool::Give(impl_->smramWhole, impl_->smramWholeLength, config_.smramBelow4G, MappingPool::Layout::Plain);
  } else {
    for (auto &r : impl_->ranges) {
      MappingPool::Give(r.base, r.size, config_.smramBelow4G, MappingPool::Layout::Plain);
    }
  }
  MappingPool::Give(low_, kLowMemorySize, false, MappingPool::Layout::Plain);
  impl_.reset();
  gLive = nullptr;
}

void SmmPlatform::NoteSpinWaitHint() {
  spinHints_++;
  if (config_.spinHintTicks != 0) {
    clock_.Advance(config_.spinHintTicks);
  }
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
  auto boot = [&](const EFI_GUID &guid, void *iface) {
    if (on) {
      if (!im.HasBoot(guid)) {
        InstallBootProtocol(guid, iface);
      }
    } else {
      RemoveBootProtocol(guid);
    }
  };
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
  impl_->iommuStatusCount = s == EFI_SUCCESS ? 0 : count;
}

// ---- SMRAM

const std::vector<EFI_SMRAM_DESCRIPTOR> &SmmPlatform::SmramDescriptors() const { return impl_->descriptors; }
uint8_t *SmmPlatform::SmramBase(size_t range) const { return impl_->ranges.at(range).base; }
uint64_t SmmPlatform::SmramSize(size_t range) const { return impl_->ranges.at(range).size; }

bool SmmPlatform::OverlapsSmram(uint64_t address, uint64_t length) const {
  if (Wraps(address, length)) {
    return true;
  }
  return impl_->InSmram(address, length == 0 ? address : address + (length - 1));
}
bool SmmPlatform::IsSmramAddress(uint64_t address) const { return impl_->InSmram(address, address); }
const SmramStats &SmmPlatform::PoolStats() const { return impl_->stats; }
void SmmPlatform::ResetPeak() { impl_->stats.peakBytesInUse = impl_->stats.bytesInUse; }
void *SmmPlatform::ReserveSmram(uint64_t bytes) { return impl_->PoolAllocate(bytes, true); }

std::vector<std::string> SmmPlatform::CheckSmramIntegrity() const {
  std::vector<std::string> damage;
  const Impl &im = *impl_;
  const uint8_t canary = config_.smramCanary;
  uint64_t word;
  std::memset(&word, canary, sizeof word);
  auto scan = [&](uint64_t from, uint64_t to) {  // [from, to)
    uint64_t a = from;
    while (a < to) {
      // Whole words first: the arena is large and almost always intact.
      if ((a & 7) == 0 && to - a >= 8 && *reinterpret_cast<const uint64_t *>(a) == word) {
        a += 8;
        continue;
      }
      if (*reinterpret_cast<const uint8_t *>(a) == canary) {
        a++;
        continue;
      }
      uint64_t start = a;
      while (a < to && *reinterpret_cast<const uint8_t *>(a) != canary) {
        a++;
      }
      std::string where;
      auto next = im.live.upper_bound(start);
      if (next != im.live.begin()) {
        auto prev = std::prev(next);
        if (start >= prev->first + prev->second.requested) {
          where = ", " + std::to_string(start - (prev->first + prev->second.requested)) +
                  " bytes past the allocation at " + Hex(prev->first) + " of " +
                  std::to_string(prev->second.requested) + " bytes";
        }
      }
      if (where.empty() && next != im.live.end()) {
        where = ", " + std::to_string(next->first - start) + " bytes before the allocation at " + Hex(next->first);
      }
      damage.push_back("SMRAM changed at " + Hex(start) + ", " + std::to_string(a - start) + " bytes" + where);
    }
  };
  for (const auto &r : im.ranges) {
    uint64_t base = reinterpret_cast<uint64_t>(r.base);
    uint64_t cursor = base;
    for (auto it = im.live.lower_bound(base); it != im.live.end() && it->first < base + r.size; ++it) {
      scan(cursor, it->first);
      cursor = it->first + it->second.requested;
    }
    scan(cursor, base + r.size);
  }
  return damage;
}

bool SmmPlatform::IsLiveSmmAllocation(const void *p) const {
  auto it = impl_->live.find(reinterpret_cast<uint64_t>(p));
  return it != impl_->live.end() && !it->second.platformOwned;
}
uint64_t SmmPlatform::SmmAllocationSize(const void *p) const {
  auto it = impl_->live.find(reinterpret_cast<uint64_t>(p));
  return it == impl_->live.end() ? 0 : it->second.requested;
}

// ---- Protocol databases

EFI_STATUS SmmPlatform::InstallSmmProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE *handle) {
  EFI_HANDLE local = nullptr;
  return impl_->Install(handle != nullptr ? handle : &local, guid, interface);
}
void *SmmPlatform::FindSmmProtocol(const EFI_GUID &guid) const {
  for (const auto &e : impl_->smmDb) {
    if (VorGuidEqual(e.guid, guid)) {
      return e.interface;
    }
  }
  return nullptr;
}
std::vector<ProtocolEntry> SmmPlatform::SmmProtocols(const EFI_GUID &guid) const {
  std::vector<ProtocolEntry> out;
  for (const auto &e : impl_->smmDb) {
    if (VorGuidEqual(e.guid, guid)) {
      out.push_back(e);
    }
  }
  return out;
}
const std::vector<ProtocolEntry> &SmmPlatform::SmmProtocolDb() const { return impl_->smmDb; }
void SmmPlatform::InstallBootProtocol(const EFI_GUID &guid, void *interface) {
  impl_->bootDb.emplace_back(guid, interface);
}
void SmmPlatform::RemoveBootProtocol(const EFI_GUID &guid) {
  std::erase_if(impl_->bootDb, [&](const auto &e) { return VorGuidEqual(e.first, guid); });
}
void *SmmPlatform::FindBootProtocol(const EFI_GUID &guid) const { return impl_->FindBoot(guid); }

// ---- Records

const std::vector<PoolCall> &SmmPlatform::SmmAllocateCalls() const { return impl_->allocateCalls; }
const std::vector<void *> &SmmPlatform::SmmFreeCalls() const { return impl_->freeCalls; }
const std::vector<void *> &SmmPlatform::BsFreePoolCalls() const { return impl_->bsFreeCalls; }
const std::vector<EFI_GUID> &SmmPlatform::BsLocateCalls() const { return impl_->bsLocateCalls; }
const std::vector<EFI_GUID> &SmmPlatform::SmmLocateCalls() const { return impl_->smmLocateCalls; }
const std::vector<NotifyRegistration> &SmmPlatform::NotifyRegistrations() const { return impl_->notifies; }
const std::vector<NotificationFired> &SmmPlatform::NotificationsFired() const { return impl_->fired; }
const std::vector<SmiHandlerEntry> &SmmPlatform::SmiHandlers() const { return impl_->smiHandlers; }
const std::vector<SwSmiEntry> &SmmPlatform::SwSmiHandlers() const { return impl_->swHandlers; }
const std::vector<ValidationCall> &SmmPlatform::ValidationCalls() const { return impl_->validationCalls; }
const std::vector<IoMmuCall> &SmmPlatform::IoMmuCalls() const { return impl_->iommuCalls; }
const std::vector<std::string> &SmmPlatform::Violations() const { return impl_->violations; }

size_t SmmPlatform::ActiveSmiHandlers(const EFI_GUID &guid) const {
  size_t n = 0;
  for (const auto &e : impl_->smiHandlers) {
    n += e.active && !e.root && VorGuidEqual(e.guid, guid);
  }
  return n;
}
size_t SmmPlatform::ActiveNotifications(const EFI_GUID &guid) const {
  size_t n = 0;
  for (const auto &e : impl_->notifies) {
    n += e.active && VorGuidEqual(e.guid, guid);
  }
  return n;
}

// ---- Boot phases: a new handle each time, a null interface, as an SMM core
// installs these markers.

EFI_STATUS SmmPlatform::SignalEndOfDxe() { return InstallSmmProtocol(gEfiSmmEndOfDxeProtocolGuid, nullptr); }
EFI_STATUS SmmPlatform::SignalReadyToBoot() { return InstallSmmProtocol(gEdkiiSmmReadyToBootProtocolGuid, nullptr); }
EFI_STATUS SmmPlatform::SignalLegacyBoot() { return InstallSmmProtocol(gEdkiiSmmLegacyBootProtocolGuid, nullptr); }

// ---- SMM communication

EFI_STATUS SmmPlatform::Communicate(const EFI_GUID &guid, void *body, UINTN size, UINTN *sizeAfter) {
  UINTN cell = size;
  EFI_STATUS s = impl_->Manage(&guid, nullptr, body, &cell);
  if (sizeAfter != nullptr) {
    *sizeAfter = cell;
  }
  return s;
}

CommunicateResult SmmPlatform::CommunicateCopy(const EFI_GUID &guid, const std::vector<uint8_t> &body,
                                               const DxeOptions &options) {
  CommunicateResult r{EFI_OUT_OF_RESOURCES, 0, nullptr, {}};
  auto *buffer = static_cast<uint8_t *>(AllocateDxe(body.size(), options));
  if (buffer == nullptr) {
    return r;
  }
  if (!body.empty()) {
    std::memcpy(buffer, body.data(), body.size());
  }
  r.buffer = buffer;
  r.status = Communicate(guid, buffer, body.size(), &r.sizeAfter);
  r.bytesAfter.assign(buffer, buffer + body.size());
  return r;
}

EFI_STATUS SmmPlatform::RaiseRootSmi() {
  UINTN size = 0;
  return impl_->Manage(nullptr, nullptr, nullptr, &size);
}

EFI_STATUS SmmPlatform::RaiseSwSmi(uint8_t value, uint8_t dataPort) {
  Impl &im = *impl_;
  for (size_t i = 0; i < im.swHandlers.size(); i++) {
    SwSmiEntry e = im.swHandlers[i];
    if (!e.active || e.swSmiInputValue != value) {
      continue;
    }
    auto *context = static_cast<EFI_SMM_SW_CONTEXT *>(im.swContext);
    context->SwSmiCpuIndex = 0;
    context->CommandPort = value;
    context->DataPort = dataPort;
    UINTN size = sizeof(EFI_SMM_SW_CONTEXT);
    return e.handler(e.dispatchHandle, &im.swContexts[i], context, &size);
  }
  return EFI_NOT_FOUND;
}

// ---- DXE memory

void *SmmPlatform::AllocateDxe(uint64_t bytes, const DxeOptions &options) {
  return impl_->MapGuarded(bytes, options, Impl::Mapping::Dxe, 0);
}
void SmmPlatform::FreeDxe(void *p) {
  if (p != nullptr && !impl_->Unmap(reinterpret_cast<uint64_t>(p), Impl::Mapping::Dxe)) {
    impl_->violations.push_back("FreeDxe of " + Hex(reinterpret_cast<uint64_t>(p)) + ", which is no DXE buffer");
  }
}
bool SmmPlatform::IsDxeBuffer(const void *p, uint64_t length) const {
  uint64_t a = reinterpret_cast<uint64_t>(p);
  auto it = impl_->mappings.upper_bound(a);
  if (it == impl_->mappings.begin()) {
    return false;
  }
  --it;
  return a - it->first <= it->second.bytes && length <= it->second.bytes - (a - it->first);
}

std::vector<HostRange> SmmPlatform::HostRanges() const {
  std::vector<HostRange> out;
  for (const Impl::Range &r : impl_->ranges) {
    out.push_back({reinterpret_cast<uint64_t>(r.base), r.size});
  }
  for (const auto &m : impl_->mappings) {
    // Guarded layout: one inaccessible page at each end.
    out.push_back({reinterpret_cast<uint64_t>(m.second.map) + kPage, m.second.length - 2 * kPage});
  }
  std::sort(out.begin(), out.end(), [](const HostRange &a, const HostRange &b) { return a.base < b.base; });
  return out;
}

// ---- Hardware

void SmmPlatform::AddMmioWindow(uint64_t base, uint64_t length) {
  if (length != 0) {
    impl_->mmioWindows.push_back({base, length});
  }
}
void SmmPlatform::RemoveMmioWindow(uint64_t base) {
  std::erase_if(impl_->mmioWindows, [base](const Impl::Window &w) { return w.base == base; });
}
void SmmPlatform::RefuseMemory(uint64_t base, uint64_t length) {
  if (length != 0) {
    impl_->refusedMemory.push_back({base, length});
  }
}
void SmmPlatform::ClearRefusedMemory() { impl_->refusedMemory.clear(); }
bool SmmPlatform::IsRefusedMemory(uint64_t address, uint64_t length) const {
  return impl_->InRefusedMemory(address, length == 0 ? address : address + (length - 1));
}
uint64_t SmmPlatform::ReserveMmioRange(uint64_t length) {
  size_t total = RoundUp(std::max<uint64_t>(length, 1), kPage);
  void *m = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) {
    return 0;
  }
  impl_->reservedMmio.emplace_back(m, total);
  uint64_t base = reinterpret_cast<uint64_t>(m);
  AddMmioWindow(base, length);
  return base;
}
void SmmPlatform::AttachMmioDevice(uint64_t base, uint64_t length, MmioDevice *device) {
  mmio_.Attach(base, length, device);
  AddMmioWindow(base, length);
}

void SmmPlatform::SetRtcRegister(uint8_t index, uint8_t value) { rtc_[index & 0x7F] = value; }
uint8_t SmmPlatform::RtcRegister(uint8_t index) const { return rtc_[index & 0x7F]; }
void SmmPlatform::SetRtcBcd(uint8_t month, uint8_t day, uint8_t hour, uint8_t minute) {
  rtc_[8] = month;
  rtc_[7] = day;
  rtc_[4] = hour;
  rtc_[2] = minute;
}

void SmmPlatform::WriteLow(uint64_t address, const void *data, uint64_t length) {
  if (address > kLowMemorySize || length > kLowMemorySize - address) {
    std::fprintf(stderr, "sim: WriteLow beyond the first MiB\n");
    std::abort();
  }
  std::memcpy(low_ + address, data, length);
}
void SmmPlatform::SetEbdaSegment(uint16_t segment) { WriteLow(0x40E, &segment, 2); }
uint16_t SmmPlatform::EbdaSegment() const {
  uint16_t v;
  std::memcpy(&v, low_ + 0x40E, 2);
  return v;
}

}  // namespace sim
