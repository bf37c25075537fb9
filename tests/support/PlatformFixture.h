// A gtest fixture that gives every case a fresh simulated platform and a
// freshly loaded driver (all driver-wide cells zero), and collects what the
// driver prints through the debug tap.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/BaseTypes.h"
#include "sim/SmmPlatform.h"

namespace testsupport {

struct DebugLine {
  UINT32 level;
  std::string text;
};

// Installs the debug tap for its lifetime; every formatted message lands in
// Lines(). One capture at a time.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture &) = delete;
  DebugCapture &operator=(const DebugCapture &) = delete;

  const std::vector<DebugLine> &Lines() const;
  // Number of messages whose text contains `fragment`.
  size_t Count(std::string_view fragment) const;
  bool Printed(std::string_view fragment) const { return Count(fragment) != 0; }
  void Clear();
};

class PlatformTest : public ::testing::Test {
 protected:
  // Override to change the platform a case starts with.
  virtual void Configure(sim::PlatformConfig &) {}

  void SetUp() override;
  void TearDown() override;

  // Replaces the platform (and resets the driver) with another configuration.
  void Rebuild(const sim::PlatformConfig &config);

  // The driver's image entry, as the SMM core calls it at load.
  EFI_STATUS RunModuleEntry();

  sim::SmmPlatform &Platform() { return *platform_; }
  const std::vector<DebugLine> &Messages() const { return capture_->Lines(); }
  size_t CountMessages(std::string_view fragment) const { return capture_->Count(fragment); }
  bool Printed(std::string_view fragment) const { return capture_->Printed(fragment); }
  void ClearMessages() { capture_->Clear(); }

  // Fails the case if SMRAM outside live allocations changed, or the
  // platform saw misuse (bad frees, out-of-range physical reads).
  void ExpectPlatformClean() const;

  std::unique_ptr<sim::SmmPlatform> platform_;
  std::unique_ptr<DebugCapture> capture_;
};

}  // namespace testsupport
