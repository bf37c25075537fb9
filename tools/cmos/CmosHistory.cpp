/*
 * Turns a raw 256-byte CMOS bank into a History and then into printable lines. Decode gathers the
 * nine scattered bytes of each slot through kSlotIndices and unpacks the packed time; Describe
 * works on that result alone. Neither keeps state, so they can be run on a file dump or a
 * simulated bank alike.
 */
#include "cmos/CmosHistory.h"

#include <cstdio>

namespace cmos {

namespace {

// Bytes 0-4 and 6-8 lie in the slot's eight-byte run; byte 5 sits apart,
// at the top of the slot's sixteen-byte line.
const uint8_t kSlotIndices[kSlots][9] = {
    {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xCF, 0xA5, 0xA6, 0xA7},
    {0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xDF, 0xAD, 0xAE, 0xAF},
    {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xEF, 0xB5, 0xB6, 0xB7},
    {0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xFF, 0xBD, 0xBE, 0xBF},
};

// Text beyond 159 characters is cut. Arguments the format does not use are ignored.
std::string Format(const char *format, unsigned a = 0, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c, d);
  return text;
}

}  // namespace

// The slot must be 0 to 3, as it indexes the table directly.
const uint8_t *SlotIndices(int slot) { return kSlotIndices[slot]; }

History Decode(const uint8_t *bank) {
  History h{};
  h.marker = bank[kMarkerIndex];
  h.count = bank[kCountIndex];
  h.earlierUsed = h.count > 3 ? 3 : h.count;
  for (int s = 0; s < kSlots; s++) {
    uint8_t b[9];
    bool blank = true;
    for (int i = 0; i < 9; i++) {
      b[i] = bank[kSlotIndices[s][i]];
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
    // Bytes 7 and 8 of 0xA2 and 0x69 give day 20, hour (2 << 2) | 1 = 9 and minute 41.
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
    if (h.count > 3)
      line += Format(" (count byte %u, taken as 3)", h.count);
    lines.push_back(line);
  }
  for (int s = 0; s < kSlots; s++) {
    const Checkpoint &c = h.slots[s];
    std::string role = "current";
    if (s != 0) {
      // Marker 0 makes slots 1 to 3 unused whatever the count says, yet their bytes are still
      // printed below unless blank.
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
