#include "sim/Iommu.h"

namespace sim {

namespace {
constexpr uint64_t kPage = 4096;
}

uint64_t Iommu::Map(uint64_t host, uint64_t bytes) {
  const uint64_t first = host & ~(kPage - 1);
  const uint64_t pages = (host - first + bytes + kPage - 1) / kPage;
  const uint64_t device = next_;
  mappings_[device] = Mapping{first, (pages == 0 ? 1 : pages) * kPage};
  next_ += mappings_[device].bytes + kPage;  // the guard page
  return device + (host - first);
}

bool Iommu::Unmap(uint64_t device) { return mappings_.erase(device & ~(kPage - 1)) == 1; }

namespace {

// The range one entry of a map of (start -> bytes) holds all of, if any.
template <typename Map>
typename Map::const_iterator Holding(const Map &ranges, uint64_t start, uint64_t length,
                                     uint64_t (*bytes)(const typename Map::mapped_type &)) {
  auto it = ranges.upper_bound(start);
  if (it == ranges.begin())
    return ranges.end();
  --it;
  const uint64_t offset = start - it->first;
  const uint64_t size = bytes(it->second);
  return offset < size && length <= size - offset ? it : ranges.end();
}

}  // namespace

uint64_t Iommu::Translate(uint64_t device, uint64_t length) const {
  if (device < kWindowBase || device - kWindowBase >= kWindowBytes) {
    const bool allowed = Holding(identity_, device, length, [](const uint64_t &b) { return b; }) != identity_.end();
    return strict_ && !allowed ? 0 : device;
  }
  const auto it = Holding(mappings_, device, length, [](const Mapping &m) { return m.bytes; });
  return it == mappings_.end() ? 0 : it->second.host + (device - it->first);
}

}  // namespace sim
