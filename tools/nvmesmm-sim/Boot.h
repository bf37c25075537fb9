// The whole simulated boot: start-up, hand-off of one modelled controller by
// the DXE peer, the boot phases, another SMM driver's Identify through the
// command protocol, the INT13 requests, the CMOS checkpoint history.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Faults.h"

namespace tool {

enum class NamespaceFormat { Plain, Extended, Separate, Protected, ProtectedExtended };

// An expected INT13 result: a one-byte status code, or no SMI handler at all.
constexpr int kExpectDefault = -1;
constexpr int kExpectNoHandler = 0x100;

struct Int13Request {
  bool write = false;
  uint64_t lba = 0;
  uint16_t blocks = 1;
  bool unaligned = false;
  int expect = kExpectDefault;  // kExpectDefault: worked out from the disk and the platform
  std::string note;             // shown after the request
};

struct BootOptions {
  std::string imagePath;      // empty: the embedded default
  bool writeThrough = false;  // writes reach the named image (else a private copy)
  NamespaceFormat format = NamespaceFormat::Plain;
  uint32_t blockSize = 512;
  uint16_t metadataSize = 8;  // for the metadata formats
  uint64_t defaultBlocks = 2048;
  uint8_t mdts = 5;
  uint32_t ioAlign = 4;
  uint64_t latencyTicks = 0;  // 0: a command completes inside its doorbell write
  bool legacySupport = true;
  std::vector<Int13Request> requests;  // empty: the default set
  std::string dumpCmosPath;
  bool trace = false;             // every NVMe command the model saw, in the report
  std::vector<FaultSpec> faults;  // injected after the hand-off
  std::string jsonPath;           // "-": standard output (the text report then goes to standard error)
};

const char *FormatName(NamespaceFormat format);
// INT13 result names for --read/--write ...:expect=NAME and the report.
const char *Int13ResultName(int code);
bool ParseInt13Result(const std::string &text, int &code);
const char *Int13ResultNames();

// Runs the boot and prints the report. 0: the boot went through, every
// request ended as expected (successful ones with their data matching) and
// nothing was misused; 1 otherwise; 2 when the disk image cannot be prepared.
int RunBoot(const BootOptions &options);

}  // namespace tool
