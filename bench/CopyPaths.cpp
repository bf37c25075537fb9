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
// lengths. The cases run in rounds: every round runs every shape, the driver
// case and its reference one right after the other (the one that goes first
// alternates), so a change of clock frequency or of the other load on the
// machine reaches both sides of a ratio alike, and each round gives one
// ratio per shape. Output: Google Benchmark's own lines on stderr, then a
// Markdown table of the median bytes per second over the rounds and the
// ratio's median, least and greatest.
//
//   bench_copy [ROUNDS]   (default 7)
#include <benchmark/benchmark.h>

#include <algorithm>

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

// Keeps the bytes per second of every run of every benchmark, in order.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> rates;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      rates[run.run_name.function_name + "/" + run.run_name.args].push_back(run.counters.at("bytes_per_second"));
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Shape(const std::string &args) {
  const size_t s = args.find('/');
  return s == std::string::npos ? "BS " + args : "BS " + args.substr(0, s) + ", MS " + args.substr(s + 1);
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 7;
  if (argc > 1 && std::atoi(argv[1]) > 0) {
    rounds = std::atoi(argv[1]);
    --argc, ++argv;
  }
  // (path, shape arguments): the driver case is <path>/driver/<args>, its
  // reference <path>/memcpy/<args>.
  std::vector<std::pair<std::string, std::string>> shapes;
  for (int bs : {512, 4096}) {
    benchmark::RegisterBenchmark("bounce-read/driver", BounceRead)->Arg(bs);
    benchmark::RegisterBenchmark("bounce-read/memcpy", BounceReadRef)->Arg(bs);
    benchmark::RegisterBenchmark("bounce-write/driver", BounceWrite)->Arg(bs);
    benchmark::RegisterBenchmark("bounce-write/memcpy", BounceWriteRef)->Arg(bs);
    shapes.push_back({"bounce-read", std::to_string(bs)});
    shapes.push_back({"bounce-write", std::to_string(bs)});
    for (int ms : {8, 64}) {
      benchmark::RegisterBenchmark("interleave-read/driver", InterleaveRead)->Args({bs, ms});
      benchmark::RegisterBenchmark("interleave-read/memcpy", InterleaveReadRef)->Args({bs, ms});
      benchmark::RegisterBenchmark("interleave-write/driver", InterleaveWrite)->Args({bs, ms});
      benchmark::RegisterBenchmark("interleave-write/memcpy", InterleaveWriteRef)->Args({bs, ms});
      shapes.push_back({"interleave-read", std::to_string(bs) + "/" + std::to_string(ms)});
      shapes.push_back({"interleave-write", std::to_string(bs) + "/" + std::to_string(ms)});
    }
  }
  std::vector<char *> args(argv, argv + argc);
  std::string minTime = "--benchmark_min_time=0.1";
  args.push_back(minTime.data());
  int n = (int)args.size();
  benchmark::Initialize(&n, args.data());
  Collector collector;
  // Google Benchmark's console lines go to stderr; the table to stdout.
  collector.SetOutputStream(&std::cerr);
  collector.SetErrorStream(&std::cerr);
  for (int round = 0; round < rounds; round++) {
    for (const auto &[path, shape] : shapes) {
      const std::string driver = path + "/driver/" + shape, reference = path + "/memcpy/" + shape;
      for (const std::string &name : round % 2 == 0 ? std::vector{driver, reference} : std::vector{reference, driver})
        benchmark::RunSpecifiedBenchmarks(&collector, "^" + name + "$");
    }
  }

  printf("| path | shape | driver MB/s | memcpy MB/s | ratio, median | least | greatest | against 0.8 |\n"
         "|---|---|---|---|---|---|---|---|\n");
  std::sort(shapes.begin(), shapes.end());
  for (const auto &[path, shape] : shapes) {
    const std::vector<double> &driver = collector.rates[path + "/driver/" + shape];
    const std::vector<double> &reference = collector.rates[path + "/memcpy/" + shape];
    if (driver.size() != reference.size() || driver.empty())
      continue;
    std::vector<double> ratios;
    for (size_t i = 0; i < driver.size(); i++)
      ratios.push_back(driver[i] / reference[i]);
    const double median = Median(ratios);
    const double least = *std::min_element(ratios.begin(), ratios.end());
    const double greatest = *std::max_element(ratios.begin(), ratios.end());
    // Whether the 0.8 mark is a property of the shape or of the round.
    const char *mark = greatest < 0.8 ? "below in every round" : least >= 0.8 ? "at or above in every round" : "crosses";
    printf("| %s | %s | %.0f | %.0f | %s%.2f%s | %.2f | %.2f | %s |\n", path.c_str(), Shape(shape).c_str(),
           Median(driver) / 1e6, Median(reference) / 1e6, median < 0.8 ? "**" : "", median, median < 0.8 ? "**" : "",
           least, greatest, mark);
  }
  printf("\nRounds: %d; in each, every shape's driver case and its reference ran one right after the other.\n",
         rounds);
  return 0;
}
