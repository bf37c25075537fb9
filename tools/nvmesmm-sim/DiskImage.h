// The embedded default disk: blocks generated as they are read, with a
// layout a reader recognises at once.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// First partition of the embedded default.
constexpr uint64_t kDefaultPartitionStart = 64;

// LBA 0 holds an MBR (boot signature 55 AA, one partition of type 0x83 from
// LBA 64 to the end); every other block starts with "NVMESMM LBA xxxxxxxx"
// and continues with a byte pattern of its own.
std::vector<uint8_t> DefaultBlock(uint64_t lba, uint32_t blockSize, uint64_t blocks);

// What block 0 says as an MBR, in words ("no MBR signature" when it is none).
std::string DescribeMbr(const std::vector<uint8_t> &block0);

}  // namespace tool
