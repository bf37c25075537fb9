// Words for the NVMe commands the controller model logged: the --trace lines
// and the JSON report's command list.
#pragma once
#include <cstdint>
#include <string>

#include "sim/NvmeController.h"

namespace tool {

// Opcode name on its queue ("Read", "Identify", ...), or "opcode 0xNN".
std::string OpcodeName(uint16_t queue, uint8_t opcode);
// A completion's status field (phase tag cleared) in words: "success",
// "LBA out of range" ..., or "SCT s SC 0xNN".
std::string StatusName(uint16_t status);
bool IsReadOrWrite(uint16_t queue, uint8_t opcode);
// Ticks from fetch to posting; 0 when it was never posted.
inline uint64_t LatencyTicks(const sim::NvmeCommandLogEntry &e) { return e.posted ? e.postTick - e.fetchTick : 0; }
// One trace line (no newline): queue, CID, opcode, NSID, SLBA, NLB, PRPs,
// metadata pointer, status, latency.
std::string TraceLine(const sim::NvmeCommandLogEntry &e);

}  // namespace tool
