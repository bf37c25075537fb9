// CMOS checkpoint trace. A module-entry message leaves a five-byte identity of
// its GUID and a month/day/hour/minute stamp in the extended CMOS bank, where
// it survives a hang or a reset and can be read back by a board tool. The
// PEI-core entry (the start of a new boot) first pushes the last checkpoint
// into a three-deep history.
//
// All state lives in CMOS; nothing is kept in memory between calls.
#include "diag/Checkpoint.h"

#include "Diag/CheckpointArea.h"
#include "core/HardwareSeam.h"

namespace {

// ---- Ports -----------------------------------------------------------------------
// Extended (upper 128 + lower) CMOS bank behind its own index/data pair.
constexpr UINT16 kCmosIndexPort = 0x72;
constexpr UINT16 kCmosDataPort = 0x73;
// Real-time clock index/data pair.
constexpr UINT16 kRtcIndexPort = 0x70;
constexpr UINT16 kRtcDataPort = 0x71;

// ---- RTC registers ---------------------------------------------------------------
constexpr UINT8 kRtcMinutes = 0x02;
constexpr UINT8 kRtcHours = 0x04;
constexpr UINT8 kRtcDayOfMonth = 0x07;
constexpr UINT8 kRtcMonth = 0x08;

// ---- Trace area --------------------------------------------------------------------
// The layout a board tool reads back is in Diag/CheckpointArea.h; here, the
// bytes only the trace itself writes. CMOS addresses end in Index.
// The 17 scratch bytes every checkpoint leaves cleared, in write order.
constexpr UINT8 kScratchFirstIndex = 0xC0;
constexpr UINT8 kScratchLastIndex = 0xCE;
constexpr UINT8 kScratchTailIndexes[] = {0x90, 0x91};

// The stamp: bytes 6 to 8 of slot 0.
constexpr UINT8 kSlot0MonthIndex = CheckpointSlotIndex(0, 6);
constexpr UINT8 kSlot0DayHourIndex = CheckpointSlotIndex(0, 7);
constexpr UINT8 kSlot0HourMinuteIndex = CheckpointSlotIndex(0, 8);

// ---- GUID text -----------------------------------------------------------------------
// "[" and "]" 37 positions apart enclose a GUID in its 8-4-4-4-12 form.
constexpr UINTN kGuidTextLength = 36;
constexpr UINTN kGuidBytes = 16;

constexpr CHAR8 kPeiCoreMarker[] = "PEICORE.ENTRY(";
constexpr UINTN kPeiCoreMarkerLength = sizeof(kPeiCoreMarker) - 1;

// Every CMOS access is index first, then data, back to back: another index
// write in between would redirect the data access.
VOID CmosWrite(UINT8 Index, UINT8 Value) {
  IoWrite8(kCmosIndexPort, Index);
  IoWrite8(kCmosDataPort, Value);
}

UINT8 CmosRead(UINT8 Index) {
  IoWrite8(kCmosIndexPort, Index);
  return IoRead8(kCmosDataPort);
}

// The clock is read without waiting out an update cycle and always taken as
// BCD, in 8-bit arithmetic.
UINT8 RtcReadBcd(UINT8 Register) {
  IoWrite8(kRtcIndexPort, Register);
  UINT8 Raw = IoRead8(kRtcDataPort);
  return (UINT8)((Raw >> 4) * 10 + (Raw & 0x0F));
}

VOID CopySlot(UINT8 From, UINT8 To) {
  for (UINT8 Byte = 0; Byte < kCheckpointSlotBytes; ++Byte) {
    CmosWrite(CheckpointSlotIndex(To, Byte), CmosRead(CheckpointSlotIndex(From, Byte)));
  }
}

VOID ClearScratchBytes() {
  for (UINT8 Index = kScratchFirstIndex; Index <= kScratchLastIndex; ++Index) {
    CmosWrite(Index, 0);
  }
  for (UINT8 Index : kScratchTailIndexes) {
    CmosWrite(Index, 0);
  }
}

// Only letters fold; "." and "(" must match as they stand.
CHAR8 UpperCase(CHAR8 Character) {
  return (Character >= 'a' && Character <= 'z') ? (CHAR8)(Character - 'a' + 'A') : Character;
}

// Digit value, or -1 for a character that is not a hexadecimal digit.
INT32 HexDigit(CHAR8 Character) {
  if (Character >= '0' && Character <= '9') {
    return Character - '0';
  }
  if (Character >= 'A' && Character <= 'F') {
    return Character - 'A' + 10;
  }
  if (Character >= 'a' && Character <= 'f') {
    return Character - 'a' + 10;
  }
  return -1;
}

// Position of the first "[" with "]" 37 characters later, both inside the
// first Count characters; Count when there is none.
UINTN FindGuidBrackets(const CHAR8 *Text, UINTN Count) {
  if (Count <= kGuidTextLength + 1) {
    return Count;
  }
  for (UINTN Position = 0; Position + kGuidTextLength + 1 < Count; ++Position) {
    if (Text[Position] == '[' && Text[Position + kGuidTextLength + 1] == ']') {
      return Position;
    }
  }
  return Count;
}

}  // namespace

BOOLEAN IsPeiCoreEntryMessage(const CHAR8 *Text, UINTN Count) {
  if (Text == nullptr || Count < kPeiCoreMarkerLength) {
    return FALSE;
  }
  for (UINTN Position = 0; Position + kPeiCoreMarkerLength <= Count; ++Position) {
    UINTN Matched = 0;
    while (Matched < kPeiCoreMarkerLength && UpperCase(Text[Position + Matched]) == kPeiCoreMarker[Matched]) {
      ++Matched;
    }
    if (Matched == kPeiCoreMarkerLength) {
      return TRUE;
    }
  }
  return FALSE;
}

// Identity of the first bracketed GUID in the text: its first four bytes and
// the sum of all sixteen.
//
// A text without such a bracket pair has no identity: all five bytes are 0.
// A byte whose two characters are not both hexadecimal digits counts as 0 and
// the parse goes on with the next pair, so one bad digit does not shift the
// rest. The parse never reads past the closing bracket: a GUID text with more
// dashes than the 8-4-4-4-12 form would otherwise walk beyond it (and beyond
// the message); positions at or after the bracket read as non-digits.
CHECKPOINT_ID ParseCheckpointId(const CHAR8 *Text, UINTN Count) {
  CHECKPOINT_ID Id = {};
  if (Text == nullptr) {
    return Id;
  }
  UINTN Open = FindGuidBrackets(Text, Count);
  if (Open == Count) {
    return Id;
  }
  UINTN Position = Open + 1;
  const UINTN Close = Open + kGuidTextLength + 1;
  UINT8 Sum = 0;
  for (UINTN Byte = 0; Byte < kGuidBytes; ++Byte) {
    INT32 High = Position < Close ? HexDigit(Text[Position]) : -1;
    INT32 Low = Position + 1 < Close ? HexDigit(Text[Position + 1]) : -1;
    Position += 2;
    UINT8 Value = (High < 0 || Low < 0) ? (UINT8)0 : (UINT8)((High << 4) | Low);
    if (Position < Close && Text[Position] == '-') {
      ++Position;
    }
    if (Byte < 4) {
      Id.Bytes[Byte] = Value;
    }
    Sum = (UINT8)(Sum + Value);
  }
  Id.Bytes[4] = Sum;
  return Id;
}

VOID ResetCheckpointArea() {
  CmosWrite(kCheckpointMarkerIndex, 0);
  CmosWrite(kCheckpointHistoryCountIndex, 0);
  for (UINT8 Index = CheckpointSlotIndex(0, 0); Index <= kSlot0HourMinuteIndex; ++Index) {
    CmosWrite(Index, 0);
  }
  CmosWrite(CheckpointSlotIndex(0, 5), 0);
  ClearScratchBytes();
}

VOID RotateCheckpointHistory() {
  if (CmosRead(kCheckpointMarkerIndex) == 0) {
    // First boot with this trace: the slots hold whatever CMOS held. Start
    // an empty history instead of moving that into it.
    ResetCheckpointArea();
    CmosWrite(kCheckpointMarkerIndex, 1);
    return;
  }
  UINT8 Count = CmosRead(kCheckpointHistoryCountIndex);
  UINT8 Target;
  if (Count < kCheckpointHistorySlots) {
    CmosWrite(kCheckpointHistoryCountIndex, (UINT8)(Count + 1));
    Target = (UINT8)(Count + 1);
  } else {
    // Full (or a count CMOS garbage pushed past 3): drop the oldest.
    Target = kCheckpointHistorySlots;
    CopySlot(2, 1);
    CopySlot(3, 2);
  }
  CopySlot(0, Target);
}

VOID RecordCheckpoint(const CHAR8 *Text, UINTN Count) {
  if (IsPeiCoreEntryMessage(Text, Count)) {
    RotateCheckpointHistory();
  }
  CHECKPOINT_ID Id = ParseCheckpointId(Text, Count);
  for (UINT8 Byte = 0; Byte < 5; ++Byte) {
    CmosWrite(CheckpointSlotIndex(0, Byte), Id.Bytes[Byte]);
  }
  UINT8 Month = RtcReadBcd(kRtcMonth);
  UINT8 Day = RtcReadBcd(kRtcDayOfMonth);
  UINT8 Hour = RtcReadBcd(kRtcHours);
  UINT8 Minute = RtcReadBcd(kRtcMinutes);
  // Day (5 bits), hour (5 bits) and minute (6 bits) packed into two bytes.
  CmosWrite(kSlot0MonthIndex, Month);
  CmosWrite(kSlot0DayHourIndex, (UINT8)((Day << 3) ^ ((Hour >> 2) & 7)));
  CmosWrite(kSlot0HourMinuteIndex, (UINT8)((Hour << 6) + Minute));
  ClearScratchBytes();
}
