// Shared pieces of the fuzz targets: the oracles every input is checked
// against (beyond the sanitizers), and a platform set up the way the targets
// need it.
//
// An oracle failure prints what broke and aborts, so libFuzzer reports the
// input as a crash and keeps it.
#pragma once
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/DriverState.h"
#include "core/ModuleEntry.h"
#include "engine/CommandEngine.h"
#include "sim/NvmeController.h"
#include "sim/SmmPlatform.h"

namespace fuzz {

[[noreturn]] inline void Fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "FUZZ ORACLE FAILED: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::abort();
}

#define FUZZ_CHECK(cond, ...)                                                                                          \
  do {                                                                                                                 \
    if (!(cond))                                                                                                       \
      ::fuzz::Fail(__VA_ARGS__);                                                                                       \
  } while (0)

// Counts of what the oracles actually checked, printed at exit when
// FUZZ_STATS is set, so a campaign shows that its data checks fired.
struct Counter {
  const char *name;
  uint64_t value = 0;
  explicit Counter(const char *n) : name(n) {}
  ~Counter() {
    if (std::getenv("FUZZ_STATS") != nullptr)
      std::fprintf(stderr, "fuzz-stat %s: %llu\n", name, (unsigned long long)value);
  }
  void operator++() { value++; }
};

// A one-in-(n + 1) choice that is false once the input is used up (the
// provider then answers the lower bound), so short inputs take the usual path.
inline bool Rare(FuzzedDataProvider &in, int n) { return in.ConsumeIntegralInRange<int>(0, n) == n; }

// SMRAM outside the driver's live allocations keeps its canary, and the
// platform saw no misuse (bad or double frees, stray physical reads).
inline void CheckPlatform(const sim::SmmPlatform &platform, const char *where) {
  for (const auto &damage : platform.CheckSmramIntegrity()) {
    Fail("%s: SMRAM damaged: %s", where, damage.c_str());
  }
  for (const auto &violation : platform.Violations()) {
    Fail("%s: platform violation: %s", where, violation.c_str());
  }
}

// The controller model saw nothing the host may not do.
inline void CheckModel(const sim::NvmeController &model, const char *where) {
  for (const auto &v : model.Violations()) {
    Fail("%s: model violation %s on queue %u: %s", where, sim::NvmeViolationName(v.kind), (unsigned)v.queueId,
         v.detail.c_str());
  }
}

// Every call into the driver must end within a budget of virtual-clock
// ticks: a wait that forgets its time-out shows up here long before the
// host-time limit of libFuzzer.
class TickBudget {
 public:
  TickBudget(sim::SmmPlatform &platform, uint64_t budget, const char *where)
      : platform_(platform), start_(platform.Clock().Now()), budget_(budget), where_(where) {}
  ~TickBudget() {
    const uint64_t spent = platform_.Clock().Now() - start_;
    FUZZ_CHECK(spent <= budget_, "%s: took %llu ticks, budget %llu", where_, (unsigned long long)spent,
               (unsigned long long)budget_);
  }

 private:
  sim::SmmPlatform &platform_;
  uint64_t start_;
  uint64_t budget_;
  const char *where_;
};

// The virtual clock moves this many ticks a PM-timer read on the fuzzers'
// platform (FuzzPlatformConfig).
constexpr uint64_t kTicksPerPmRead = 16;

// Ticks of one command's full time-out (TimeoutMs in the driver's polls),
// with room for the reads the polling itself costs. The driver's own
// commands wait kSmmCommandTimeoutMs.
inline uint64_t CommandBudgetTicks(uint64_t timeoutMs, uint64_t ticksPerRead = kTicksPerPmRead) {
  const uint64_t polls = timeoutMs * (1000 / kSmmCommandPollIntervalUs) + 1;
  const uint64_t stall = sim::VirtualClock::MicrosecondsToTicks(kSmmCommandPollIntervalUs);
  return polls * (stall + 4 * ticksPerRead + 64) + 100000;
}

// The real platform's buffer check refuses ranges that are not memory at
// all; the simulator's memory is the set of live host mappings. Without this
// a raw pointer from the fuzzer would be "outside SMRAM", pass the check and
// crash the host on the first touch, which says nothing about the driver.
// Low memory (the BDA word, the EBDA pointer) is reached through the host
// bus's physical reads of a word or a dword; anything longer there would be
// touched directly, and is no memory of the host.
inline bool BackedMemory(const sim::SmmPlatform &platform, uint64_t address, uint64_t length) {
  return platform.IsDxeBuffer(reinterpret_cast<const void *>(address), length) ||
         (sim::SmmPlatform::IsLowMemory(address, length) && length <= 4);
}
inline EFI_STATUS RefuseUnbacked(const sim::SmmPlatform &platform, sim::ValidationKind kind, uint64_t address,
                                 uint64_t length, EFI_STATUS computed) {
  if (kind == sim::ValidationKind::Memory && !EFI_ERROR(computed) && length != 0 &&
      !BackedMemory(platform, address, length)) {
    return EFI_ACCESS_DENIED;
  }
  return computed;
}
inline void RefuseUnbackedMemory(sim::SmmPlatform &platform) {
  sim::SmmPlatform *p = &platform;
  platform.SetValidationHook([p](sim::ValidationKind kind, uint64_t address, uint64_t length, EFI_STATUS computed) {
    return RefuseUnbacked(*p, kind, address, length, computed);
  });
}

// A small SMRAM (scans per input stay cheap) in two ranges, so membership is
// tested against more than one descriptor; the PM timer moves on a few
// microseconds per read so a one-second time-out costs little host time.
inline sim::PlatformConfig FuzzPlatformConfig() {
  sim::PlatformConfig config;
  config.smramRangeSizes = {96 * 1024, 32 * 1024};
  config.pmTimerStep = kTicksPerPmRead;
  return config;
}

// A freshly loaded driver on a fresh platform.
struct LoadedDriver {
  std::unique_ptr<sim::SmmPlatform> platform;

  // BeforeEntry sets the platform up before the driver starts (a protocol
  // missing, a service that fails); MayFail lets start-up then fail.
  explicit LoadedDriver(const sim::PlatformConfig &config = FuzzPlatformConfig(),
                        const std::function<void(sim::SmmPlatform &)> &beforeEntry = {}, bool mayFail = false) {
    ResetDriverState();
    platform = std::make_unique<sim::SmmPlatform>(config);
    if (beforeEntry)
      beforeEntry(*platform);
    const EFI_STATUS status = ModuleEntry(platform->ImageHandle(), platform->SystemTable());
    FUZZ_CHECK(status == EFI_SUCCESS || mayFail, "start-up failed: %llx", (unsigned long long)status);
  }
  ~LoadedDriver() {
    platform.reset();
    ResetDriverState();
  }
  sim::SmmPlatform &P() { return *platform; }
};

}  // namespace fuzz
