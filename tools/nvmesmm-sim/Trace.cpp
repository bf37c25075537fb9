/*
 * Puts logged NVMe commands into words. TraceLine builds one line from a log entry in a fixed
 * buffer, taking the opcode and status names from the two lookups and letting IsReadOrWrite choose
 * between block numbers and raw command dwords. Codes without a table entry come out as numbers.
 */
#include "Trace.h"

#include <cstdio>

#include "Nvme/Command.h"

namespace tool {

std::string OpcodeName(uint16_t queue, uint8_t opcode) {
  static const struct {
    bool admin;
    uint8_t opcode;
    const char *name;
  } names[] = {
      {true, NVME_ADMIN_DELETE_IO_SQ, "Delete I/O SQ"},     {true, NVME_ADMIN_CREATE_IO_SQ, "Create I/O SQ"},
      {true, NVME_ADMIN_GET_LOG_PAGE, "Get Log Page"},      {true, NVME_ADMIN_DELETE_IO_CQ, "Delete I/O CQ"},
      {true, NVME_ADMIN_CREATE_IO_CQ, "Create I/O CQ"},     {true, NVME_ADMIN_IDENTIFY, "Identify"},
      {true, NVME_ADMIN_SET_FEATURES, "Set Features"},      {true, NVME_ADMIN_GET_FEATURES, "Get Features"},
      {true, NVME_ADMIN_ASYNC_EVENT_REQUEST, "Async Event"}, {false, NVME_IO_FLUSH, "Flush"},
      {false, NVME_IO_WRITE, "Write"},                      {false, NVME_IO_READ, "Read"},
      {false, NVME_IO_DATASET_MANAGEMENT, "Dataset Mgmt"},
  };
  for (const auto &n : names) {
    // The queue has to match as well, because admin and I/O opcodes overlap: 0x01 is Create I/O SQ
    // on queue 0 and Write on the others.
    if (n.admin == (queue == 0) && n.opcode == opcode)
      return n.name;
  }
  char text[24];
  std::snprintf(text, sizeof text, "opcode 0x%02X", opcode);
  return text;
}

std::string StatusName(uint16_t status) {
  // Bits outside the two masks are ignored, so they cannot keep a status from matching its name.
  const unsigned sct = (status & NVME_STATUS_SCT_MASK) >> NVME_STATUS_SCT_SHIFT;
  const unsigned sc = (status & NVME_STATUS_SC_MASK) >> NVME_STATUS_SC_SHIFT;
  static const struct {
    unsigned sct, sc;
    const char *name;
  } names[] = {
      {0, 0x00, "success"},
      {0, 0x01, "invalid opcode"},
      {0, 0x02, "invalid field"},
      {0, 0x04, "data transfer error"},
      {0, 0x06, "internal error"},
      {0, 0x08, "aborted, SQ deleted"},
      {0, 0x0B, "invalid namespace"},
      {0, 0x0C, "command sequence error"},
      {0, 0x13, "PRP offset invalid"},
      {0, 0x80, "LBA out of range"},
      {1, 0x00, "completion queue invalid"},
      {1, 0x01, "invalid queue identifier"},
      {1, 0x02, "invalid queue size"},
      {2, 0x81, "unrecovered read error"},
      {2, 0x82, "guard check error"},
      {2, 0x84, "reference tag check error"},
  };
  for (const auto &n : names) {
    // A status code has a meaning only within its type: 0x01 is "invalid opcode" in type 0 and
    // "invalid queue identifier" in type 1.
    if (n.sct == sct && n.sc == sc)
      return n.name;
  }
  char text[32];
  std::snprintf(text, sizeof text, "SCT %u SC 0x%02X", sct, sc);
  return text;
}

bool IsReadOrWrite(uint16_t queue, uint8_t opcode) {
  // Queue 0 is left out since the same opcode values are other commands there.
  return queue != 0 && (opcode == NVME_IO_READ || opcode == NVME_IO_WRITE);
}

std::string TraceLine(const sim::NvmeCommandLogEntry &e) {
  const auto &c = e.entry;
  char text[320];
  // n counts the characters so far, and snprintf returns the length it wanted even when it cut the
  // text. Were the line to outgrow the buffer, sizeof text - n would wrap to a huge size, so a new
  // field has to fit in the 320 bytes with all the others at their longest.
  int n = std::snprintf(text, sizeof text, "sq%u cid 0x%04X %-13s nsid %u", e.sqId, c.CommandId,
                        OpcodeName(e.sqId, c.Opcode).c_str(), c.Nsid);
  if (IsReadOrWrite(e.sqId, c.Opcode)) {
    // Cdw11 is widened before the shift, as shifting a 32-bit value by 32 is undefined. Cdw10 = 0
    // with Cdw11 = 1 gives block 4294967296.
    const uint64_t slba = (uint64_t)c.Cdw10 | (uint64_t)c.Cdw11 << 32;
    // NLB is zero-based: 7 is printed as "nlb 7 (8 blocks)" and 0 as "nlb 0 (1 block)".
    const unsigned nlb = c.Cdw12 & NVME_RW_CDW12_NLB_MASK;
    n += std::snprintf(text + n, sizeof text - (size_t)n, " slba %llu nlb %u (%u block%s)", (unsigned long long)slba,
                       nlb, nlb + 1, nlb == 0 ? "" : "s");
  } else {
    n += std::snprintf(text + n, sizeof text - (size_t)n, " cdw10 0x%08X cdw11 0x%08X", c.Cdw10, c.Cdw11);
  }
  n += std::snprintf(text + n, sizeof text - (size_t)n, " prp1 0x%llX prp2 0x%llX mptr 0x%llX",
                     (unsigned long long)c.Prp1, (unsigned long long)c.Prp2, (unsigned long long)c.MetadataPointer);
  // Without a completion there is no status or latency to show, so the line says so instead of
  // printing a 0 that would read as success.
  if (e.posted) {
    std::snprintf(text + n, sizeof text - (size_t)n, " -> 0x%04X %s, %llu ticks", e.status,
                  StatusName(e.status).c_str(), (unsigned long long)LatencyTicks(e));
  } else {
    std::snprintf(text + n, sizeof text - (size_t)n, " -> no completion posted");
  }
  return text;
}

}  // namespace tool
