#include "DiskImage.h"

#include <cstdio>
#include <cstring>

namespace tool {

namespace {

// Least significant byte first whatever the host, and `p` needs no alignment.
void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t Get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

}  // namespace

// `blockSize` must be at least 512, since block 0 is written up to offset 511.
std::vector<uint8_t> DefaultBlock(uint64_t lba, uint32_t blockSize, uint64_t blocks) {
  std::vector<uint8_t> block(blockSize);
  if (lba == 0) {
    // One primary partition entry at 0x1BE: not active, CHS fields left at
    // 0xFFFFFE (use the LBA fields), type 0x83, start and length in blocks.
    uint8_t *entry = &block[0x1BE];
    entry[1] = 0xFE, entry[2] = 0xFF, entry[3] = 0xFF;
    entry[4] = 0x83;
    entry[5] = 0xFE, entry[6] = 0xFF, entry[7] = 0xFF;
    Put32(entry + 8, (uint32_t)kDefaultPartitionStart);
    Put32(entry + 12, (uint32_t)(blocks > kDefaultPartitionStart ? blocks - kDefaultPartitionStart : 0));
    block[510] = 0x55, block[511] = 0xAA;
    return block;
  }
  // i * 7 repeats every 256 bytes; i >> 8 shifts each repeat. In LBA 1, offset 20 holds 0x0F and
  // offset 276 holds 0x10.
  for (uint32_t i = 0; i < blockSize; i++)
    block[i] = (uint8_t)(lba * 131 + i * 7 + (i >> 8));
  char tag[24];
  std::snprintf(tag, sizeof tag, "NVMESMM LBA %08llX", (unsigned long long)lba);
  std::memcpy(block.data(), tag, std::strlen(tag));
  return block;
}

std::string DescribeMbr(const std::vector<uint8_t> &block0) {
  if (block0.size() < 512 || block0[510] != 0x55 || block0[511] != 0xAA)
    return "no MBR signature";
  std::string text = "MBR signature 55 AA";
  int partitions = 0;
  for (int i = 0; i < 4; i++) {
    const uint8_t *entry = &block0[0x1BE + 16 * i];
    // Type 0 marks an unused slot. Later entries keep their slot number, so the numbers reported
    // may have gaps.
    if (entry[4] == 0)
      continue;
    char line[96];
    std::snprintf(line, sizeof line, "%s partition %d type 0x%02X at LBA %u, %u blocks", partitions ? ";" : ",", i + 1,
                  entry[4], Get32(entry + 8), Get32(entry + 12));
    text += line;
    partitions++;
  }
  return partitions ? text : text + ", no partitions";
}

}  // namespace tool
