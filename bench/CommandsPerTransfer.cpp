// Commands per transfer against the least number the controller's limits
// allow. For every combination of page size, block size, metadata layout,
// MDTS, request size and buffer offset, a read and a write go through
// NvmeReadWriteBlocks against the controller model; the model counts the
// NVMe commands it fetched. The least number is worked out here from the
// limits alone, without any driver code:
//
//   - MDTS: MemoryPageSizeMin x 2^MDTS bytes of host-side transfer per
//     command (extended LBAs count their inline metadata); a controller that
//     reports MDTS 0 sets none, and the driver's documented rule for that
//     case, 1024 blocks (BS x 1024 bytes of data) per command, stands in;
//   - one PRP list per command, never chained: the first page's remainder
//     plus one page per list slot, and the list page holds
//     min(P / 8, 4096 / 8) slots;
//   - NLB is 16 bits: at most 65536 blocks;
//   - the 2 MiB metadata buffer: data plus metadata of the step for extended
//     LBAs, the metadata alone for a separate metadata buffer.
//
// A second least, with MDTS 0 left unlimited (no 1024-block rule), is
// reported beside it, so what that rule costs stays in view.
//
// Cutting greedily (each command as many whole blocks as the limits allow
// from where the last one ended) gives the least count: the furthest end a
// command can reach never moves back as its start moves forward, so no
// shorter command can set up a longer one after it.
//
// Output: a Markdown table on stdout; the exit status is 1 when a transfer
// failed or the model saw a protocol violation.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Nvme/Command.h"
#include "bench/BenchPlatform.h"
#include "transfer/BlockTransfer.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t kMetadataBuffer = 2 * MiB;
constexpr uint64_t kListPageBytes = 4096;
constexpr uint64_t kMaxBlocks = 65536;
// The driver's step when the controller reports no MDTS.
constexpr uint64_t kBlocksWithoutMdts = 1024;

enum class Layout { None, Separate, Extended, Extended64, Protection };
struct LayoutInfo {
  Layout layout;
  const char *name;
  uint16_t ms;
  bool extended;
  uint8_t pi;
};
const LayoutInfo kLayouts[] = {
    {Layout::None, "none", 0, false, 0},
    {Layout::Separate, "separate MS 8", 8, false, 0},
    {Layout::Extended, "extended MS 8", 8, true, 0},
    {Layout::Extended64, "extended MS 64", 64, true, 0},
    {Layout::Protection, "PI type 1, MS 8", 8, false, 1},
};

struct Limits {
  uint64_t pageSize;   // P (the controller's page size, = MemoryPageSizeMin here)
  uint64_t blockSize;  // BS
  const LayoutInfo *layout;
  uint8_t mdts;
  bool noMdtsRule;  // MDTS 0: steps of kBlocksWithoutMdts blocks
};

// Bytes per block in the buffer the controller reads or writes.
uint64_t WireBytes(const Limits &l) {
  // With PRACT and metadata of exactly the 8 protection bytes, the
  // controller inserts and strips them: nothing but data crosses.
  if (l.layout->pi != 0 && l.layout->ms == 8)
    return l.blockSize;
  return l.blockSize + (l.layout->extended ? l.layout->ms : 0);
}

bool MetadataMoves(const Limits &l) { return l.layout->ms != 0 && !(l.layout->pi != 0 && l.layout->ms == 8); }

// Most whole blocks one command may move when its data start at `address`.
uint64_t MostBlocks(const Limits &l, uint64_t address) {
  const uint64_t w = WireBytes(l);
  uint64_t blocks = kMaxBlocks;
  auto cap = [&blocks](uint64_t b) { blocks = b < blocks ? b : blocks; };
  if (l.mdts != 0)
    cap((l.pageSize << l.mdts) / w);
  if (l.mdts == 0 && l.noMdtsRule)
    cap(kBlocksWithoutMdts);
  const uint64_t slots = (l.pageSize / 8) < (kListPageBytes / 8) ? l.pageSize / 8 : kListPageBytes / 8;
  cap(((l.pageSize - address % l.pageSize) + slots * l.pageSize) / w);
  if (MetadataMoves(l)) {
    cap(l.layout->extended ? kMetadataBuffer / w : kMetadataBuffer / l.layout->ms);
  }
  return blocks;
}

// bounceAddress: where an extended-LBA step's data start (every step starts
// again at the bounce buffer's first byte); 0 when the caller's buffer is used.
uint64_t LeastCommands(const Limits &l, uint64_t bytes, uint64_t buffer, uint64_t bounceAddress) {
  uint64_t left = bytes / l.blockSize, position = buffer, commands = 0;
  const bool bounce = MetadataMoves(l) && l.layout->extended;
  while (left != 0) {
    uint64_t n = MostBlocks(l, bounce ? bounceAddress : position);
    if (n == 0)
      return 0;  // not one block fits: no transfer is possible
    n = n < left ? n : left;
    left -= n;
    position += n * l.blockSize;
    commands++;
  }
  return commands;
}

struct Row {
  Limits limits;
  uint64_t bytes;
  uint64_t offset;
  uint64_t read, write, least;
  uint64_t leastUnlimited;  // with MDTS 0 setting no limit at all
};

std::string Size(uint64_t bytes) {
  char text[32];
  if (bytes % MiB == 0) {
    snprintf(text, sizeof text, "%" PRIu64 " MiB", bytes / MiB);
  } else {
    snprintf(text, sizeof text, "%" PRIu64 " KiB", bytes / KiB);
  }
  return text;
}

}  // namespace

int main() {
  const uint64_t pageSizes[] = {4096, 65536};
  const uint32_t blockSizes[] = {512, 4096};
  const uint8_t mdtsValues[] = {0, 5, 9, 12};
  const uint64_t requests[] = {4 * KiB, 128 * KiB, 1 * MiB + 4 * KiB, 3 * MiB, 33 * MiB};
  const uint64_t offsets[] = {0, 512};
  const uint64_t largest = 33 * MiB;

  std::vector<Row> rows;
  bool failed = false;
  for (uint64_t page : pageSizes) {
    for (uint32_t bs : blockSizes) {
      for (const LayoutInfo &layout : kLayouts) {
        for (uint8_t mdts : mdtsValues) {
          bench::BenchSetup setup;
          const uint8_t mps = (uint8_t)__builtin_ctzll(page / 4096);
          setup.controller.mpsMin = mps;
          setup.controller.mpsMax = mps;
          setup.controller.mdts = mdts;
          setup.controller.maxIoQueues = 1;
          auto &ns = setup.namespaces[0];
          ns.blockSize = bs;
          ns.metadataSize = layout.ms;
          ns.extendedLba = layout.extended;
          ns.piType = layout.pi;
          ns.capacityBlocks = largest / bs + 64;
          bench::BenchPlatform platform(setup);
          if (!platform.Error().empty()) {
            fprintf(stderr, "P %" PRIu64 " BS %u %s MDTS %u: %s\n", page, bs, layout.name, mdts,
                    platform.Error().c_str());
            failed = true;
            continue;
          }
          NVME_NAMESPACE_RECORD *nsr = platform.Namespace();
          const Limits limits{page, bs, &layout, mdts, true};
          Limits unlimited = limits;
          unlimited.noMdtsRule = false;
          for (uint64_t bytes : requests) {
            for (uint64_t offset : offsets) {
              uint8_t *buffer = platform.DxeBuffer(bytes, offset);
              uint64_t counts[2] = {0, 0};
              const uint8_t opcodes[2] = {NVME_IO_READ, NVME_IO_WRITE};
              for (int d = 0; d < 2; d++) {
                platform.Model().ResetCounters();
                const EFI_STATUS status = NvmeReadWriteBlocks(nsr, nsr->NvmeBlockIO.Media->MediaId, 0, bytes,
                                                              (UINT64)(uintptr_t)buffer, opcodes[d]);
                counts[d] = platform.Model().IoCommandsSeen(opcodes[d]);
                if (status != EFI_SUCCESS) {
                  fprintf(stderr, "P %" PRIu64 " BS %u %s MDTS %u %s +%" PRIu64 " op %u: status 0x%" PRIx64 "\n", page,
                          bs, layout.name, mdts, Size(bytes).c_str(), offset, opcodes[d], (uint64_t)status);
                  failed = true;
                }
              }
              platform.Platform().FreeDxe(buffer);
              const uint64_t least = LeastCommands(limits, bytes, (uint64_t)(uintptr_t)buffer + 0 * offset,
                                                   (uint64_t)(uintptr_t)nsr->ExtendedLBAMapped);
              const uint64_t leastUnlimited = LeastCommands(unlimited, bytes, (uint64_t)(uintptr_t)buffer + 0 * offset,
                                                            (uint64_t)(uintptr_t)nsr->ExtendedLBAMapped);
              rows.push_back({limits, bytes, offset, counts[0], counts[1], least, leastUnlimited});
            }
          }
          for (const auto &v : platform.Model().Violations()) {
            fprintf(stderr, "P %" PRIu64 " BS %u %s MDTS %u: model violation %s: %s\n", page, bs, layout.name, mdts,
                    sim::NvmeViolationName(v.kind), v.detail.c_str());
            failed = true;
          }
        }
      }
    }
  }

  // One line per configuration; one column per request size, each cell
  // "commands / least" for a page-aligned buffer and for one 512 bytes past
  // a page boundary (reads; writes are checked equal).
  double worst = 0, worstUnlimited = 0;
  uint64_t above = 0, total = 0;
  printf("| P | BS | metadata | MDTS |");
  for (uint64_t bytes : requests)
    printf(" %s |", Size(bytes).c_str());
  printf(" worst ratio | worst ratio, MDTS 0 unlimited |\n|---|---|---|---|");
  for (size_t i = 0; i < sizeof requests / sizeof requests[0]; i++)
    printf("---|");
  printf("---|---|\n");
  for (size_t i = 0; i < rows.size();) {
    const Row &first = rows[i];
    printf("| %s | %" PRIu64 " | %s | %u |", Size(first.limits.pageSize).c_str(), first.limits.blockSize,
           first.limits.layout->name, first.limits.mdts);
    double rowWorst = 0, rowUnlimited = 0;
    for (size_t r = 0; r < sizeof requests / sizeof requests[0]; r++) {
      printf(" ");
      for (size_t o = 0; o < sizeof offsets / sizeof offsets[0]; o++, i++) {
        const Row &row = rows[i];
        const uint64_t worstCount = row.read > row.write ? row.read : row.write;
        const double ratio = row.least != 0 ? (double)worstCount / (double)row.least : 0;
        rowWorst = ratio > rowWorst ? ratio : rowWorst;
        const double unlimitedRatio = row.leastUnlimited != 0 ? (double)worstCount / (double)row.leastUnlimited : 0;
        rowUnlimited = unlimitedRatio > rowUnlimited ? unlimitedRatio : rowUnlimited;
        total++;
        if (ratio > 1.0 || row.read != row.write)
          above++;
        if (row.read != row.write) {
          printf("%" PRIu64 "r/%" PRIu64 "w", row.read, row.write);
        } else {
          printf("%" PRIu64, row.read);
        }
        printf("/%" PRIu64 "%s", row.least, o + 1 < sizeof offsets / sizeof offsets[0] ? " · " : "");
      }
      printf(" |");
    }
    worst = rowWorst > worst ? rowWorst : worst;
    worstUnlimited = rowUnlimited > worstUnlimited ? rowUnlimited : worstUnlimited;
    printf(" %s%.2f%s | %.2f |\n", rowWorst > 1.0 ? "**" : "", rowWorst, rowWorst > 1.0 ? "**" : "", rowUnlimited);
  }
  printf("\nTransfers measured: %" PRIu64 " (each read and written); above the least: %" PRIu64
         "; worst ratio %.2f; worst ratio with MDTS 0 left unlimited %.2f.\n",
         total, above, worst, worstUnlimited);
  return failed ? 1 : 0;
}
