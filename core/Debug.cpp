// The debug sink. Every message of the driver is formatted into a buffer on
// the stack and then dropped: SMM has no console the driver may own. The one
// thing a message can leave behind is a boot-progress checkpoint, for the
// messages that announce a module entry.
#include "core/Debug.h"

#include "core/PrintFormat.h"
#include "diag/Checkpoint.h"

#if !defined(VOR_FIRMWARE_BUILD)
VOR_DEBUG_TAP gVorDebugTap = nullptr;
#endif

namespace {

const CHAR8 EntryMarker[] = ".ENTRY(";
constexpr UINTN EntryMarkerLength = sizeof(EntryMarker) - 1;

// The letters match in either case; the dot and the parenthesis exactly.
bool MarkerAt(const CHAR8 *Text) {
  for (UINTN Index = 0; Index < EntryMarkerLength; Index++) {
    CHAR8 Expected = EntryMarker[Index];
    CHAR8 Seen = Text[Index];
    if (Expected >= 'A' && Expected <= 'Z') {
      Seen = (Seen >= 'a' && Seen <= 'z') ? (CHAR8)(Seen - 'a' + 'A') : Seen;
    }
    if (Seen != Expected) {
      return false;
    }
  }
  return true;
}

// Only the characters actually written count: a marker cut off by the
// 254-character limit is not there.
bool HasEntryMarker(const CHAR8 *Text, UINTN Count) {
  if (Count < EntryMarkerLength) {
    return false;
  }
  for (UINTN Start = 0; Start + EntryMarkerLength <= Count; Start++) {
    if (MarkerAt(Text + Start)) {
      return true;
    }
  }
  return false;
}

}  // namespace

VOID DebugMessage(UINT32 Level, const CHAR8 *Format, ...) {
  if (Format == nullptr) {
    return;
  }
  CHAR8 Buffer[DEBUG_MESSAGE_BUFFER_SIZE];
  VOR_VA_LIST Arguments;
  VOR_VA_START(Arguments, Format);
  UINTN Count = VorFormatString(Buffer, sizeof(Buffer), Format, Arguments);
  VOR_VA_END(Arguments);

  if (HasEntryMarker(Buffer, Count)) {
    RecordCheckpoint(Buffer, Count);
  }
#if !defined(VOR_FIRMWARE_BUILD)
  if (gVorDebugTap != nullptr) {
    gVorDebugTap(Level, Buffer, Count);
  }
#else
  (void)Level;  // the level selects nothing: there is no output to filter
#endif
}
