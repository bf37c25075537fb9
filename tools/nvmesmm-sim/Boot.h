// The whole simulated boot: start-up, hand-off of one modelled controller by
// the DXE peer, the boot phases, another SMM driver's Identify through the
// command protocol, the INT13 requests, the CMOS checkpoint history.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tool {

enum class NamespaceFormat { Plain, Extended, Separate, Protected, ProtectedExtended };

struct Int13Request {
  bool write = false;
  uint64_t lba = 0;
  uint16_t blocks = 1;
  bool unaligned = false;
  std::string note;  // shown after the request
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
  bool legacySupport = true;
  std::vector<Int13Request> requests;  // empty: the default set
  std::string dumpCmosPath;
};

const char *FormatName(NamespaceFormat format);

// Runs the boot and prints the report. 0: the boot went through with every
// successful request's data matching and nothing misused; 1 otherwise.
int RunBoot(const BootOptions &options);

}  // namespace tool
