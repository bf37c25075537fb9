// The hardware behind the host bus the driver's seam calls: port I/O (the
// ACPI PM timer, the RTC and the extended CMOS bank), MMIO (the devices on
// the bus), physical reads of low memory (the BIOS data area), and the
// spin-wait hint.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sim/SmmPlatformImpl.h"

namespace sim {

namespace {

// ---- Host bus (plain C calls from the driver's host seam) ------------------------------------

UINT8 HostIoRead8(UINT16 port) { return (UINT8)SmmPlatform::Current()->Io().Read(port, 8); }
void HostIoWrite8(UINT16 port, UINT8 value) { SmmPlatform::Current()->Io().Write(port, 8, value); }
UINT32 HostIoRead32(UINT16 port) { return SmmPlatform::Current()->Io().Read(port, 32); }
void HostIoWrite32(UINT16 port, UINT32 value) { SmmPlatform::Current()->Io().Write(port, 32, value); }
UINT32 HostMmioRead32(UINT64 address) { return SmmPlatform::Current()->Mmio().Read32(address); }
void HostMmioWrite32(UINT64 address, UINT32 value) { SmmPlatform::Current()->Mmio().Write32(address, value); }

// Reads 2 or 4 bytes of simulated low memory for the two physical-read hooks. An access that would
// run past the end, such as 4 bytes starting 2 before it, is recorded and answers all ones without
// touching the array.
uint32_t ReadLow(uint64_t address, int bytes) {
  auto &im = LiveImpl();
  if (address >= SmmPlatform::kLowMemorySize || SmmPlatform::kLowMemorySize - address < (uint64_t)bytes) {
    im.violations.push_back("physical read of " + Hex(address) + " beyond the first MiB");
    return bytes == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  }
  // Refused memory is only reported: the read goes on and returns the stored bytes. The range end
  // is inclusive, hence bytes - 1.
  if (im.InRefusedMemory(address, address + (bytes - 1))) {
    im.violations.push_back("physical read of refused memory at " + Hex(address));
  }
  // Starting from zero matters for 2-byte reads, where memcpy fills only part of the variable.
  uint32_t v = 0;
  std::memcpy(&v, SmmPlatform::Current()->LowMemory() + address, bytes);
  return v;
}
UINT16 HostPhysicalRead16(UINT64 address) { return (UINT16)ReadLow(address, 2); }
UINT32 HostPhysicalRead32(UINT64 address) { return ReadLow(address, 4); }
void HostSpinWaitHint() {
  LiveImpl();
  SmmPlatform::Current()->NoteSpinWaitHint();
}

}  // namespace

void SmmPlatform::AttachHardware() {
  uint16_t pm = config_.pmTimerPort;
  io_.Attach(
      pm, 4,
      [this, pm](uint16_t port, int width) -> uint32_t {
        uint32_t value = config_.pmTimerReading ? config_.pmTimerReading(pmReads_, clock_.Now())
                                                : (uint32_t)(clock_.Now() & 0xFFFFFF);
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

  impl_->hostBus.IoRead8 = HostIoRead8;
  impl_->hostBus.IoWrite8 = HostIoWrite8;
  impl_->hostBus.IoRead32 = HostIoRead32;
  impl_->hostBus.IoWrite32 = HostIoWrite32;
  impl_->hostBus.MmioRead32 = HostMmioRead32;
  impl_->hostBus.MmioWrite32 = HostMmioWrite32;
  impl_->hostBus.PhysicalRead16 = HostPhysicalRead16;
  impl_->hostBus.PhysicalRead32 = HostPhysicalRead32;
  impl_->hostBus.SpinWaitHint = HostSpinWaitHint;
  gVorHostBus = &impl_->hostBus;
}

// Counts every hint, and moves the clock only when a tick cost is configured. With a cost of zero,
// a loop that only spins sees no time pass.
void SmmPlatform::NoteSpinWaitHint() {
  spinHints_++;
  if (config_.spinHintTicks != 0) {
    clock_.Advance(config_.spinHintTicks);
  }
}

void SmmPlatform::AttachMmioDevice(uint64_t base, uint64_t length, MmioDevice *device) {
  // The range is registered twice: on the bus, which routes accesses, and through AddMmioWindow.
  // Attaching directly to mmio_ would skip the second step.
  mmio_.Attach(base, length, device);
  AddMmioWindow(base, length);
}

// Masks the index just as the port path does, so 0x8B and 0x0B reach the same register.
void SmmPlatform::SetRtcRegister(uint8_t index, uint8_t value) { rtc_[index & 0x7F] = value; }
uint8_t SmmPlatform::RtcRegister(uint8_t index) const { return rtc_[index & 0x7F]; }
// Stores the bytes unchanged, so the caller must pass them already encoded: minute 59 in BCD is
// 0x59. Registers other than these four keep their values.
void SmmPlatform::SetRtcBcd(uint8_t month, uint8_t day, uint8_t hour, uint8_t minute) {
  rtc_[8] = month;
  rtc_[7] = day;
  rtc_[4] = hour;
  rtc_[2] = minute;
}

void SmmPlatform::WriteLow(uint64_t address, const void *data, uint64_t length) {
  // Checking the address first keeps the subtraction from wrapping. A zero-length write exactly at
  // the end is accepted; anything past it ends the process instead of being recorded as a
  // violation.
  if (address > kLowMemorySize || length > kLowMemorySize - address) {
    std::fprintf(stderr, "sim: WriteLow beyond the first MiB\n");
    std::abort();
  }
  std::memcpy(low_ + address, data, length);
}
void SmmPlatform::SetEbdaSegment(uint16_t segment) { WriteLow(0x40E, &segment, 2); }
// Reads back the word that SetEbdaSegment writes at 0x40E. LegacyCaller takes zero here to mean
// that no segment has been set.
uint16_t SmmPlatform::EbdaSegment() const {
  uint16_t v;
  std::memcpy(&v, low_ + 0x40E, 2);
  return v;
}

}  // namespace sim
