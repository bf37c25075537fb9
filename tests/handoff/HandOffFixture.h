// A loaded driver on a fresh platform, one valid controller record and one
// valid namespace record built in DXE memory, and a register block at BAR0
// that answers CAP. A case mutates one field and sends the record through SMM
// communication to the registered hand-off handler.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Nvme/Records.h"
#include "sim/Buses.h"
#include "support/PlatformFixture.h"

namespace handofftest {

// BAR0 as far as the hand-off reads it: CAP, and a log of every access.
class CapRegisters : public sim::MmioDevice {
 public:
  uint64_t cap = 0;
  std::vector<uint64_t> reads;  // offsets, in order
  uint64_t writes = 0;
  uint32_t Read32(uint64_t offset) override;
  void Write32(uint64_t, uint32_t) override { writes++; }
};

// Everything a refused request must leave as it was.
struct DriverSnapshot {
  std::vector<uint8_t> cells;                         // the bytes of gNvmeSmm
  std::vector<std::vector<uint8_t>> controllers;      // bytes of each stored controller record
  std::vector<std::vector<const void *>> namespaces;  // each stored controller's list, in order
  uint64_t liveSmramAllocations = 0;
  uint64_t smmProtocols = 0;
  bool operator==(const DriverSnapshot &) const = default;
};

class HandOffTest : public testsupport::PlatformTest {
 protected:
  static constexpr uint64_t kBarWindow = 0x4000;
  // CAP of the modelled controller: MQES 1023, CQR, TO 20, NVM command set, DSTRD 0.
  static constexpr uint64_t kCap = 1023ULL | (1ULL << 16) | (20ULL << 24) | (1ULL << 37);
  static constexpr EFI_STATUS kRefusal = EFI_SECURITY_VIOLATION;  // what the platform's checks answer

  void SetUp() override;
  void TearDown() override;

  // Header + record, ready for SMM communication.
  static std::vector<uint8_t> Body(uint16_t controllerNumber, uint16_t namespaceFlag, uint8_t install,
                                   const void *record, size_t recordSize);
  std::vector<uint8_t> ControllerBody(uint16_t number = 0) const;
  std::vector<uint8_t> NamespaceBody(uint16_t number = 0, uint8_t install = 0) const;
  // Sends through the platform's SMM communication (a fresh guarded DXE buffer).
  EFI_STATUS Send(const std::vector<uint8_t> &body);
  // Sends the template controller and expects it stored in slot `number`.
  NVME_CONTROLLER_RECORD *StoreController(uint16_t number = 0);

  DriverSnapshot Snapshot() const;
  // Texts printed since the last ClearMessages().
  std::vector<std::string> Texts() const;

  uint64_t SmramStart() const;
  uint64_t SmramEnd() const;  // one past the last byte

  CapRegisters registers;
  uint64_t bar = 0;
  NVME_CONTROLLER_RECORD controller{};  // template: every pointer into DXE memory
  NVME_NAMESPACE_RECORD ns{};           // template
  EFI_BLOCK_IO_MEDIA *media = nullptr;  // the DXE media behind ns
  uint8_t *identify = nullptr;          // the DXE Identify Controller data behind controller
};

// Expected message texts, built independently of the driver's formatter.
std::string GuardMemoryMessage(uint64_t address, uint64_t length);
std::string GuardMmioMessage(uint64_t address, uint64_t length);
// printf-style with %s for the name and status, %x for a low-32-bit value.
std::string Format(const char *format, ...);
const char *StatusName(EFI_STATUS status);

}  // namespace handofftest
