// Memory as the simulated platform hands it out: the SMRAM ranges and the
// pool inside them (with red zones and a canary for the integrity check),
// low memory, DXE buffers between guard pages, boot-services pool and IoMmu
// pages; the buffer-validation protocol that tells them apart, the IoMmu
// protocol, and the MMIO windows and refused ranges tests declare.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/SmmPlatformImpl.h"

namespace sim {

namespace {

constexpr uint8_t kFreshPoolByte = 0xAF;   // pool memory is handed out uncleared
constexpr uint8_t kFreshIoMmuByte = 0xE7;  // so are IoMmu pages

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

// ---- Mapping and release -----------------------------------------------------------------

void SmmPlatform::Impl::MapMemory() {
  // Low memory, all zero.
  p.low_ = MappingPool::Take(kLowMemorySize, false, MappingPool::Layout::Plain);
  if (p.low_ == nullptr) {
    std::fprintf(stderr, "sim: cannot map low memory\n");
    std::abort();
  }
  std::memset(p.low_, 0, kLowMemorySize);

  // SMRAM ranges, each its own mapping (or, contiguous, slices of one, in
  // order), filled with the canary.
  uint64_t whole = 0;
  for (uint64_t size : p.config_.smramRangeSizes) {
    whole += RoundUp(std::max<uint64_t>(size, kPage), kPage);
  }
  if (p.config_.smramContiguous && whole != 0) {
    smramWhole = MappingPool::Take(whole, p.config_.smramBelow4G, MappingPool::Layout::Plain);
    smramWholeLength = whole;
  }
  uint64_t sliced = 0;
  for (uint64_t size : p.config_.smramRangeSizes) {
    uint64_t length = RoundUp(std::max<uint64_t>(size, kPage), kPage);
    uint8_t *m = p.config_.smramContiguous
                     ? (smramWhole == nullptr ? nullptr : smramWhole + sliced)
                     : MappingPool::Take(length, p.config_.smramBelow4G, MappingPool::Layout::Plain);
    sliced += length;
    if (m == nullptr) {
      std::fprintf(stderr, "sim: cannot map SMRAM\n");
      std::abort();
    }
    std::memset(m, p.config_.smramCanary, length);
    auto *base = static_cast<uint8_t *>(m);
    ranges.push_back({base, length});
    uint64_t a = reinterpret_cast<uint64_t>(base);
    descriptors.push_back({a, a, length, p.config_.smramRegionState});
    freeRuns[a] = length;
  }
}

void SmmPlatform::Impl::ReleaseMemory() {
  for (auto &m : mappings) {
    MappingPool::Give(m.second.map, m.second.length, m.second.below4G, MappingPool::Layout::Guarded);
  }
  for (auto &m : retired) {
    MappingPool::Give(m.map, m.length, m.below4G, MappingPool::Layout::Guarded, false);
  }
  for (auto &r : reservedMmio) {
    munmap(r.first, r.second);
  }
  if (smramWhole != nullptr) {
    MappingPool::Give(smramWhole, smramWholeLength, p.config_.smramBelow4G, MappingPool::Layout::Plain);
  } else {
    for (auto &r : ranges) {
      MappingPool::Give(r.base, r.size, p.config_.smramBelow4G, MappingPool::Layout::Plain);
    }
  }
  MappingPool::Give(p.low_, kLowMemorySize, false, MappingPool::Layout::Plain);
}

// ---- SMRAM pool and address checks -------------------------------------------------------

const SmmPlatform::Impl::Range *SmmPlatform::Impl::RangeOf(uint64_t address) const {
  for (const Range &r : ranges) {
    const uint64_t base = reinterpret_cast<uint64_t>(r.base);
    if (address >= base && address - base < r.size) {
      return &r;
    }
  }
  return nullptr;
}

void *SmmPlatform::Impl::PoolAllocate(uint64_t size, bool platformOwned) {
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

bool SmmPlatform::Impl::PoolFree(void *buffer) {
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

bool SmmPlatform::Impl::InSmram(uint64_t first, uint64_t last) const {
  for (const auto &r : ranges) {
    uint64_t b = reinterpret_cast<uint64_t>(r.base);
    if (first <= b + r.size - 1 && last >= b) {
      return true;
    }
  }
  return false;
}

bool SmmPlatform::Impl::InMmioWindow(uint64_t first, uint64_t last) const {
  for (const auto &w : mmioWindows) {
    if (first <= w.base + w.length - 1 && last >= w.base) {
      return true;
    }
  }
  return false;
}

bool SmmPlatform::Impl::InRefusedMemory(uint64_t first, uint64_t last) const {
  for (const auto &w : refusedMemory) {
    if (first <= w.base + w.length - 1 && last >= w.base) {
      return true;
    }
  }
  return false;
}

// ---- Host mappings between guard pages ---------------------------------------------------

uint8_t *SmmPlatform::Impl::MapGuarded(uint64_t bytes, const DxeOptions &o, Mapping::Kind kind, uint64_t pages) {
  uint64_t align = o.align == 0 ? 1 : o.align;
  if ((align & (align - 1)) != 0) {
    return nullptr;
  }
  uint64_t need;
  if (o.pageOffset) {
    need = *o.pageOffset + bytes;
  } else if (o.flush == DxeFlush::Start) {
    need = bytes + (align > kPage ? align : 0) + (o.oddPage ? kPage : 0);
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
    if (o.oddPage && ((user / kPage) & 1) == 0) {
      user += kPage;
    }
  } else {
    user = (d + dataLength - bytes) & ~(align - 1);
  }
  mappings[user] = {map, total, bytes, kind, pages, o.below4G};
  return reinterpret_cast<uint8_t *>(user);
}

bool SmmPlatform::Impl::Unmap(uint64_t user, Mapping::Kind kind) {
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

namespace {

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

EFI_STATUS EFIAPI ValidateMemoryBuffer(UINT64 address, UINT64 length) {
  auto &im = LiveImpl();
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
  auto &im = LiveImpl();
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
  auto &im = LiveImpl();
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
    o.oddPage = im.p.Config().ioMmuOddPages;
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
  auto &im = LiveImpl();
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

}  // namespace

void SmmPlatform::Impl::FillMemoryProtocols() {
  validation.ValidateMemoryBuffer = ValidateMemoryBuffer;
  validation.ValidateMmioBuffer = ValidateMmioBuffer;
  iommu.Revision = 0x00010000;
  iommu.AllocateBuffer = IoMmuAllocateBuffer;
  iommu.FreeBuffer = IoMmuFreeBuffer;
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

// ---- MMIO windows and refused memory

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

}  // namespace sim
