// The embedded default disk: an image file generated on the fly with a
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
// Writes the whole default image to `path`.
bool WriteDefaultImage(const std::string &path, uint32_t blockSize, uint64_t blocks);

// What block 0 says as an MBR, in words ("no MBR signature" when it is none).
std::string DescribeMbr(const std::vector<uint8_t> &block0);

// A private copy of `from` (a temporary file), so writes leave the original alone.
bool CopyFile(const std::string &from, const std::string &to);
// A fresh temporary file name; the file exists, empty.
std::string TemporaryPath(const char *stem);

}  // namespace tool
