// The PM-timer waits against the simulated platform's virtual clock. Each
// read of the timer port answers the clock and then moves it on by the
// configured step, so the number of reads and spin-wait hints tells exactly
// how the routines polled.
#include <gtest/gtest.h>

#include <string>

#include <memory>

#include "core/PlatformValues.h"
#include "engine/PmTimer.h"
#include "sim/SmmPlatform.h"

namespace {

struct ClockSetup {
  uint64_t start = 0;
  uint64_t step = 1;
  bool garbageHighBits = false;
};

std::unique_ptr<sim::SmmPlatform> MakePlatform(const ClockSetup &setup) {
  sim::PlatformConfig config;
  config.pmTimerPort = VOR_PM_TIMER_PORT;
  config.clockStart = setup.start;
  config.pmTimerStep = setup.step;
  config.pmTimerGarbageHighBits = setup.garbageHighBits;
  auto platform = std::make_unique<sim::SmmPlatform>(config);
  platform->Clock().Reset(setup.start);
  return platform;
}

// With a step of one tick per read, a chunk of d ticks takes one start read
// and d + 1 polls (the last one sees the counter past the target), with a
// hint after each of the d polls that did not. So reads = ticks + 2 x chunks
// and hints = ticks.
struct ChunkCase {
  uint32_t ticks;
  uint64_t chunks;
};

class PmTimerWaitChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(PmTimerWaitChunks, SplitsIntoShortChunkThenFullChunks) {
  const ChunkCase c = GetParam();
  auto platform = MakePlatform({});
  PmTimerWait(c.ticks);
  EXPECT_EQ(platform->PmTimerReads(), (uint64_t)c.ticks + 2 * c.chunks);
  EXPECT_EQ(platform->SpinWaitHints(), (uint64_t)c.ticks);
}

INSTANTIATE_TEST_SUITE_P(Counts, PmTimerWaitChunks,
                         ::testing::Values(ChunkCase{0, 1},  // still waits one tick
                                           ChunkCase{1, 1}, ChunkCase{35, 1},
                                           ChunkCase{0x3FFFFF, 1},  // largest single chunk
                                           ChunkCase{0x400000, 2},  // a 0-tick chunk, then a full one
                                           ChunkCase{0x400001, 2}, ChunkCase{0xC00005, 4}),
                         [](const auto &Info) { return "Ticks" + std::to_string(Info.param.ticks); });

TEST(PmTimerWait, ZeroTicksWaitsUntilTheCounterMovesPastItsStart) {
  auto platform = MakePlatform({.start = 1000});
  PmTimerWait(0);
  // Start read at 1000, the poll at 1001 ends the wait.
  EXPECT_EQ(platform->Clock().Now(), 1002u);
  EXPECT_EQ(platform->SpinWaitHints(), 0u);
}

// The target lies beyond 0xFFFFFF; the counter wraps to small values and the
// chunk still ends after exactly the asked-for ticks, whatever the counter's
// upper 8 bits hold.
struct WrapCase {
  uint64_t start;
  uint32_t ticks;
  bool garbageHighBits;
};

class PmTimerWaitWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(PmTimerWaitWrap, EndsAfterTheCounterWraps) {
  const WrapCase c = GetParam();
  auto platform = MakePlatform({.start = c.start, .garbageHighBits = c.garbageHighBits});
  PmTimerWait(c.ticks);
  EXPECT_EQ(platform->PmTimerReads(), (uint64_t)c.ticks + 2);
  EXPECT_EQ(platform->SpinWaitHints(), (uint64_t)c.ticks);
}

INSTANTIATE_TEST_SUITE_P(NearTop, PmTimerWaitWrap,
                         ::testing::Values(WrapCase{0xFFFFF0, 0x20, false}, WrapCase{0xFFFFFF, 1, false},
                                           WrapCase{0xFFFFF0, 0x20, true}, WrapCase{0xC00000, 0x3FFFFF, false},
                                           WrapCase{0x123456, 3579, true}),
                         [](const auto &Info) {
                           return "From" + std::to_string(Info.param.start) + "Ticks" +
                                  std::to_string(Info.param.ticks) + (Info.param.garbageHighBits ? "HighBitsSet" : "");
                         });

TEST(PmTimerWait, CoarseClockStillWaitsAtLeastTheTicks) {
  // A clock that jumps 1000 ticks per read: the wait ends on the first read
  // past the target, never before it.
  auto platform = MakePlatform({.start = 0xFFF000, .step = 1000});
  PmTimerWait(3579);
  const uint64_t elapsedAtLastPoll = platform->Clock().Now() - 1000 - 0xFFF000;
  EXPECT_GT(elapsedAtLastPoll, 3579u);
  EXPECT_LE(elapsedAtLastPoll, 3579u + 1000u);
}

// The poll may come late (another SMI source, a slow bus): a counter that is
// found up to half the 24-bit range past the target still ends the wait at
// the first poll.
TEST(PmTimerWait, LatePollFarPastTheTargetEndsAtOnce) {
  auto platform = MakePlatform({.start = 0x10, .step = 0x500000});
  PmTimerWait(0x10);
  EXPECT_EQ(platform->PmTimerReads(), 2u);
}

struct StallCase {
  uint64_t microseconds;
  uint32_t ticks;
};

class StallMicrosecondsTicks : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallMicrosecondsTicks, WaitsTheRoundedDownTickCount) {
  const StallCase c = GetParam();
  auto platform = MakePlatform({});
  EXPECT_EQ(StallMicroseconds(c.microseconds), c.microseconds);
  EXPECT_EQ(platform->SpinWaitHints(), (uint64_t)c.ticks);
}

INSTANTIATE_TEST_SUITE_P(Values, StallMicrosecondsTicks,
                         ::testing::Values(StallCase{0, 0}, StallCase{1, 3}, StallCase{10, 35}, StallCase{1000, 3579},
                                           // 0x1_0000_0D89 ticks: only the low 32 bits are waited
                                           StallCase{1199865000, 0xD89}),
                         [](const auto &Info) { return std::to_string(Info.param.microseconds) + "us"; });

TEST(PmTimerAccumulatedWait, SumsForwardStepsWithoutHints) {
  auto platform = MakePlatform({.start = 0x100});
  PmTimerAccumulatedWait(3334);
  // One first reading, then one reading per tick of progress.
  EXPECT_EQ(platform->PmTimerReads(), 1u + 3334u);
  EXPECT_EQ(platform->SpinWaitHints(), 0u);
}

// Across a wrap the interval in which the counter fell back adds nothing, so
// the wait comes out longer, never shorter.
struct AccumulatedCase {
  uint64_t start;
  uint64_t step;
};

class PmTimerAccumulatedWaitWrap : public ::testing::TestWithParam<AccumulatedCase> {};

TEST_P(PmTimerAccumulatedWaitWrap, LastsAtLeastTheTicks) {
  const AccumulatedCase c = GetParam();
  auto platform = MakePlatform({.start = c.start, .step = c.step});
  PmTimerAccumulatedWait(3334);
  // The clock moved one step past the last reading.
  const uint64_t elapsed = platform->Clock().Now() - c.start - c.step;
  EXPECT_GE(elapsed, 3334u);
  EXPECT_LE(elapsed, 3334u + 2 * c.step);  // at most the lost interval and one overshoot
  EXPECT_EQ(platform->SpinWaitHints(), 0u);
}

INSTANTIATE_TEST_SUITE_P(NearTop, PmTimerAccumulatedWaitWrap,
                         ::testing::Values(AccumulatedCase{0xFFFFFF - 10, 1}, AccumulatedCase{0xFFFFFF, 1},
                                           AccumulatedCase{0xFFFF00, 7}, AccumulatedCase{0xFFFFF0, 1000}),
                         [](const auto &Info) {
                           return "From" + std::to_string(Info.param.start) + "Step" + std::to_string(Info.param.step);
                         });

TEST(PmTimerAccumulatedWait, WrapCostsExactlyTheLostInterval) {
  auto plain = MakePlatform({.start = 0x1000});
  PmTimerAccumulatedWait(3334);
  const uint64_t plainReads = plain->PmTimerReads();
  plain.reset();

  auto wrapped = MakePlatform({.start = 0xFFFFFF - 100});
  PmTimerAccumulatedWait(3334);
  EXPECT_EQ(wrapped->PmTimerReads(), plainReads + 1);
}

// A timer that never moves (switched off, or a port that decodes to nothing
// and reads all ones) must not hold SMM for ever: every wait gives up, says
// so, and has read the port a bounded number of times.
struct StoppedCase {
  const char *name;
  uint16_t port;  // where the platform puts its timer
  uint64_t step;
};

void PrintTo(const StoppedCase &c, std::ostream *os) { *os << c.name; }

class PmTimerStopped : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(PmTimerStopped, EveryWaitEndsAndSaysSo) {
  sim::PlatformConfig config;
  config.pmTimerPort = GetParam().port;
  config.pmTimerStep = GetParam().step;
  config.clockStart = 0x123456;
  sim::SmmPlatform platform(config);
  constexpr uint64_t kBound = 1000000;  // port reads no wait may exceed here

  EXPECT_FALSE(PmTimerWait(35));
  EXPECT_FALSE(PmTimerWait(0xC00005));  // gives up in its first chunk
  EXPECT_EQ(StallMicroseconds(10), 0u);
  EXPECT_EQ(StallMicroseconds(1000), 0u);
  EXPECT_FALSE(PmTimerAccumulatedWait(3334));
  EXPECT_LT(platform.PmTimerReads(), 5 * kBound);
  EXPECT_LT(platform.SpinWaitHints(), 4 * kBound);
}

INSTANTIATE_TEST_SUITE_P(Timers, PmTimerStopped,
                         ::testing::Values(StoppedCase{"CounterNeverMoves", VOR_PM_TIMER_PORT, 0},
                                           StoppedCase{"NoTimerAtThePort", VOR_PM_TIMER_PORT + 8, 1}),
                         [](const auto &param) { return std::string(param.param.name); });

// A platform build patches the port into the image: the waits read the
// timer where the patched value says, and only there.
TEST(PmTimerWait, ReadsTheTimerAtThePatchedPort) {
  struct {
    const char *name;
    uint16_t patched;
    bool waits;
  } cases[] = {{"patched to the platform's timer", 0x608, true}, {"left at the image's default", VOR_PM_TIMER_PORT, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::PlatformConfig config;
    config.pmTimerPort = 0x608;  // QEMU q35: the ACPI block at 0x600
    sim::SmmPlatform platform(config);
    PcdNvmeSmmPmTimerPort = c.patched;
    EXPECT_EQ(PmTimerWait(0x20), c.waits);
    EXPECT_EQ(StallMicroseconds(10), c.waits ? 10u : 0u);
    PcdNvmeSmmPmTimerPort = VOR_PM_TIMER_PORT;
  }
}

// A counter that moves without ever reaching the target (reading back and
// forth between two values, or running backwards) passes for a live one
// read by read: every wait still ends, bounded in reads by the ticks it was
// asked for, and a wait for a target answers that it did not wait.
struct NeverReachingCase {
  const char *name;
  uint32_t (*reading)(uint64_t reads);
};

void PrintTo(const NeverReachingCase &c, std::ostream *os) { *os << c.name; }

class PmTimerNeverReaching : public ::testing::TestWithParam<NeverReachingCase> {};

TEST_P(PmTimerNeverReaching, EveryWaitEndsWithinItsReads) {
  sim::PlatformConfig config;
  config.pmTimerPort = VOR_PM_TIMER_PORT;
  config.pmTimerReading = [reading = GetParam().reading](uint64_t reads, uint64_t) { return reading(reads); };
  sim::SmmPlatform platform(config);
  // Far more reads than any live counter needs for the ticks asked, and far
  // fewer than the readings would take to come round to the target.
  const auto bound = [](uint64_t ticks) { return 200000 + 64 * ticks; };
  uint64_t mark = 0;
  const auto readsSinceLast = [&platform, &mark] {
    const uint64_t reads = platform.PmTimerReads() - mark;
    mark = platform.PmTimerReads();
    return reads;
  };
  EXPECT_FALSE(PmTimerWait(35));
  EXPECT_LE(readsSinceLast(), bound(35));
  EXPECT_EQ(StallMicroseconds(10), 0u);
  EXPECT_LE(readsSinceLast(), bound(35));
  EXPECT_EQ(StallMicroseconds(1000), 0u);
  EXPECT_LE(readsSinceLast(), bound(3579));
  PmTimerAccumulatedWait(3334);  // forward steps may add up: only the end counts
  EXPECT_LE(readsSinceLast(), bound(3334));
}

INSTANTIATE_TEST_SUITE_P(
    Timers, PmTimerNeverReaching,
    ::testing::Values(
        NeverReachingCase{"BackAndForth", [](uint64_t reads) { return 0x100000u + (uint32_t)(reads & 1) * 5; }},
        NeverReachingCase{"Backwards", [](uint64_t reads) { return (uint32_t)(0x800000 - reads) & 0xFFFFFFu; }}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(PmTimerWait, MovingCounterAnswersThatItWaited) {
  auto platform = MakePlatform({.start = 0xFFFFF0});
  EXPECT_TRUE(PmTimerWait(0x20));
  EXPECT_EQ(StallMicroseconds(10), 10u);
  EXPECT_TRUE(PmTimerAccumulatedWait(3334));
}

}  // namespace
