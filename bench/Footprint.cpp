// Image footprint and SMRAM use.
//
//   image   the size of NvmeSmm.efi (path given as the first argument) against
//           the 24 KiB it may take, with its sections;
//   SMRAM   the pool bytes the driver holds (requested sizes of live
//           allocations) after start-up, and the growth across hand-offs:
//           a controller with one namespace and one with two, both measured
//           here, give the cost of the controller record and of each
//           namespace record by difference.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "bench/BenchPlatform.h"

namespace {

struct Section {
  char name[9];
  uint32_t virtualSize, rawSize;
};

// Sections of a PE32+ image, from its headers.
std::vector<Section> Sections(const std::vector<uint8_t> &image) {
  std::vector<Section> out;
  auto u16 = [&](size_t o) { return (uint32_t)image[o] | ((uint32_t)image[o + 1] << 8); };
  auto u32 = [&](size_t o) { return u16(o) | (u16(o + 2) << 16); };
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z')
    return out;
  const size_t pe = u32(0x3C);
  if (pe + 24 > image.size())
    return out;
  const uint32_t count = u16(pe + 6), optional = u16(pe + 20);
  size_t at = pe + 24 + optional;
  for (uint32_t i = 0; i < count && at + 40 <= image.size(); i++, at += 40) {
    Section s{};
    std::memcpy(s.name, &image[at], 8);
    s.virtualSize = u32(at + 8);
    s.rawSize = u32(at + 16);
    out.push_back(s);
  }
  return out;
}

struct Use {
  uint64_t afterStart, afterHandOff;
};

bool Measure(size_t namespaces, Use &use) {
  bench::BenchSetup setup;
  setup.handOff = false;
  setup.namespaces.resize(namespaces);
  for (size_t i = 0; i < namespaces; i++)
    setup.namespaces[i].nsid = (uint32_t)(i + 1);
  bench::BenchPlatform platform(setup);
  if (!platform.Error().empty())
    return false;
  use.afterStart = platform.Platform().PoolStats().bytesInUse;
  if (platform.HandOff() != EFI_SUCCESS)
    return false;
  use.afterHandOff = platform.Platform().PoolStats().bytesInUse;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int status = 0;
  if (argc > 1) {
    std::ifstream file(argv[1], std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (image.empty()) {
      fprintf(stderr, "cannot read %s\n", argv[1]);
      status = 1;
    } else {
      const double limit = 24 * 1024;
      printf("| image | bytes | KiB | ratio to 24 KiB |\n|---|---|---|---|\n");
      printf("| NvmeSmm.efi | %zu | %.1f | %.2f |\n", image.size(), image.size() / 1024.0, image.size() / limit);
      printf("\n| section | virtual size | bytes in file |\n|---|---|---|\n");
      for (const Section &s : Sections(image)) {
        printf("| %s | %u | %u |\n", s.name, s.virtualSize, s.rawSize);
      }
      printf("\n");
    }
  }

  Use one{}, two{};
  if (!Measure(1, one) || !Measure(2, two)) {
    fprintf(stderr, "platform or hand-off failed\n");
    return 1;
  }
  const uint64_t perNamespace = (two.afterHandOff - two.afterStart) - (one.afterHandOff - one.afterStart);
  const uint64_t perController = (one.afterHandOff - one.afterStart) - perNamespace;
  printf("| SMRAM pool held by the driver | bytes |\n|---|---|\n");
  printf("| after start-up (range table, default records) | %" PRIu64 " |\n", one.afterStart);
  printf("| hand-off of a controller with 1 namespace | %" PRIu64 " |\n", one.afterHandOff - one.afterStart);
  printf("| hand-off of a controller with 2 namespaces | %" PRIu64 " |\n", two.afterHandOff - two.afterStart);
  printf("| per controller (record, queue-state and scratch copies) | %" PRIu64 " |\n", perController);
  printf("| per namespace | %" PRIu64 " |\n", perNamespace);
  return status;
}
