/*
 * Gives each case a fresh platform and reset driver state, and records the driver's debug output.
 * The tap is a plain function without context, so captured lines live in file globals that every
 * capture shares; two must not overlap.
 */
#include "PlatformFixture.h"

#include "core/Debug.h"
#include "core/DriverState.h"
#include "core/ModuleEntry.h"

namespace testsupport {

namespace {

std::vector<DebugLine> gLines;
bool gCapturing = false;

void Tap(UINT32 level, const CHAR8 *text, UINTN length) { gLines.push_back({level, std::string(text, length)}); }

}  // namespace

DebugCapture::DebugCapture() {
  EXPECT_FALSE(gCapturing) << "two debug captures at once";
  gCapturing = true;
  gLines.clear();
  gVorDebugTap = Tap;
}

DebugCapture::~DebugCapture() {
  gVorDebugTap = nullptr;
  gLines.clear();
  gCapturing = false;
}

const std::vector<DebugLine> &DebugCapture::Lines() const { return gLines; }

size_t DebugCapture::Count(std::string_view fragment) const {
  size_t n = 0;
  for (const auto &l : gLines) {
    // The comparison adds 0 or 1, so a message holding the fragment twice still counts once.
    n += l.text.find(fragment) != std::string::npos;
  }
  return n;
}

void DebugCapture::Clear() { gLines.clear(); }

void PlatformTest::SetUp() {
  sim::PlatformConfig config;
  Configure(config);
  Rebuild(config);
}

void PlatformTest::TearDown() {
  capture_.reset();
  platform_.reset();
  ResetDriverState();
}

void PlatformTest::Rebuild(const sim::PlatformConfig &config) {
  // The old capture must go first: make_unique below runs the new constructor before the
  // assignment destroys the old object, whose destructor would then remove the tap just installed.
  capture_.reset();
  platform_.reset();
  ResetDriverState();
  platform_ = std::make_unique<sim::SmmPlatform>(config);
  capture_ = std::make_unique<DebugCapture>();
}

EFI_STATUS PlatformTest::RunModuleEntry() { return ModuleEntry(platform_->ImageHandle(), platform_->SystemTable()); }

void PlatformTest::ExpectPlatformClean() const {
  for (const auto &d : platform_->CheckSmramIntegrity()) {
    ADD_FAILURE() << d;
  }
  for (const auto &v : platform_->Violations()) {
    ADD_FAILURE() << v;
  }
}

}  // namespace testsupport
