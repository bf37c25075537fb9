// nvmesmm-sim: runs the driver on the simulated SMM platform and prints a
// readable account of what happened.
//
//   nvmesmm-sim [--no-buffer-validation] [--pm-timer-port PORT]
//
// Today the run is the driver's start-up: load (ModuleEntry), then what the
// SMM core now holds for it. Later phases of a boot are added as further
// steps of the same run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Report.h"
#include "sim/SmmPlatform.h"

// The image entry point, the one symbol an SMM core knows of a driver.
extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

struct Options {
  sim::PlatformConfig platform;
};

void Usage(FILE *to) {
  std::fprintf(to,
               "usage: nvmesmm-sim [--no-buffer-validation] [--pm-timer-port PORT]\n"
               "Loads NvmeSmm into the simulated SMM platform and reports what it registered and installed.\n");
}

bool Parse(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-buffer-validation") {
      options.platform.bufferValidationPresent = false;
    } else if (arg == "--pm-timer-port" && i + 1 < argc) {
      options.platform.pmTimerPort = (uint16_t)std::strtoul(argv[++i], nullptr, 0);
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "nvmesmm-sim: unknown argument '%s'\n", arg.c_str());
      Usage(stderr);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    return 2;
  }

  sim::SmmPlatform platform(options.platform);
  tool::Report report(platform);

  // Step 1: the SMM core loads the image and calls its entry point once.
  report.BeforeLoad();
  const EFI_STATUS status = ModuleEntry(platform.ImageHandle(), platform.SystemTable());
  report.StartUp(status);

  return report.Clean() && !EFI_ERROR(status) ? 0 : 1;
}
