// cmos-decode: prints the CMOS checkpoint history held in a dump of the
// extended CMOS bank (256 bytes, index 0 first), such as the one
// `nvmesmm-sim --dump-cmos FILE` writes.
//
//   cmos-decode FILE       ("-" reads the dump from standard input)
#include <cstdio>
#include <cstring>
#include <vector>

#include "cmos/CmosHistory.h"

namespace {

void Usage(FILE *to) {
  std::fprintf(to, "usage: cmos-decode FILE\n"
                   "Decodes a 256-byte dump of the extended CMOS bank (\"-\" for standard input) into the\n"
                   "checkpoint history: slot, GUID prefix, checksum byte, month/day hour:minute.\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  if (argc != 2) {
    Usage(stderr);
    return 2;
  }
  const bool fromStdin = std::strcmp(argv[1], "-") == 0;
  FILE *in = fromStdin ? stdin : std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "cmos-decode: cannot open %s\n", argv[1]);
    return 2;
  }
  std::vector<unsigned char> bank(cmos::kBankSize + 1);
  const size_t got = std::fread(bank.data(), 1, bank.size(), in);
  if (!fromStdin)
    std::fclose(in);
  if (got != cmos::kBankSize) {
    std::fprintf(stderr, "cmos-decode: %s holds %zu%s bytes; a CMOS bank dump is exactly %zu\n", argv[1], got,
                 got > cmos::kBankSize ? " or more" : "", cmos::kBankSize);
    return 2;
  }
  std::printf("CMOS checkpoint history (%s)\n", fromStdin ? "standard input" : argv[1]);
  for (const std::string &line : cmos::Describe(cmos::Decode(bank.data()))) {
    std::printf("  %s\n", line.c_str());
  }
  return 0;
}
