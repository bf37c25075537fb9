// Where NvmeDxe's controllers get their pages from. NvmeSmm can reach only
// memory that was reserved (or of another type the SMM page tables keep)
// when the platform locked SMM, and its buffer check takes memory as
// outside memory only if it was so at End of DXE. The boot manager
// connects the controllers after both, so a controller's pages are set
// aside earlier, when its PCI function shows up (PCI enumeration runs
// before End of DXE), for the most any controller takes: the function's
// Start takes them over, and once the controller is up what it did not use
// goes back to the firmware. No NVMe function, no pages. A function no
// Start takes (another driver holds it, or the boot manager never
// connected it) gives its pages back, at the latest as the platform boots.
// A controller without a reservation gets pages at its Start; after End of
// DXE those are late: NvmeSmm may not reach them.
//
// Freestanding: the simulator tests the bookkeeping, NvmeDxe runs it on
// boot services.
#pragma once
#include "dxe/DxeMessages.h"
#include "dxe/PeerArena.h"

typedef struct NVME_PAGE_SOURCE NVME_PAGE_SOURCE;
struct NVME_PAGE_SOURCE {
  VOID *Context;  // the implementation's own
  // Pages below 4 GiB of a type the OS preserves, for the function at Where
  // (its DMA buffers come through its PCI I/O), or 0.
  UINT64(EFIAPI *Reserve)(NVME_PAGE_SOURCE *This, const NVME_PEER_PCI_LOCATION *Where, UINTN Pages);
  // Pages of what Reserve gave for Where (all of it, or its end).
  VOID(EFIAPI *Release)(NVME_PAGE_SOURCE *This, const NVME_PEER_PCI_LOCATION *Where, UINT64 Address, UINTN Pages);
};

#define NVME_PAGE_RESERVATION_SLOTS 8

typedef struct {
  NVME_PEER_PCI_LOCATION Where;
  UINT64 Base;
  UINTN Pages;
  BOOLEAN Held;   // set aside, neither taken nor given back
  BOOLEAN Taken;  // a Start took it over
  BOOLEAN Told;   // the function was found held by another driver
} NVME_PAGE_RESERVATION;

typedef struct {
  NVME_PAGE_SOURCE *Source;
  UINTN PagesPerController;
  BOOLEAN AfterEndOfDxe;
  NVME_PAGE_RESERVATION Slots[NVME_PAGE_RESERVATION_SLOTS];
} NVME_PAGE_RESERVATIONS;

VOID EFIAPI NvmeReservationsInit(NVME_PAGE_RESERVATIONS *R, NVME_PAGE_SOURCE *Source, UINTN PagesPerController,
                                 BOOLEAN AfterEndOfDxe);

// The NVMe function at Where has shown up: before End of DXE its pages are
// set aside (once per function). EFI_OUT_OF_RESOURCES: none could be had;
// EFI_ALREADY_STARTED: it has them already; EFI_NOT_READY: too late to.
EFI_STATUS EFIAPI NvmeReservePagesFor(NVME_PAGE_RESERVATIONS *R, const NVME_PEER_PCI_LOCATION *Where);

// A Start on Where: Arena gets the function's pages, its reservation's or
// (none held) pages reserved now, *Late saying whether that was after End
// of DXE. EFI_OUT_OF_RESOURCES when there are none.
EFI_STATUS EFIAPI NvmeTakePagesFor(NVME_PAGE_RESERVATIONS *R, const NVME_PEER_PCI_LOCATION *Where,
                                   NVME_PEER_ARENA *Arena, BOOLEAN *Late);

// The controller at Where is up: Arena's pages past those handed out go back.
VOID EFIAPI NvmeGiveBackUnusedPages(NVME_PAGE_RESERVATIONS *R, const NVME_PEER_PCI_LOCATION *Where,
                                    NVME_PEER_ARENA *Arena);

// Another driver holds the function at Where: its pages go back. TRUE the
// first time for a function no Start of NvmeDxe took (a person is to be
// told); FALSE after that, and for one NvmeDxe ran before.
BOOLEAN EFIAPI NvmeFunctionHeldElsewhere(NVME_PAGE_RESERVATIONS *R, const NVME_PEER_PCI_LOCATION *Where);

// End of DXE has come: no more pages are set aside.
VOID EFIAPI NvmeReservationsEndOfDxe(NVME_PAGE_RESERVATIONS *R);

// The platform boots: every reservation no Start took goes back.
VOID EFIAPI NvmeGiveBackReservations(NVME_PAGE_RESERVATIONS *R);
