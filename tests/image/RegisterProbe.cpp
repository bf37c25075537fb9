// Compiled with the image's flags but never linked into it: the image test
// disassembles these to show that a controller register access is a single
// 32-bit load or store, with no call and nothing split or merged, also when
// it goes through a register type.
#include "Nvme/Registers.h"
#include "engine/RegisterAccess.h"

extern "C" VOID ProbeRingSubmissionDoorbell(const NVME_CONTROLLER_RECORD *Controller, UINT32 Tail) {
  WriteController32(Controller, NvmeSubmissionDoorbell(1, 0), Tail);
}

extern "C" UINT32 ProbeReadStatus(const NVME_CONTROLLER_RECORD *Controller) { return ReadCsts(Controller).Value; }
