// The debug sink: what reaches the test tap, and which texts it passes on as
// module-entry checkpoints (seen as writes to the extended CMOS bank).
#include <gtest/gtest.h>

#include <string>

#include "core/Debug.h"
#include "support/PlatformFixture.h"

namespace {

class DebugSink : public testsupport::PlatformTest {
 protected:
  bool CheckpointWritten() {
    for (const auto &access : Platform().CmosAccessLog()) {
      if (access.write && access.port == 0x72) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(DebugSink, NullFormatDoesNothing) {
  DebugMessage(DEBUG_ERROR, nullptr);
  EXPECT_TRUE(Messages().empty());
  EXPECT_FALSE(CheckpointWritten());
}

TEST_F(DebugSink, FormatsAndHandsTheTextToTheTap) {
  DebugMessage(DEBUG_VERBOSE, "%a(): Status:%r\n", "Routine", EFI_ACCESS_DENIED);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].level, DEBUG_VERBOSE);
  EXPECT_EQ(Messages()[0].text, "Routine(): Status:Access Denied\n");
  EXPECT_FALSE(CheckpointWritten());
}

struct MarkerCase {
  const char *name;
  const char *text;
  bool recorded;
};

class DebugSinkMarker : public DebugSink, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(DebugSinkMarker, RecordsACheckpointOnlyForTheEntryMarker) {
  DebugMessage(DEBUG_VERBOSE, "%a", GetParam().text);
  EXPECT_EQ(CheckpointWritten(), GetParam().recorded);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DebugSinkMarker,
    ::testing::Values(MarkerCase{"ModuleEntryWithGuid", "DxeCore.ENTRY([12345678-1234-1234-1234-123456789ABC])", true},
                      MarkerCase{"LowerCase", "x.entry(", true}, MarkerCase{"MixedCase", ".EnTrY(", true},
                      MarkerCase{"NoLeadingDot", "DxeCore ENTRY(", false},
                      MarkerCase{"SquareBracket", "DxeCore.ENTRY[", false},
                      MarkerCase{"NoBracket", "DxeCore.ENTRY", false}, MarkerCase{"ShortWord", ".ENTR(", false},
                      MarkerCase{"CommaForDot", "DxeCore,ENTRY(", false}),
    [](const ::testing::TestParamInfo<MarkerCase> &p) { return std::string(p.param.name); });

// The text is cut at 254 characters before the search: a marker that ends
// exactly at the cut is seen, one that reaches past it is not.
TEST_F(DebugSink, MarkerBeyondTheCutIsNotSeen) {
  const std::string marker = ".ENTRY(";
  const std::string fits = std::string(254 - marker.size(), 'p') + marker;
  DebugMessage(DEBUG_VERBOSE, "%a", fits.c_str());
  EXPECT_TRUE(CheckpointWritten());
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].text.size(), 254u);

  Platform().ClearCmosAccessLog();
  ClearMessages();
  const std::string cut = std::string(254 - marker.size() + 1, 'p') + marker;
  DebugMessage(DEBUG_VERBOSE, "%a", cut.c_str());
  EXPECT_FALSE(CheckpointWritten());
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].text, cut.substr(0, 254));
}

}  // namespace
