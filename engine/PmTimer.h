// Busy-waits on the ACPI power-management timer (3579545 Hz, low 24 bits).
#pragma once
#include "Uefi/BaseTypes.h"

// The image's default PM-timer port (PcdNvmeSmmPmTimerPort, core/PlatformValues.h).
#ifndef VOR_PM_TIMER_PORT
#define VOR_PM_TIMER_PORT 0x1808
#endif
#define PM_TIMER_FREQUENCY 3579545ULL
#define PM_TIMER_COUNTER_MASK 0x00FFFFFFU
// One chunk of PmTimerWait never spans more than this many ticks.
#define PM_TIMER_MAX_CHUNK 0x400000U

// Reads of one value after which the counter is taken to have stopped: a
// millisecond even at one read every 10 ns, more than a virtual platform
// that updates its timer coarsely lets pass between two updates. A port
// read takes far longer than that on real hardware.
constexpr UINT32 kPmTimerStoppedReads = 100000;
// A live counter needs at most this many reads for every tick it moves: a
// tick lasts 279 ns, and even a read every 10 ns (the rate of
// kPmTimerStoppedReads) takes only 28. A wait of N ticks ends after
// kPmTimerStoppedReads + N x kPmTimerReadsPerTick reads whatever the counter
// does.
constexpr UINT64 kPmTimerReadsPerTick = 32;

// Each wait answers whether it waited the time asked: FALSE (for the stall,
// 0 microseconds) means the counter stopped moving and the wait gave up.
// Callers treat that as their time-out running out.
BOOLEAN PmTimerWait(UINT32 Ticks);
UINT64 StallMicroseconds(UINT64 Microseconds);
BOOLEAN PmTimerAccumulatedWait(UINT32 Ticks);
