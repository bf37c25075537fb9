// The few hardware operations the driver performs directly. The firmware
// image inlines them as single instructions; the host build forwards them to
// the simulated platform. Nothing else in the driver knows which it is.
#pragma once
#include "Uefi/BaseTypes.h"

#if defined(VOR_FIRMWARE_BUILD)
#include "../platform/firmware/HardwareSeamFirmware.h"
#else
UINT8 IoRead8(UINT16 Port);
void IoWrite8(UINT16 Port, UINT8 Value);
UINT32 IoRead32(UINT16 Port);
void IoWrite32(UINT16 Port, UINT32 Value);
UINT32 MmioRead32(UINT64 Address);
void MmioWrite32(UINT64 Address, UINT32 Value);
UINT16 PhysicalRead16(UINT64 Address);
UINT32 PhysicalRead32(UINT64 Address);
void SpinWaitHint();
#endif
