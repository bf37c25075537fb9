// Shared helpers of the QEMU platform kit: the modules that stand in for what
// a real platform provides around NvmeSmm (buffer validation, software-SMI
// dispatch, the DXE-side peer) and the end-to-end test modules.
//
// Every kit module reports on the ISA debug console at port 0x402, one line
// per event, prefixed with the module's name. NvmeSmm itself writes no text.
#pragma once
#include "Pi/Protocols.h"
#include "platform/firmware/HardwareSeamFirmware.h"

#define KIT_DEBUG_PORT 0x402
#define KIT_APM_COMMAND_PORT 0xB2
#define KIT_APM_DATA_PORT 0xB3

// Writes a formatted line (no newline is added) to the debug console.
// Conversions: %a (ASCII string), %c, %d, %u, %x, %lx, %lu, %p, %r (status
// in hex), with an optional 0-padding width (%08x) and the l/ll prefixes.
VOID KitPrint(const CHAR8 *Format, ...);

VOID KitCopy(VOID *Destination, const VOID *Source, UINTN Length);
VOID KitFill(VOID *Destination, UINT8 Value, UINTN Length);
INTN KitCompare(const VOID *A, const VOID *B, UINTN Length);

// Raises software SMI Value through the APM command port. Out of line on
// purpose: QEMU's TCG takes the SMI at the end of the translated block that
// wrote the port, and the return that ends this function ends that block, so
// a caller reading the handler's results afterwards sees them.
VOID KitRaiseSoftwareSmi(UINT8 Value);

// PCI configuration space through configuration mechanism #1: the dword
// address (enable bit, bus, device, function, register) goes to port 0xCF8,
// the data moves through port 0xCFC.
#define KIT_PCI_CONFIG_ADDRESS_PORT 0xCF8
#define KIT_PCI_CONFIG_DATA_PORT 0xCFC
#define KIT_PCI_VENDOR_ID_OFFSET 0x00
#define KIT_PCI_COMMAND_OFFSET 0x04
#define KIT_PCI_CLASS_OFFSET 0x08  // class code in bits 31:8, revision below
#define KIT_PCI_BAR0_OFFSET 0x10
#define KIT_PCI_BAR_COUNT 6
#define KIT_PCI_CLASS_NVME 0x010802  // mass storage, non-volatile memory, NVMe
#define KIT_PCI_COMMAND_MEMORY 0x0002
#define KIT_PCI_COMMAND_BUS_MASTER 0x0004

UINT32 KitPciRead32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset);
VOID KitPciWrite32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset, UINT32 Value);

// Ends QEMU through isa-debug-exit (iobase 0xf4): the exit code is 2 * Code + 1.
[[noreturn]] VOID KitExitQemu(UINT8 Code);
