// The CMOS checkpoint trace against the simulated RTC and extended CMOS bank.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/Debug.h"
#include "diag/Checkpoint.h"
#include "support/PlatformFixture.h"

namespace {

// Each pair is an index port followed by its data port: 0x72 and 0x73 reach the extended CMOS
// bank, 0x70 and 0x71 the clock.
constexpr uint16_t kCmosIndex = 0x72, kCmosData = 0x73, kRtcIndex = 0x70, kRtcData = 0x71;

// Slot s, byte b (walk order) -> CMOS index.
uint8_t SlotIndex(int slot, int byte) {
  // Slots lie 8 indices apart but hold 9 bytes, so one byte of each has to live elsewhere. Slot 2,
  // byte 4 is 0xA0 + 16 + 4 = 0xB4.
  if (byte < 5)
    return (uint8_t)(0xA0 + slot * 8 + byte);
  // The ninth byte sits at 0xCF, 0xDF, 0xEF or 0xFF for slots 0 to 3. Slot 4 would leave the 8-bit
  // index range.
  if (byte == 5)
    return (uint8_t)(0xCF + slot * 0x10);
  // Bytes 6 to 8 close the gap left by byte 5, hence the - 1: slot 0, byte 6 is index 0xA5.
  return (uint8_t)(0xA0 + slot * 8 + byte - 1);
}

// The sixteen bytes are 1 to 16, so a swapped or skipped byte shows up, and their sum is 136, or
// 0x88, the fifth identity byte expected throughout.
const std::string kGuidUpper = "01020304-0506-0708-090A-0B0C0D0E0F10";
const std::string kGuidLower = "01020304-0506-0708-090a-0b0c0d0e0f10";

std::string EntryText(const std::string &guid, const std::string &module = "DxeCore") {
  return module + ".ENTRY([" + guid + "])\n";
}

// Copies the five identity bytes into a std::array, which can be compared with == and is printed
// by gtest on a mismatch.
std::array<uint8_t, 5> Parse(const std::string &text) {
  CHECKPOINT_ID id = ParseCheckpointId(text.data(), text.size());
  std::array<uint8_t, 5> out;
  std::memcpy(out.data(), id.Bytes, 5);
  return out;
}

class CheckpointTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // A recognisable pattern, so bytes the trace must leave alone can be told apart.
    auto &bank = Platform().CmosBank();
    // The XOR gives zero only at index 0x5A, so the bytes the trace clears start out non-zero. It
    // also leaves 0x98 at 0xC2 and 0x99 at 0xC3, so history tests must set the values they depend
    // on.
    for (size_t i = 0; i < bank.size(); ++i)
      bank[i] = (uint8_t)(i ^ 0x5A);
    // Month 12, day 31, hour 23 and minute 59 in BCD, values near the top of each field, so bits
    // lost in packing would show.
    Platform().SetRtcBcd(0x12, 0x31, 0x23, 0x59);
    Platform().ClearCmosAccessLog();
  }
  std::array<uint8_t, 256> &Bank() { return Platform().CmosBank(); }
  // Returns the nine bytes in walk order, including the distant byte 5, so comparing two slots
  // also checks that byte.
  std::array<uint8_t, 9> Slot(int slot) {
    std::array<uint8_t, 9> bytes;
    for (int b = 0; b < 9; ++b)
      bytes[b] = Bank()[SlotIndex(slot, b)];
    return bytes;
  }
  // Writes base to base + 8. Bases 0x10 apart keep the slots' contents distinct, so a copy from
  // the wrong slot is noticed.
  void FillSlot(int slot, uint8_t base) {
    for (int b = 0; b < 9; ++b)
      Bank()[SlotIndex(slot, b)] = (uint8_t)(base + b);
  }
  void Record(const std::string &text) { RecordCheckpoint(text.data(), text.size()); }
};

// ---- Identity bytes --------------------------------------------------------------

struct IdCase {
  const char *name;
  std::string text;
  std::array<uint8_t, 5> expected;
};

TEST(CheckpointIdTest, ParsesTheFirstBracketedGuid) {
  // The first four expected bytes are the first four hex pairs and the fifth is the sum of the
  // pairs. With the second pair unreadable the sum is 136 - 2 = 134, or 0x86. The twelve dashed
  // pairs add up to 78, or 0x4E.
  const std::vector<IdCase> cases = {
      {"upper-case digits", EntryText(kGuidUpper), {0x01, 0x02, 0x03, 0x04, 0x88}},
      {"lower-case digits", EntryText(kGuidLower), {0x01, 0x02, 0x03, 0x04, 0x88}},
      {"first bracket pair wins",
       "[" + kGuidUpper + "] Mod.ENTRY([FFFFFFFF-0000-0000-0000-000000000000])",
       {0x01, 0x02, 0x03, 0x04, 0x88}},
      {"a bracket without its partner 37 on is skipped",
       "[x] Mod.ENTRY([" + kGuidUpper + "])",
       {0x01, 0x02, 0x03, 0x04, 0x88}},
      // No GUID: the checkpoint carries no identity.
      {"no bracket pair", "DxeCore.ENTRY(no guid here)", {0, 0, 0, 0, 0}},
      {"closing bracket one short", "Mod.ENTRY([" + kGuidUpper.substr(1) + "])", {0, 0, 0, 0, 0}},
      // A pair with a character that is not a hex digit counts as 0; the
      // following pairs keep their places.
      {"non-hex digit zeroes only its byte",
       EntryText("01G20304-0506-0708-090A-0B0C0D0E0F10"),
       {0x01, 0x00, 0x03, 0x04, 0x86}},
      // All-dash text would walk past the closing bracket; it stops there.
      {"dashes after every pair stay inside the brackets",
       "Mod.ENTRY([01-02-03-04-05-06-07-08-09-0A-0B-0C-])FFFFFFFFFFFFFFFFFFFFFF",
       {0x01, 0x02, 0x03, 0x04, 0x4E}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.text), c.expected);
  }
}

TEST(CheckpointIdTest, BracketPairMustLieWithinCount) {
  std::string text = EntryText(kGuidUpper, "M");
  size_t close = text.find(']');
  // A count equal to the bracket's index ends just before it, so no pair is found and the identity
  // is zero. One more character brings the pair in.
  CHECKPOINT_ID id = ParseCheckpointId(text.data(), close);  // "]" just outside
  EXPECT_EQ(std::vector<uint8_t>(id.Bytes, id.Bytes + 5), std::vector<uint8_t>(5, 0));
  id = ParseCheckpointId(text.data(), close + 1);
  EXPECT_EQ(id.Bytes[4], 0x88);
}

TEST(CheckpointIdTest, RecognisesThePeiCoreEntryInAnyCase) {
  struct {
    const char *text;
    bool expected;
  } cases[] = {
      {"PEICORE.ENTRY([x])", true}, {"  PeiCore.Entry(", true},
      {"xxpeicore.entry(", true},   {"PEICORE_ENTRY(", false},  // "." must match as it is
      {"PEICORE.ENTRY[", false},                                // so must "("
      {"DXECORE.ENTRY(", false},    {"PEICORE.ENTRY", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPeiCoreEntryMessage(c.text, std::strlen(c.text)) != FALSE, c.expected);
  }
  // The marker must lie wholly inside the count.
  const char *text = "PEICORE.ENTRY(";
  // The marker is 14 characters long, and a count of 13 cuts off the "(". The text itself is
  // complete, so a match here would mean reading past the count.
  EXPECT_FALSE(IsPeiCoreEntryMessage(text, 13));
  EXPECT_TRUE(IsPeiCoreEntryMessage(text, 14));
}

// ---- Stamping slot 0 ---------------------------------------------------------------

TEST_F(CheckpointTest, StampsIdentityAndTimeIntoSlotZero) {
  Record(EntryText(kGuidUpper));
  // Five identity bytes, then the time packed as day 5 bits, hour 5 bits, minute 6 bits after the
  // month byte. Month 12 gives 0x0C, (31 << 3) | (23 >> 2) gives 0xFD, and ((23 & 3) << 6) | 59
  // gives 0xFB.
  const std::array<uint8_t, 8> expected = {0x01, 0x02, 0x03, 0x04, 0x88, 0x0C, 0xFD, 0xFB};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(Bank()[0xA0 + i], expected[i]) << "index 0x" << std::hex << 0xA0 + i;
  EXPECT_EQ(Bank()[0xCF], (uint8_t)(0xCF ^ 0x5A)) << "slot 0 byte 5 is not the trace's";
}

TEST_F(CheckpointTest, ClearsTheSeventeenScratchBytesAfterEveryCheckpoint) {
  Record("Mod.ENTRY(no guid)");
  // Fifteen indices here and the two at 0x90 and 0x91 make seventeen. The loop stops at 0xCE
  // because 0xCF belongs to slot 0.
  for (int i = 0xC0; i <= 0xCE; ++i)
    EXPECT_EQ(Bank()[i], 0) << std::hex << i;
  EXPECT_EQ(Bank()[0x90], 0);
  EXPECT_EQ(Bank()[0x91], 0);
  // Time stamp still taken without a GUID.
  EXPECT_EQ(Bank()[0xA5], 0x0C);
}

// Every CMOS access is index then data; the clock is read 8, 7, 4, 2.
TEST_F(CheckpointTest, DrivesThePortsInTheDocumentedOrder) {
  Record(EntryText(kGuidUpper));
  struct Expected {
    bool write;
    uint16_t port;
    int value;  // -1: any (reads)
  };
  std::vector<Expected> want;
  auto cmosWrite = [&](uint8_t index, uint8_t value) {
    want.push_back({true, kCmosIndex, index});
    want.push_back({true, kCmosData, value});
  };
  const uint8_t id[] = {0x01, 0x02, 0x03, 0x04, 0x88};
  for (int i = 0; i < 5; ++i)
    cmosWrite((uint8_t)(0xA0 + i), id[i]);
  // The standard clock registers for month, day, hour and minute. They are read after the identity
  // is written and before the time stamp that depends on them.
  for (uint8_t reg : {8, 7, 4, 2}) {
    want.push_back({true, kRtcIndex, reg});
    want.push_back({false, kRtcData, -1});
  }
  cmosWrite(0xA5, 0x0C);
  cmosWrite(0xA6, 0xFD);
  cmosWrite(0xA7, 0xFB);
  for (int i = 0xC0; i <= 0xCE; ++i)
    cmosWrite((uint8_t)i, 0);
  cmosWrite(0x90, 0);
  cmosWrite(0x91, 0);

  const auto &log = Platform().CmosAccessLog();
  // 58 accesses in all: 10 for the identity, 8 for the clock, 6 for the time and 34 for the
  // scratch bytes. An exact count also shows that an ordinary entry does not touch the history
  // bytes 0x98 and 0x99.
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].write, want[i].write);
    EXPECT_EQ(log[i].port, want[i].port);
    EXPECT_EQ(log[i].width, 8);
    if (want[i].value >= 0) {
      EXPECT_EQ(log[i].value, (uint32_t)want[i].value);
    }
  }
}

// ---- History ------------------------------------------------------------------------

TEST_F(CheckpointTest, PeiCoreEntryPushesSlotZeroIntoTheNextFreeSlot) {
  // 0x98 marks the area as set up and 0x99 counts the stored history slots. With one stored, the
  // next free slot is 2.
  Bank()[0x98] = 1;
  Bank()[0x99] = 1;
  FillSlot(0, 0x10);
  // Has to be saved before Record, which moves slot 0 into the history and then stamps the new
  // identity over it.
  const auto old0 = Slot(0);
  const auto old1 = Slot(1);
  const auto old3 = Slot(3);
  Record(EntryText(kGuidUpper, "PeiCore"));
  EXPECT_EQ(Bank()[0x99], 2);
  EXPECT_EQ(Slot(2), old0);
  EXPECT_EQ(Slot(1), old1);
  EXPECT_EQ(Slot(3), old3);
  EXPECT_EQ(Bank()[0xA4], 0x88);
}

TEST_F(CheckpointTest, FullHistoryDropsTheOldest) {
  for (uint8_t count : {3, 7}) {  // a count past 3 counts as full and is kept
    SCOPED_TRACE(count);
    // Set up again on each pass, because the previous pass has already shifted the slots.
    Bank()[0x98] = 1;
    Bank()[0x99] = count;
    FillSlot(0, 0x10);
    FillSlot(1, 0x20);
    FillSlot(2, 0x30);
    FillSlot(3, 0x40);
    const auto old0 = Slot(0), old2 = Slot(2), old3 = Slot(3);
    Record(EntryText(kGuidLower, "PEICORE"));
    EXPECT_EQ(Bank()[0x99], count);
    // Slots 2 and 3 move down by one and slot 0 goes in at 3, so what was in slot 1 is lost. The
    // copies must run in this order, or a slot would be overwritten before it was moved.
    EXPECT_EQ(Slot(1), old2);
    EXPECT_EQ(Slot(2), old3);
    EXPECT_EQ(Slot(3), old0);
    EXPECT_EQ(Bank()[0xA0], 0x01);
  }
}

TEST_F(CheckpointTest, FirstPeiCoreEntrySetsTheAreaUpAndMovesNothing) {
  // A zero marker means the area was not set up, so the count of 2 is stale: it is reset to 0
  // instead of being used to choose a slot.
  Bank()[0x98] = 0;
  Bank()[0x99] = 2;
  const auto old1 = Slot(1), old2 = Slot(2), old3 = Slot(3);
  Record(EntryText(kGuidUpper, "PEICORE"));
  EXPECT_EQ(Bank()[0x98], 1);
  EXPECT_EQ(Bank()[0x99], 0);
  // Cleared by the set-up and not by the stamp, which leaves byte 5 of slot 0 alone.
  EXPECT_EQ(Bank()[0xCF], 0);
  EXPECT_EQ(Slot(1), old1);
  EXPECT_EQ(Slot(2), old2);
  EXPECT_EQ(Slot(3), old3);
  // The stamp comes after the set-up. In the other order, the reset would wipe it and this byte
  // would be 0.
  EXPECT_EQ(Bank()[0xA4], 0x88);
  EXPECT_EQ(Bank()[0xA7], 0xFB);
}

// Only a PEI core entry sets the area up. Other modules stamp slot 0 and leave the marker, the
// count and the history as they were.
TEST_F(CheckpointTest, OrdinaryEntryLeavesAnUnsetAreaUnset) {
  Bank()[0x98] = 0;
  const uint8_t count = Bank()[0x99];
  const auto old1 = Slot(1);
  Record(EntryText(kGuidUpper, "DxeMain"));
  EXPECT_EQ(Bank()[0x98], 0);
  EXPECT_EQ(Bank()[0x99], count);
  EXPECT_EQ(Slot(1), old1);
  EXPECT_EQ(Bank()[0xA0], 0x01);
}

TEST_F(CheckpointTest, ResetClearsItsTwentyEightIndicesInOrder) {
  ResetCheckpointArea();
  // The marker and count, then slot 0 with its byte at 0xCF, then the scratch bytes: 2 + 9 + 17 =
  // 28. Slots 1 to 3 are not cleared.
  std::vector<uint8_t> order = {0x98, 0x99};
  for (int i = 0xA0; i <= 0xA7; ++i)
    order.push_back((uint8_t)i);
  order.push_back(0xCF);
  for (int i = 0xC0; i <= 0xCE; ++i)
    order.push_back((uint8_t)i);
  order.push_back(0x90);
  order.push_back(0x91);
  const auto &log = Platform().CmosAccessLog();
  ASSERT_EQ(log.size(), order.size() * 2);
  // Each cleared index takes two log entries, the index write at 2 * i and the zero data write
  // right after it.
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(log[2 * i].port, kCmosIndex);
    EXPECT_EQ(log[2 * i].value, order[i]);
    EXPECT_EQ(log[2 * i + 1].port, kCmosData);
    EXPECT_EQ(log[2 * i + 1].value, 0u);
  }
}

// The sink hands a formatted module-entry message to the trace; any other
// message leaves CMOS alone.
TEST_F(CheckpointTest, DebugSinkStampsOnlyModuleEntryMessages) {
  // A bracketed GUID alone is not enough: without the entry marker the message must cause no port
  // access.
  DebugMessage(DEBUG_VERBOSE, "%a(): no marker [%a]\n", "Routine", kGuidUpper.c_str());
  EXPECT_TRUE(Platform().CmosAccessLog().empty());
  // The GUID arrives as an argument, so the trace has to be given the expanded text and not the
  // format string. The 0x88 below could not come from the format alone.
  DebugMessage(DEBUG_VERBOSE, "%a.ENTRY([%a])\n", "PeiCore", kGuidLower.c_str());
  EXPECT_EQ(Bank()[0xA4], 0x88);
  EXPECT_EQ(Bank()[0xA7], 0xFB);
}

}  // namespace
