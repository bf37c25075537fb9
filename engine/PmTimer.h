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

// Each wait answers whether it waited the time asked: FALSE (for the stall,
// 0 microseconds) means the counter stopped moving and the wait gave up.
// Callers treat that as their time-out running out.
BOOLEAN PmTimerWait(UINT32 Ticks);
UINT64 StallMicroseconds(UINT64 Microseconds);
BOOLEAN PmTimerAccumulatedWait(UINT32 Ticks);
