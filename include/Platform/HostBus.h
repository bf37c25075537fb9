// Host build only: the table through which the driver's hardware seam reaches
// the simulated platform. The simulator fills it; the driver never learns
// what stands behind it. Not used by the firmware image.
#pragma once
#include "Uefi/BaseTypes.h"

typedef struct {
  UINT8 (*IoRead8)(UINT16 Port);
  void (*IoWrite8)(UINT16 Port, UINT8 Value);
  UINT32 (*IoRead32)(UINT16 Port);
  void (*IoWrite32)(UINT16 Port, UINT32 Value);
  UINT32 (*MmioRead32)(UINT64 Address);
  void (*MmioWrite32)(UINT64 Address, UINT32 Value);
  // Reads of physical memory that is not host memory (the first MiB).
  UINT16 (*PhysicalRead16)(UINT64 Address);
  UINT32 (*PhysicalRead32)(UINT64 Address);
  void (*SpinWaitHint)(void);
} VOR_HOST_BUS;

// Installed by the simulator before the driver runs; null means no platform.
extern "C" VOR_HOST_BUS *gVorHostBus;
