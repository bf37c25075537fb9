// Busy-waits on the ACPI power-management timer (3579545 Hz, low 24 bits).
#pragma once
#include "Uefi/BaseTypes.h"

#ifndef VOR_PM_TIMER_PORT
#define VOR_PM_TIMER_PORT 0x1808
#endif
#define PM_TIMER_FREQUENCY 3579545ULL
#define PM_TIMER_COUNTER_MASK 0x00FFFFFFU
// One chunk of PmTimerWait never spans more than this many ticks.
#define PM_TIMER_MAX_CHUNK 0x400000U

VOID PmTimerWait(UINT32 Ticks);
UINT64 StallMicroseconds(UINT64 Microseconds);
VOID PmTimerAccumulatedWait(UINT32 Ticks);
