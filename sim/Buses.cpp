/*
 * Routes simulated memory-mapped and port accesses to whichever device or handler covers the
 * address. Both buses search their ranges in attach order and stop at the first match, so an
 * earlier attachment hides a later one that overlaps it. An address with no match reads as all
 * ones and drops writes, but only the MMIO bus records that as a fault; a port miss shows up in
 * the access log alone, and only while logging is on.
 */
#include "sim/Buses.h"

#include <cstdio>

namespace sim {

void MmioBus::Attach(uint64_t base, uint64_t length, MmioDevice *device) { windows_.push_back({base, length, device}); }

void MmioBus::Detach(MmioDevice *device) {
  std::erase_if(windows_, [device](const Window &w) { return w.device == device; });
}

const MmioBus::Window *MmioBus::Find(uint64_t address) const {
  for (const auto &w : windows_) {
    // Testing the lower bound first keeps the subtraction from wrapping, and comparing the offset
    // avoids computing base + length, which could overflow at the top of the address space.
    if (address >= w.base && address - w.base < w.length) {
      return &w;
    }
  }
  return nullptr;
}

bool MmioBus::IsMapped(uint64_t address, uint64_t length) const {
  const Window *w = Find(address);
  // The whole access must fit in one window. In a 0x1000-byte window, offset 0xFFC leaves 4 bytes
  // and a 32-bit access passes; offset 0xFFE leaves 2 and it fails.
  return w != nullptr && length <= w->length - (address - w->base);
}

uint32_t MmioBus::Read32(uint64_t address) {
  ++accesses_;
  const Window *w = Find(address);
  if (w == nullptr || !IsMapped(address, 4)) {
    char text[64];
    std::snprintf(text, sizeof text, "read of unmapped MMIO 0x%llx", (unsigned long long)address);
    faults_.emplace_back(text);
    return 0xFFFFFFFFu;
  }
  return w->device->Read32(address - w->base);
}

void MmioBus::Write32(uint64_t address, uint32_t value) {
  ++accesses_;
  const Window *w = Find(address);
  if (w == nullptr || !IsMapped(address, 4)) {
    char text[80];
    std::snprintf(text, sizeof text, "write of unmapped MMIO 0x%llx = 0x%x", (unsigned long long)address, value);
    faults_.emplace_back(text);
    return;
  }
  w->device->Write32(address - w->base, value);
}

void IoBus::Attach(uint16_t first, uint16_t count, Reader reader, Writer writer) {
  ranges_.push_back({first, count, std::move(reader), std::move(writer)});
}

uint32_t IoBus::Read(uint16_t port, int width) {
  uint32_t value = width == 8 ? 0xFFu : 0xFFFFFFFFu;
  for (auto &r : ranges_) {
    if (port >= r.first && port - r.first < r.count) {
      // A range without a reader still claims the port, so the all-ones default stands and later
      // ranges are not tried.
      value = r.reader ? r.reader(port, width) : value;
      break;
    }
  }
  if (logging_) {
    log_.push_back({false, port, width, value});
  }
  return value;
}

void IoBus::Write(uint16_t port, int width, uint32_t value) {
  // Logged before the writer runs, so accesses that the writer itself makes appear after this one.
  if (logging_) {
    log_.push_back({true, port, width, value});
  }
  for (auto &r : ranges_) {
    if (port >= r.first && port - r.first < r.count) {
      if (r.writer) {
        r.writer(port, width, value);
      }
      return;
    }
  }
}

}  // namespace sim
