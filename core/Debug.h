// The debug sink. Messages are formatted on the stack and written nowhere;
// one that announces a module entry becomes a CMOS checkpoint.
#pragma once
#include "Uefi/BaseTypes.h"

#define DEBUG_ERROR 0x80000000U
#define DEBUG_VERBOSE 0x00400000U

// Largest message: 254 characters and the terminating NUL.
#define DEBUG_MESSAGE_BUFFER_SIZE 255

// The module tag the guards print.
#define NVME_SMM_MODULE_TAG "NvmeSmm"

VOID DebugMessage(UINT32 Level, const CHAR8 *Format, ...);

#if !defined(VOR_FIRMWARE_BUILD)
// Host build only: each formatted message is also handed here, so tests can
// see what was printed. The image has no tap.
typedef void (*VOR_DEBUG_TAP)(UINT32 Level, const CHAR8 *Text, UINTN Length);
extern VOR_DEBUG_TAP gVorDebugTap;
#endif
