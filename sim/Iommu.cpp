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

uint64_t Iommu::Translate(uint64_t device, uint64_t length) const {
  if (device < kWindowBase || device - kWindowBase >= kWindowBytes)
    return strict_ ? 0 : device;
  auto it = mappings_.upper_bound(device);
  if (it == mappings_.begin())
    return 0;
  --it;
  const uint64_t offset = device - it->first;
  if (offset >= it->second.bytes || length > it->second.bytes - offset)
    return 0;
  return it->second.host + offset;
}

}  // namespace sim
