// Busy-waits on the ACPI power-management timer. Only the low 24 bits of the
// counter are significant; it wraps every 2^24 ticks (about 4.69 s).
#include "engine/PmTimer.h"

#include "core/HardwareSeam.h"

namespace {

constexpr UINT32 ChunkRemainderMask = PM_TIMER_MAX_CHUNK - 1;  // low 22 bits
constexpr UINT32 ChunkShift = 22;
constexpr UINT32 HalfRangeBit = 1U << 23;

inline UINT32 ReadPmTimer() { return IoRead32(VOR_PM_TIMER_PORT); }

// Bit 23 of (target - now) turns on once the counter has moved past the
// target. A chunk is at most 2^22 ticks, well inside half the 24-bit range,
// so the test also holds across a wrap, and the counter's upper 8 bits (which
// only reach bits 24 and up of the difference) do not matter.
inline bool TargetPassed(UINT32 Target, UINT32 Now) { return ((Target - Now) & HalfRangeBit) != 0; }

void WaitChunk(UINT32 Ticks) {
  const UINT32 Target = (ReadPmTimer() & PM_TIMER_COUNTER_MASK) + Ticks;
  while (!TargetPassed(Target, ReadPmTimer())) {
    SpinWaitHint();
  }
}

}  // namespace

VOID PmTimerWait(UINT32 Ticks) {
  // The short chunk first, then whole chunks.
  WaitChunk(Ticks & ChunkRemainderMask);
  for (UINT32 Chunks = Ticks >> ChunkShift; Chunks > 0; Chunks--) {
    WaitChunk(PM_TIMER_MAX_CHUNK);
  }
}

UINT64 StallMicroseconds(UINT64 Microseconds) {
  const UINT64 Ticks = Microseconds * PM_TIMER_FREQUENCY / 1000000ULL;
  // Delays beyond 2^32 ticks (about 1200 s) wait only the low 32 bits.
  PmTimerWait((UINT32)Ticks);
  return Microseconds;
}

// Sums the forward steps of the counter between readings. A reading below the
// one before means the counter wrapped; that interval adds nothing, so the
// wait can only come out longer than asked, never shorter.
VOID PmTimerAccumulatedWait(UINT32 Ticks) {
  UINT32 Previous = ReadPmTimer();
  UINT64 Elapsed = 0;
  do {
    const UINT32 Now = ReadPmTimer();
    if (Now >= Previous) {
      Elapsed += Now - Previous;
    }
    Previous = Now;
  } while (Elapsed < Ticks);
}
