// nvmesmm-sim: a whole boot of the driver on the simulated SMM platform,
// with a readable report of every step.
//
// Without arguments it boots against an embedded default disk (generated on
// the fly: an MBR and a tagged pattern in every block) and runs a default
// set of INT13 requests. Options choose the disk image, the namespace
// format, MDTS, the requests, faults of the controller model, a trace of
// every NVMe command and a JSON report; --help lists them.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Boot.h"
#include "sim/VirtualClock.h"

namespace {

constexpr const char *kDescription =
    "Boots NvmeSmm on the simulated SMM platform: start-up, hand-off of one NVMe controller by the DXE peer, End of\n"
    "DXE, Ready to boot, Legacy boot, an Identify through the command protocol, INT13 requests through software SMI\n"
    "0x42, and the CMOS checkpoint history.";

constexpr const char *kFooter =
    "Requests: --read/--write LBA:COUNT[:unaligned][:expect=RESULT]; without expect= a request is expected to be\n"
    "served when its blocks lie on the disk and to fail (read failed, write failed) when they run past its end,\n"
    "unless a --fault decides otherwise: a request whose command a fault takes is expected to end as the fault makes\n"
    "it end (a lost completion or a fatal controller fails it, and the controller is then failed: later requests are\n"
    "expected to be refused without a command); the report says what the driver did about each fault.\n"
    "\n"
    "Exit status: 0 when the boot went through, every request ended as expected (with its data matching when it was\n"
    "served), every fault was reached and nothing was misused; 1 otherwise; 2 for bad arguments or a disk image that\n"
    "cannot be used.";

// Base 0 lets strtoull pick the base from the prefix, so "64", "0x40" and "0100" all give 64. A
// leading sign is refused first, because strtoull would take "-1" and return 2^64 - 1. On failure
// value may already have been overwritten, so callers must look at the result before using it.
bool Number(const std::string &text, uint64_t &value) {
  if (text.empty() || text[0] == '-' || text[0] == '+')
    return false;
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise make a good number fail.
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 0);
  // The whole text has to be consumed: "64k" stops at the k and is refused, and so is text without
  // any digit.
  return errno == 0 && *end == '\0';
}

// A validator that takes a number in [low, high] (and, with `also`, only
// values it accepts) and says what is allowed otherwise.
template <typename T>
CLI::Validator NumberIn(T &into, uint64_t low, uint64_t high, const std::string &allowed,
                        bool (*also)(uint64_t) = nullptr) {
  // The validator also does the storing, since the options that use it have no variable bound to
  // them. It keeps a reference to into, which therefore has to outlive the parse. CLI11 takes an
  // empty string as accepted and other text as the error message.
  return CLI::Validator(
      [&into, low, high, allowed, also](std::string &text) -> std::string {
        uint64_t n = 0;
        // Number runs first, so the range and also see only a fully parsed value. On refusal into
        // keeps what it held before.
        if (!Number(text, n) || n < low || n > high || (also != nullptr && !also(n)))
          return "'" + text + "' is not allowed; allowed: " + allowed;
        // The cast loses nothing only while high fits in T, so a caller that widens the range has
        // to check the field's type too.
        into = (T)n;
        return "";
      },
      "");
}

// The match is exact and case-sensitive. An unknown name leaves format untouched, and the caller
// words the error.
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

// LBA:COUNT[:unaligned][:expect=RESULT]
std::string ParseRequest(const std::string &text, bool write, tool::Int13Request &request) {
  request = {};
  request.write = write;
  std::vector<std::string> fields;
  size_t start = 0;
  // Splits at every colon and keeps empty fields: "64:8:unaligned" gives three fields, while "64:"
  // gives "64" and "", whose empty count Number then refuses.
  for (;;) {
    const size_t colon = text.find(':', start);
    fields.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos)
      break;
    start = colon + 1;
  }
  const std::string form = "write LBA:COUNT[:unaligned][:expect=RESULT], e.g. 64:8 or 2047:2:expect=read-failed";
  if (fields.size() < 2)
    return "'" + text + "' is not a request; " + form;
  uint64_t lba = 0, count = 0;
  if (!Number(fields[0], lba))
    return "'" + fields[0] + "' is not a block number (LBA); " + form;
  // The limit of 65535 is what makes the cast to uint16_t below lossless. A count of 0 passes, so
  // a zero-block request can be made.
  if (!Number(fields[1], count) || count > 0xFFFF)
    return "'" + fields[1] + "' is not a block count; allowed: 0 to 65535 (INT13 counts in 16 bits)";
  for (size_t i = 2; i < fields.size(); i++) {
    // The options may come in either order. Each is taken only while its field still holds the
    // default, so a second "unaligned" falls through to the error at the end of the chain.
    if (fields[i] == "unaligned" && !request.unaligned) {
      request.unaligned = true;
    } else if (fields[i].rfind("expect=", 0) == 0 && request.expect == tool::kExpectDefault) {
      if (!tool::ParseInt13Result(fields[i].substr(7), request.expect))
        return "'" + fields[i].substr(7) + "' is not an INT13 result; allowed: " + tool::Int13ResultNames();
    } else {
      return "'" + fields[i] + "' is not understood; " + form;
    }
  }
  request.lba = lba;
  request.blocks = (uint16_t)count;
  return "";
}

// An image must be a readable regular file of whole blocks.
std::string CheckImage(const std::string &path, uint32_t blockSize) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return "--image " + path + ": cannot read it: " + std::strerror(errno);
  if (!S_ISREG(st.st_mode))
    return "--image " + path + ": not a regular file (a raw disk image is expected)";
  // stat succeeds on a file the user may not read, so the file is opened once as a test and closed
  // again at once.
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    return "--image " + path + ": cannot open it: " + std::strerror(errno);
  std::fclose(file);
  const uint64_t size = (uint64_t)st.st_size;
  // The first test is needed for an empty file, since 0 % blockSize is 0. With 512-byte blocks a
  // file of 1000 bytes leaves a remainder of 488 and is refused. blockSize must not be 0 here.
  if (size < blockSize || size % blockSize != 0) {
    return "--image " + path + ": " + std::to_string(size) + " bytes is not a whole number of " +
           std::to_string(blockSize) + "-byte blocks; allowed: a multiple of --block-size (" +
           std::to_string(blockSize) + "), at least one block";
  }
  return "";
}

// Returns the status for bad arguments, so that main can report and leave in one statement. The
// message goes to standard error and stays out of a report on standard output.
int Fail(const std::string &message) {
  std::fprintf(stderr, "nvmesmm-sim: %s\n(nvmesmm-sim --help lists the options)\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  tool::BootOptions o;
  CLI::App app(kDescription, "nvmesmm-sim");
  app.footer(std::string("Faults: --fault ") + tool::FaultHelp() + "\n" + kFooter + "\n");
  app.get_formatter()->column_width(34);

  app.add_option("--image", o.imagePath,
                 "raw disk image for namespace 1, read as the driver reads it, never copied (default: a generated "
                 "disk)")
      ->type_name("PATH");
  app.add_flag("--write-through", o.writeThrough,
               "let INT13 writes reach the --image file (default: they are kept in memory and the file is opened "
               "read-only)");
  app.add_option("--format", "plain | extended | separate | pi | pi-extended (default plain)")
      ->type_name("F")
      ->check(CLI::Validator(
          [&o](std::string &text) -> std::string {
            return ParseFormat(text, o.format)
                       ? ""
                       : "'" + text + "' is not a namespace format; allowed: plain, extended, separate, pi, pi-extended";
          },
          ""));
  app.add_option("--block-size", "512 or 4096 (default 512)")
      ->type_name("N")
      ->check(NumberIn(o.blockSize, 512, 4096, "512 or 4096", [](uint64_t n) { return n == 512 || n == 4096; }));
  app.add_option("--metadata", "metadata bytes per block of the metadata formats, 8 to 128 in steps of 8 (default 8)")
      ->type_name("N")
      ->check(NumberIn(o.metadataSize, 8, 128, "8 to 128, a multiple of 8", [](uint64_t n) { return n % 8 == 0; }));
  app.add_option("--blocks", "size of the generated disk in blocks, 1 to 16777216 (default 2048)")
      ->type_name("N")
      ->check(NumberIn(o.defaultBlocks, 1, 1u << 24, "1 to 16777216"));
  app.add_option("--mdts", "the controller's MDTS: 2^N pages a command, 0 to 10, 0 = no limit (default 5)")
      ->type_name("N")
      ->check(NumberIn(o.mdts, 0, 10, "0 to 10"));
  app.add_option("--io-align", "IoAlign the DXE driver reports for the namespace, 0 to 4294967295 (default 4)")
      ->type_name("N")
      ->check(NumberIn(o.ioAlign, 0, 0xFFFFFFFFull, "0 to 4294967295"));
  app.add_option("--latency", "how long the controller takes for each command: 250ms, 1500us or PM-timer ticks "
                               "(default 0: done inside the doorbell write)")
      ->type_name("TIME")
      ->check(CLI::Validator(
          [&o](std::string &text) -> std::string {
            uint64_t ticks = 0;
            if (!tool::ParseTicks(text, ticks) || ticks > 60 * sim::VirtualClock::kTicksPerSecond)
              return "'" + text + "' is not allowed; allowed: 250ms, 1500us or PM-timer ticks, up to 60 s";
            o.latencyTicks = ticks;
            return "";
          },
          ""));
  for (const bool write : {false, true}) {
    app.add_option_function<std::string>(
           write ? "--write" : "--read",
           [&o, write](const std::string &text) {
             tool::Int13Request request;
             const std::string error = ParseRequest(text, write, request);
             if (!error.empty())
               throw CLI::ValidationError(write ? "--write" : "--read", error);
             o.requests.push_back(request);
           },
           write ? "an INT13 write (repeatable; the requests replace the default set, in the order given)"
                 : "an INT13 read (repeatable; the requests replace the default set, in the order given)")
        ->type_name("LBA:COUNT[:unaligned][:expect=RESULT]")
        ->trigger_on_parse()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  app.add_flag_function(
      "--no-legacy", [&o](int64_t) { o.legacySupport = false; }, "a platform without legacy boot support");
  app.add_option("--dump-cmos", o.dumpCmosPath, "write the 256-byte extended CMOS bank to FILE (see cmos-decode)")
      ->type_name("FILE");
  app.add_flag("--trace", o.trace, "print every NVMe command the controller model saw, under the step that sent it");
  app.add_option_function<std::string>(
         "--fault",
         [&o](const std::string &text) {
           tool::FaultSpec spec;
           std::string error;
           if (!tool::ParseFault(text, spec, error))
             throw CLI::ValidationError("--fault", error);
           o.faults.push_back(spec);
         },
         "a fault of the controller model on one command (repeatable; see Faults below)")
      ->type_name("KIND[=VALUE]@[QUEUE:]N[+]")
      ->trigger_on_parse()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--json", o.jsonPath, "write the report as JSON to FILE (- : standard output; the text then goes to "
                                       "standard error)")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError &error) {
    return Fail(error.what());
  }

  // Options that would be ignored are refused, with the reason.
  const bool metadataFormat = o.format != tool::NamespaceFormat::Plain;
  if (app.count("--metadata") && !metadataFormat)
    return Fail("--metadata applies only to the metadata formats (--format extended, separate, pi or pi-extended)");
  if (app.count("--write-through") && o.imagePath.empty())
    return Fail("--write-through applies only with --image (the generated disk is always private)");
  if (app.count("--blocks") && !o.imagePath.empty())
    return Fail("--blocks sets the size of the generated disk; with --image the image's size decides");
  if (!o.legacySupport) {
    for (const tool::FaultSpec &f : o.faults) {
      if (f.queue == 1)
        return Fail("--fault " + f.text + ": with --no-legacy no I/O command is sent; allowed: admin faults "
                    "(KIND@admin:N)");
    }
  }
  if (!o.imagePath.empty()) {
    const std::string error = CheckImage(o.imagePath, o.blockSize);
    if (!error.empty())
      return Fail(error);
  }
  return tool::RunBoot(o);
}
