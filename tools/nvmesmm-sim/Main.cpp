// nvmesmm-sim: a whole boot of the driver on the simulated SMM platform,
// with a readable report of every step.
//
// Without arguments it boots against an embedded default disk (generated on
// the fly: an MBR and a tagged pattern in every block) and runs a default
// set of INT13 requests. Options choose the disk image, the namespace
// format, MDTS, the requests; --help lists them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Boot.h"

namespace {

void Usage(FILE *to) {
  std::fprintf(to, "usage: nvmesmm-sim [options]\n"
                   "Boots NvmeSmm on the simulated SMM platform: start-up, hand-off of one NVMe controller by the\n"
                   "DXE peer, End of DXE, Ready to boot, Legacy boot, an Identify through the command protocol,\n"
                   "INT13 requests through software SMI 0x42, and the CMOS checkpoint history.\n"
                   "\n"
                   "  --image PATH          raw disk image for namespace 1 (default: a generated one)\n"
                   "  --write-through       let INT13 writes reach PATH (default: a private copy takes them)\n"
                   "  --format F            plain | extended | separate | pi | pi-extended   (default plain)\n"
                   "  --block-size N        512 or 4096 (default 512)\n"
                   "  --metadata N          metadata bytes per block of the metadata formats (default 8)\n"
                   "  --blocks N            size of the generated disk in blocks (default 2048)\n"
                   "  --mdts N              the controller's MDTS, 2^N pages a command, 0 = no limit (default 5)\n"
                   "  --io-align N          IoAlign the DXE driver reports for the namespace (default 4)\n"
                   "  --read LBA:COUNT[:unaligned]    an INT13 read (repeatable; replaces the default set)\n"
                   "  --write LBA:COUNT[:unaligned]   an INT13 write (repeatable; replaces the default set)\n"
                   "  --no-legacy           a platform without legacy boot support\n"
                   "  --dump-cmos FILE      write the 256-byte extended CMOS bank to FILE (see cmos-decode)\n"
                   "  --help                this text\n"
                   "\n"
                   "Exit status: 0 when the boot went through, every completed request's data matched and\n"
                   "nothing was misused; 1 otherwise; 2 for bad arguments.\n");
}

bool Number(const char *text, uint64_t &value) {
  char *end = nullptr;
  value = std::strtoull(text, &end, 0);
  return end != text && *end == '\0';
}

bool ParseRequest(const std::string &text, bool write, tool::Int13Request &request) {
  request = {};
  request.write = write;
  const size_t first = text.find(':');
  if (first == std::string::npos)
    return false;
  const size_t second = text.find(':', first + 1);
  uint64_t lba = 0, count = 0;
  if (!Number(text.substr(0, first).c_str(), lba))
    return false;
  if (!Number(text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1).c_str(),
              count) ||
      count > 0xFFFF) {
    return false;
  }
  if (second != std::string::npos) {
    if (text.substr(second + 1) != "unaligned")
      return false;
    request.unaligned = true;
  }
  request.lba = lba;
  request.blocks = (uint16_t)count;
  return true;
}

bool ParseFormat(const std::string &text, tool::NamespaceFormat &format) {
  static const struct {
    const char *name;
    tool::NamespaceFormat format;
  } names[] = {{"plain", tool::NamespaceFormat::Plain},
               {"extended", tool::NamespaceFormat::Extended},
               {"separate", tool::NamespaceFormat::Separate},
               {"pi", tool::NamespaceFormat::Protected},
               {"pi-extended", tool::NamespaceFormat::ProtectedExtended}};
  for (const auto &n : names) {
    if (text == n.name) {
      format = n.format;
      return true;
    }
  }
  return false;
}

bool Parse(int argc, char **argv, tool::BootOptions &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    const char *value = hasValue ? argv[i + 1] : "";
    uint64_t n = 0;
    bool good = true;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (arg == "--write-through") {
      o.writeThrough = true;
      continue;
    } else if (arg == "--no-legacy") {
      o.legacySupport = false;
      continue;
    } else if (!hasValue) {
      good = false;
    } else if (arg == "--image") {
      o.imagePath = value;
    } else if (arg == "--dump-cmos") {
      o.dumpCmosPath = value;
    } else if (arg == "--format") {
      good = ParseFormat(value, o.format);
    } else if (arg == "--block-size") {
      good = Number(value, n) && (n == 512 || n == 4096);
      o.blockSize = (uint32_t)n;
    } else if (arg == "--metadata") {
      good = Number(value, n) && n >= 8 && n <= 128 && n % 8 == 0;
      o.metadataSize = (uint16_t)n;
    } else if (arg == "--blocks") {
      good = Number(value, n) && n >= 1 && n <= (1u << 24);
      o.defaultBlocks = n;
    } else if (arg == "--mdts") {
      good = Number(value, n) && n <= 10;
      o.mdts = (uint8_t)n;
    } else if (arg == "--io-align") {
      good = Number(value, n) && n <= 0xFFFFFFFFu;
      o.ioAlign = (uint32_t)n;
    } else if (arg == "--read" || arg == "--write") {
      tool::Int13Request request;
      good = ParseRequest(value, arg == "--write", request);
      o.requests.push_back(request);
    } else {
      std::fprintf(stderr, "nvmesmm-sim: unknown argument '%s'\n", arg.c_str());
      Usage(stderr);
      return false;
    }
    if (!good) {
      std::fprintf(stderr, "nvmesmm-sim: bad or missing value for %s\n", arg.c_str());
      Usage(stderr);
      return false;
    }
    ++i;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  tool::BootOptions options;
  if (!Parse(argc, argv, options)) {
    return 2;
  }
  return tool::RunBoot(options);
}
