// Copy paths against plain memcpy of the same bytes, in the same run.
//
//   bounce      the unaligned INT13 path: one block at a time between the
//               controller's 4096-byte LegacyNvmeBuffer and a caller buffer
//               that is not 16-byte aligned (address 2 past a page boundary),
//               64 KiB per request, both directions;
//   interleave  the extended-LBA path: each block's data between the caller's
//               buffer and its slot of BS + MS bytes in the ExtendedLBA
//               buffer, 128 KiB of data per step; a write also zeroes each
//               block's MS metadata bytes.
//
// Each driver case runs CopyBytes (and ZeroBytes) of core/Bytes.cpp; its
// reference runs memcpy (and memset) over exactly the same addresses and
// lengths. Output: Google Benchmark's own lines on stderr, then a Markdown
// table of bytes per second (medians of the repetitions) and the ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/Bytes.h"

namespace {

constexpr size_t kPage = 4096;

uint8_t *Aligned(size_t bytes) {
  void *p = std::aligned_alloc(kPage, (bytes + kPage - 1) / kPage * kPage + kPage);
  std::memset(p, 0x5A, bytes + kPage);
  return static_cast<uint8_t *>(p);
}

struct Buffers {
  uint8_t *bounce = Aligned(kPage);
  uint8_t *caller = Aligned(4 << 20);
  uint8_t *extended = Aligned(4 << 20);
};
Buffers &B() {
  static Buffers b;
  return b;
}

using Copier = void *(*)(void *, const void *, size_t);
using Zeroer = void (*)(void *, size_t);
void *DriverCopy(void *d, const void *s, size_t n) { return CopyBytes(d, s, n); }
void DriverZero(void *d, size_t n) { ZeroBytes(d, n); }
void *LibcCopy(void *d, const void *s, size_t n) { return std::memcpy(d, s, n); }
void LibcZero(void *d, size_t n) { std::memset(d, 0, n); }

template <Copier Copy> void Bounce(benchmark::State &state, bool read) {
  const size_t bs = (size_t)state.range(0);
  const size_t request = 64 * 1024;
  uint8_t *caller = B().caller + 2;  // INT13 buffer that fails the 16-byte mask
  for (auto _ : state) {
    for (size_t off = 0; off < request; off += bs) {
      if (read) {
        Copy(caller + off, B().bounce, bs);
      } else {
        Copy(B().bounce, caller + off, bs);
      }
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * request));
}

template <Copier Copy, Zeroer Zero> void Interleave(benchmark::State &state, bool read) {
  const size_t bs = (size_t)state.range(0), ms = (size_t)state.range(1);
  const size_t step = 128 * 1024;
  uint8_t *caller = B().caller;
  uint8_t *ext = B().extended;
  for (auto _ : state) {
    for (size_t k = 0; k < step / bs; k++) {
      if (read) {
        Copy(caller + k * bs, ext + k * (bs + ms), bs);
      } else {
        Copy(ext + k * (bs + ms), caller + k * bs, bs);
        Zero(ext + k * (bs + ms) + bs, ms);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * step));
}

void BounceRead(benchmark::State &s) { Bounce<DriverCopy>(s, true); }
void BounceReadRef(benchmark::State &s) { Bounce<LibcCopy>(s, true); }
void BounceWrite(benchmark::State &s) { Bounce<DriverCopy>(s, false); }
void BounceWriteRef(benchmark::State &s) { Bounce<LibcCopy>(s, false); }
void InterleaveRead(benchmark::State &s) { Interleave<DriverCopy, DriverZero>(s, true); }
void InterleaveReadRef(benchmark::State &s) { Interleave<LibcCopy, LibcZero>(s, true); }
void InterleaveWrite(benchmark::State &s) { Interleave<DriverCopy, DriverZero>(s, false); }
void InterleaveWriteRef(benchmark::State &s) { Interleave<LibcCopy, LibcZero>(s, false); }

// Keeps the median bytes per second of every benchmark.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.aggregate_name == "median") {
        medians[run.run_name.function_name + "/" + run.run_name.args] = run.counters.at("bytes_per_second");
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  // Driver and reference side by side for each shape, so both see the same
  // machine state.
  for (int bs : {512, 4096}) {
    benchmark::RegisterBenchmark("bounce-read/driver", BounceRead)->Arg(bs);
    benchmark::RegisterBenchmark("bounce-read/memcpy", BounceReadRef)->Arg(bs);
    benchmark::RegisterBenchmark("bounce-write/driver", BounceWrite)->Arg(bs);
    benchmark::RegisterBenchmark("bounce-write/memcpy", BounceWriteRef)->Arg(bs);
    for (int ms : {8, 64}) {
      benchmark::RegisterBenchmark("interleave-read/driver", InterleaveRead)->Args({bs, ms});
      benchmark::RegisterBenchmark("interleave-read/memcpy", InterleaveReadRef)->Args({bs, ms});
      benchmark::RegisterBenchmark("interleave-write/driver", InterleaveWrite)->Args({bs, ms});
      benchmark::RegisterBenchmark("interleave-write/memcpy", InterleaveWriteRef)->Args({bs, ms});
    }
  }
  std::vector<char *> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", agg = "--benchmark_report_aggregates_only=true",
              minTime = "--benchmark_min_time=0.1";
  args.push_back(reps.data());
  args.push_back(agg.data());
  args.push_back(minTime.data());
  int n = (int)args.size();
  benchmark::Initialize(&n, args.data());
  Collector collector;
  // Google Benchmark's console lines go to stderr; the table to stdout.
  collector.SetOutputStream(&std::cerr);
  collector.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&collector);

  printf("| path | shape | driver MB/s | memcpy MB/s | ratio |\n|---|---|---|---|---|\n");
  for (const auto &[name, driver] : collector.medians) {
    const size_t slash = name.find("/driver/");
    if (slash == std::string::npos)
      continue;
    const std::string path = name.substr(0, slash), shape = name.substr(slash + 8);
    const auto ref = collector.medians.find(path + "/memcpy/" + shape);
    if (ref == collector.medians.end())
      continue;
    const double ratio = driver / ref->second;
    std::string pretty = shape;
    const size_t s = pretty.find('/');
    pretty = s == std::string::npos ? "BS " + pretty : "BS " + pretty.substr(0, s) + ", MS " + pretty.substr(s + 1);
    printf("| %s | %s | %.0f | %.0f | %s%.2f%s |\n", path.c_str(), pretty.c_str(), driver / 1e6, ref->second / 1e6,
           ratio < 0.8 ? "**" : "", ratio, ratio < 0.8 ? "**" : "");
  }
  return 0;
}
