// The consumer header compiled as C++ inside the test binary, with its own
// base types: its GUID initialisers go to ConsumerHeaderTest.cpp as bytes.
#include <cstring>

#include "NvmeSmm.h"

void ConsumerHeaderGuids(unsigned char (*command)[16], unsigned char (*controller)[16],
                         unsigned char (*communication)[16], unsigned char (*validation)[16]) {
  const EFI_GUID guids[4] = {NVMESMM_COMMAND_PROTOCOL_GUID, NVMESMM_CONTROLLER_PROTOCOL_GUID,
                             NVMESMM_COMMUNICATION_GUID, NVMESMM_BUFFER_VALIDATION_PROTOCOL_GUID};
  std::memcpy(*command, &guids[0], 16);
  std::memcpy(*controller, &guids[1], 16);
  std::memcpy(*communication, &guids[2], 16);
  std::memcpy(*validation, &guids[3], 16);
}
