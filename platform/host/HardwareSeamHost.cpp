// Host backend of the hardware seam: every access goes to the simulated
// platform's buses through gVorHostBus. Without a platform, reads answer all
// ones (as absent hardware does) and writes vanish.
#include "Platform/HostBus.h"
#include "core/HardwareSeam.h"

extern "C" {
VOR_HOST_BUS *gVorHostBus = nullptr;
}

UINT8 IoRead8(UINT16 Port) { return gVorHostBus != nullptr ? gVorHostBus->IoRead8(Port) : (UINT8)0xFF; }
void IoWrite8(UINT16 Port, UINT8 Value) {
  if (gVorHostBus != nullptr) {
    gVorHostBus->IoWrite8(Port, Value);
  }
}
UINT32 IoRead32(UINT16 Port) { return gVorHostBus != nullptr ? gVorHostBus->IoRead32(Port) : 0xFFFFFFFFU; }
void IoWrite32(UINT16 Port, UINT32 Value) {
  if (gVorHostBus != nullptr) {
    gVorHostBus->IoWrite32(Port, Value);
  }
}
UINT32 MmioRead32(UINT64 Address) { return gVorHostBus != nullptr ? gVorHostBus->MmioRead32(Address) : 0xFFFFFFFFU; }
void MmioWrite32(UINT64 Address, UINT32 Value) {
  if (gVorHostBus != nullptr) {
    gVorHostBus->MmioWrite32(Address, Value);
  }
}
UINT16 PhysicalRead16(UINT64 Address) {
  return gVorHostBus != nullptr ? gVorHostBus->PhysicalRead16(Address) : (UINT16)0xFFFF;
}
UINT32 PhysicalRead32(UINT64 Address) {
  return gVorHostBus != nullptr ? gVorHostBus->PhysicalRead32(Address) : 0xFFFFFFFFU;
}
void SpinWaitHint() {
  if (gVorHostBus != nullptr && gVorHostBus->SpinWaitHint != nullptr) {
    gVorHostBus->SpinWaitHint();
  }
}
