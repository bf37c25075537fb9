#include "cmos/CmosHistory.h"

#include <cstdio>

namespace cmos {

namespace {

struct SlotTable {
  uint8_t index[kSlots][kCheckpointSlotBytes];
};
constexpr SlotTable MakeSlotTable() {
  SlotTable t{};
  for (int s = 0; s < kSlots; s++)
    for (int i = 0; i < kCheckpointSlotBytes; i++)
      t.index[s][i] = CheckpointSlotIndex((UINT8)s, (UINT8)i);
  return t;
}
constexpr SlotTable kSlotIndices = MakeSlotTable();

// Text beyond 159 characters is cut. Arguments the format does not use are ignored.
std::string Format(const char *format, unsigned a = 0, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c, d);
  return text;
}

}  // namespace

const uint8_t *SlotIndices(int slot) { return kSlotIndices.index[slot]; }

History Decode(const uint8_t *bank) {
  History h{};
  h.marker = bank[kCheckpointMarkerIndex];
  h.count = bank[kCheckpointHistoryCountIndex];
  h.earlierUsed = h.count > kCheckpointHistorySlots ? kCheckpointHistorySlots : h.count;
  for (int s = 0; s < kSlots; s++) {
    uint8_t b[kCheckpointSlotBytes];
    bool blank = true;
    for (int i = 0; i < kCheckpointSlotBytes; i++) {
      b[i] = bank[kSlotIndices.index[s][i]];
      blank = blank && b[i] == 0;
    }
    Checkpoint &c = h.slots[s];
    for (int i = 0; i < 4; i++)
      c.guidPrefix[i] = b[i];
    c.checksum = b[4];
    c.spare = b[5];
    c.month = b[6];
    // Day in bits 7-3 of byte 7; the hour's high three bits below it and
    // its low two bits at the top of byte 8, above the minute.
    c.day = (uint8_t)(b[7] >> 3);
    c.hour = (uint8_t)(((b[7] & 7) << 2) | (b[8] >> 6));
    c.minute = (uint8_t)(b[8] & 0x3F);
    c.blank = blank;
  }
  return h;
}

std::vector<std::string> Describe(const History &h) {
  std::vector<std::string> lines;
  if (h.marker == 0) {
    lines.push_back("trace area not set up (marker 0): no history is kept");
  } else {
    std::string line = Format("trace area set up (marker %u); %u earlier checkpoint", h.marker, h.earlierUsed);
    line += h.earlierUsed == 1 ? " kept" : "s kept";
    if (h.count > kCheckpointHistorySlots)
      line += Format(" (count byte %u, taken as %u)", h.count, kCheckpointHistorySlots);
    lines.push_back(line);
  }
  for (int s = 0; s < kSlots; s++) {
    const Checkpoint &c = h.slots[s];
    std::string role = "current";
    if (s != 0) {
      role = h.marker == 0 || s > h.earlierUsed ? "unused" : Format("earlier %u of %u", (unsigned)s, h.earlierUsed);
    }
    role.resize(16, ' ');
    std::string line = Format("slot %u  ", (unsigned)s) + role;
    if (c.blank) {
      line += "(blank)";
    } else {
      line += Format("GUID %02X%02X%02X%02X", c.guidPrefix[0], c.guidPrefix[1], c.guidPrefix[2], c.guidPrefix[3]);
      line += Format("  checksum 0x%02X", c.checksum);
      line += Format("  %02u/%02u %02u:%02u", c.month, c.day, c.hour, c.minute);
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace cmos
