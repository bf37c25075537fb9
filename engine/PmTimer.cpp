// Busy-waits on the ACPI power-management timer. Only the low 24 bits of the
// counter are significant; it wraps every 2^24 ticks (about 4.69 s).
//
// Every wait ends, even on a platform whose timer never moves (a port that
// decodes to nothing reads all ones, a timer that is switched off reads one
// value for ever): a counter that reads the same for kStoppedReads reads in
// a row has stopped, and the wait gives up and says so. A running counter
// moves at least once in that many reads on any processor, so the normal
// case is never cut short and waits exactly as many ticks as before.
//
// Nor does a counter that moves without ever reaching the target (readings
// back and forth between two values, or running backwards) hold a wait: the
// reads of one wait are bounded in all as well, by what a live counter could
// need for the ticks asked.
#include "engine/PmTimer.h"

#include "core/HardwareSeam.h"
#include "core/PlatformValues.h"

namespace {

constexpr UINT32 ChunkRemainderMask = PM_TIMER_MAX_CHUNK - 1;  // low 22 bits
constexpr UINT32 ChunkShift = 22;
constexpr UINT32 HalfRangeBit = 1U << 23;
constexpr UINT32 kStoppedReads = kPmTimerStoppedReads;

// The port is the platform's patchable value, read at every tick read.
inline UINT32 ReadPmTimer() { return IoRead32(PcdNvmeSmmPmTimerPort); }

// Bit 23 of (target - now) turns on once the counter has moved past the
// target. A chunk is at most 2^22 ticks, well inside half the 24-bit range,
// so the test also holds across a wrap, and the counter's upper 8 bits (which
// only reach bits 24 and up of the difference) do not matter.
inline bool TargetPassed(UINT32 Target, UINT32 Now) { return ((Target - Now) & HalfRangeBit) != 0; }

constexpr UINT64 kReadsPerTick = kPmTimerReadsPerTick;

// The reads one wait of Ticks ticks may make: kStoppedReads in a row that
// find the counter where it was (only the significant bits are compared),
// and kStoppedReads plus kReadsPerTick a tick in all.
class ReadBudget {
 public:
  ReadBudget(UINT32 First, UINT32 Ticks)
      : Last(First & PM_TIMER_COUNTER_MASK), Left(kStoppedReads + (UINT64)Ticks * kReadsPerTick) {}
  // False once the counter has read the same kStoppedReads times in a row,
  // or the wait has made all the reads it may.
  bool MayGoOn(UINT32 Now) {
    if (--Left == 0) {
      return false;
    }
    const UINT32 Counter = Now & PM_TIMER_COUNTER_MASK;
    if (Counter != Last) {
      Last = Counter;
      Unchanged = 0;
      return true;
    }
    return ++Unchanged < kStoppedReads;
  }

 private:
  UINT32 Last;
  UINT32 Unchanged = 0;
  UINT64 Left;
};

BOOLEAN WaitChunk(UINT32 Ticks) {
  const UINT32 Start = ReadPmTimer();
  const UINT32 Target = (Start & PM_TIMER_COUNTER_MASK) + Ticks;
  ReadBudget Reads(Start, Ticks);
  for (;;) {
    const UINT32 Now = ReadPmTimer();
    if (TargetPassed(Target, Now)) {
      return TRUE;
    }
    if (!Reads.MayGoOn(Now)) {
      return FALSE;
    }
    SpinWaitHint();
  }
}

}  // namespace

BOOLEAN PmTimerWait(UINT32 Ticks) {
  // The short chunk first, then whole chunks.
  if (!WaitChunk(Ticks & ChunkRemainderMask)) {
    return FALSE;
  }
  for (UINT32 Chunks = Ticks >> ChunkShift; Chunks > 0; Chunks--) {
    if (!WaitChunk(PM_TIMER_MAX_CHUNK)) {
      return FALSE;
    }
  }
  return TRUE;
}

UINT64 StallMicroseconds(UINT64 Microseconds) {
  const UINT64 Ticks = Microseconds * PM_TIMER_FREQUENCY / 1000000ULL;
  // Delays beyond 2^32 ticks (about 1200 s) wait only the low 32 bits.
  if (!PmTimerWait((UINT32)Ticks)) {
    return 0;
  }
  return Microseconds;
}

// Sums the forward steps of the counter between readings. A reading below the
// one before means the counter wrapped; that interval adds nothing, so the
// wait can only come out longer than asked, never shorter.
BOOLEAN PmTimerAccumulatedWait(UINT32 Ticks) {
  UINT32 Previous = ReadPmTimer();
  ReadBudget Reads(Previous, Ticks);
  UINT64 Elapsed = 0;
  do {
    const UINT32 Now = ReadPmTimer();
    if (!Reads.MayGoOn(Now)) {
      return FALSE;
    }
    if (Now >= Previous) {
      Elapsed += Now - Previous;
    }
    Previous = Now;
  } while (Elapsed < Ticks);
  return TRUE;
}
