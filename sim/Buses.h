// The simulated MMIO and port-I/O buses. Devices attach at an address range;
// the driver's hardware seam (host build) forwards every access here.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  // Offsets are relative to the device's base. Only 32-bit accesses exist.
  virtual uint32_t Read32(uint64_t offset) = 0;
  virtual void Write32(uint64_t offset, uint32_t value) = 0;
};

class MmioBus {
 public:
  void Attach(uint64_t base, uint64_t length, MmioDevice *device);
  void Detach(MmioDevice *device);
  // Unmapped reads answer all ones, as a PCI master abort does; both
  // directions are recorded in Faults().
  uint32_t Read32(uint64_t address);
  void Write32(uint64_t address, uint32_t value);
  bool IsMapped(uint64_t address, uint64_t length) const;
  const std::vector<std::string> &Faults() const { return faults_; }
  uint64_t AccessCount() const { return accesses_; }
  void Clear() {
    windows_.clear();
    faults_.clear();
    accesses_ = 0;
  }

 private:
  struct Window {
    uint64_t base, length;
    MmioDevice *device;
  };
  const Window *Find(uint64_t address) const;
  std::vector<Window> windows_;
  std::vector<std::string> faults_;
  uint64_t accesses_ = 0;
};

// Port I/O: one handler pair per port range; widths 8 and 32.
class IoBus {
 public:
  using Reader = std::function<uint32_t(uint16_t port, int width)>;
  using Writer = std::function<void(uint16_t port, int width, uint32_t value)>;
  struct Access {
    bool write;
    uint16_t port;
    int width;
    uint32_t value;
  };

  void Attach(uint16_t first, uint16_t count, Reader reader, Writer writer);
  uint32_t Read(uint16_t port, int width);
  void Write(uint16_t port, int width, uint32_t value);

  // Optional access log (for tests that check port order).
  void SetLogging(bool on) { logging_ = on; }
  const std::vector<Access> &Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  void Clear() {
    ranges_.clear();
    log_.clear();
  }

 private:
  struct Range {
    uint16_t first, count;
    Reader reader;
    Writer writer;
  };
  std::vector<Range> ranges_;
  bool logging_ = false;
  std::vector<Access> log_;
};

}  // namespace sim
