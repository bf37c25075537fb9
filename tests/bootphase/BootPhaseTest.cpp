// The boot-phase notifications, driven by the simulated SMM core as it
// installs the End of DXE, Ready to boot and Legacy boot protocols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "bootphase/BootPhase.h"
#include "core/DriverState.h"
#include "core/PlatformValues.h"
#include "engine/CommandEngine.h"
#include "sim/LegacyCaller.h"
#include "support/PlatformFixture.h"

namespace {

using sim::PlatformProtocol;
using sim::Service;

constexpr const char *kEndOfDxeEntry = "NvmeSmmEndOfDxeCallback(): SMM End Of DXE Callback entry.";
constexpr const char *kEndOfDxeExit = "NvmeSmmEndOfDxeCallback(): SMM End Of DXE Callback Exit.";
// Stops before the status value, so the test looks for it inside the message with find().
constexpr const char *kRegisterFailed =
    "NvmeSmmEndOfDxeCallback(): Failed to create NVMe Int13 S/W SMI handler for legacy boot, Status:";
constexpr const char *kLegacyBoot = "NvmeSmmLegacyBootCallback(): SMM legacy boot event notification.";

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

class BootPhaseTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
    ClearMessages();
  }
  // The status the driver's notification answered for the last install of `guid`.
  EFI_STATUS LastNotifyResult(const EFI_GUID &guid) {
    const auto &fired = Platform().NotificationsFired();
    for (auto it = fired.rbegin(); it != fired.rend(); ++it) {
      if (SameGuid(it->guid, guid))
        return it->result;
    }
    ADD_FAILURE() << "no notification fired";
    return EFI_ABORTED;
  }
  size_t Int13Handlers(UINTN value = 0x42) {
    const auto &h = Platform().SwSmiHandlers();
    return (size_t)std::count_if(h.begin(), h.end(),
                                 [&](const sim::SwSmiEntry &e) { return e.active && e.swSmiInputValue == value; });
  }
};

// ---- End of DXE -------------------------------------------------------------------

TEST_F(BootPhaseTest, EndOfDxeBindsSoftwareSmi42OnALegacyPlatform) {
  // Must precede the signal: the callback looks for Legacy BIOS when End of DXE fires, and binds
  // nothing without it.
  Platform().SetPresent(PlatformProtocol::LegacyBios, true);
  ASSERT_EQ(Platform().SignalEndOfDxe(), EFI_SUCCESS);
  EXPECT_EQ(LastNotifyResult(gEfiSmmEndOfDxeProtocolGuid), EFI_SUCCESS);
  EXPECT_EQ(Int13Handlers(), 1u);
  EXPECT_TRUE(Printed(kEndOfDxeEntry));
  EXPECT_TRUE(Printed(kEndOfDxeExit));
  // The handler is live: a request is answered (refused, before Legacy boot).
  sim::LegacyCaller caller(Platform());
  LEGACY_NVME_REQUEST request{};
  request.Function = 0x27;
  request.SubFunction = 5;
  // Function 0x27 with subfunction 5 answers 0x00 once Legacy boot was signalled, so 0x1A here
  // comes from the boot-phase gate and not from a bad request.
  EXPECT_EQ(caller.Call(request).statusCode, 0x1A);
}

// A platform whose INT13 code raises another software SMI patches its number
// into the image: End of DXE binds that one, and 0x42 stays free.
TEST_F(BootPhaseTest, EndOfDxeBindsTheSoftwareSmiThePlatformPatchedIn) {
  PcdNvmeSmmInt13SwSmi = 0x45;
  Platform().SetPresent(PlatformProtocol::LegacyBios, true);
  ASSERT_EQ(Platform().SignalEndOfDxe(), EFI_SUCCESS);
  PcdNvmeSmmInt13SwSmi = LEGACY_NVME_SW_SMI;
  EXPECT_EQ(Int13Handlers(0x45), 1u);
  EXPECT_EQ(Int13Handlers(0x42), 0u);
  EXPECT_EQ(Platform().RaiseSwSmi(0x42), EFI_NOT_FOUND);
  // The legacy code raises 0x45 for a request: the INT13 service answers it
  // (not ready: Legacy boot has not been signalled).
  sim::LegacyCaller caller(Platform());
  LEGACY_NVME_REQUEST *block = caller.Block();
  *block = LEGACY_NVME_REQUEST{};
  block->Function = LEGACY_NVME_FUNCTION;
  block->SubFunction = 5;
  const uint32_t address = (uint32_t)(uintptr_t)block;
  Platform().WriteLow(Platform().EbdaAddress() + LEGACY_EBDA_REQUEST_POINTER_OFFSET, &address, sizeof address);
  block->StatusCode = 0xEE;
  Platform().RaiseSwSmi(0x45);
  EXPECT_EQ(block->StatusCode, INT13_STATUS_NOT_READY);
}

TEST_F(BootPhaseTest, EndOfDxeWithoutLegacyOrDispatchDoesNothing) {
  // Each case takes away one of the two protocols and keeps the other, which shows that either
  // absence is enough to stop the binding.
  struct {
    const char *name;
    bool legacy, dispatch;
  } cases[] = {{"no Legacy BIOS", false, true}, {"no SW Dispatch2", true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh platform for each case keeps handlers and notifications of the previous one out of
    // the counts; the module entry then has to run again.
    Rebuild({});
    ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
    Platform().SetPresent(PlatformProtocol::LegacyBios, c.legacy);
    Platform().SetPresent(PlatformProtocol::SwDispatch2, c.dispatch);
    ClearMessages();
    Platform().SignalEndOfDxe();
    EXPECT_EQ(LastNotifyResult(gEfiSmmEndOfDxeProtocolGuid), EFI_SUCCESS);
    EXPECT_EQ(Int13Handlers(), 0u);
    // The one message is the entry line: this early way out succeeds without printing the exit
    // line.
    EXPECT_EQ(Messages().size(), 1u);
    EXPECT_TRUE(Printed(kEndOfDxeEntry));
    EXPECT_EQ(Platform().RaiseSwSmi(0x42), EFI_NOT_FOUND);
  }
}

TEST_F(BootPhaseTest, FailedRegisterIsReportedAndReturned) {
  Platform().SetPresent(PlatformProtocol::LegacyBios, true);
  // Fails just the next registration, with a status distinct enough to recognise when the
  // notification returns it.
  Platform().Control(Service::SwDispatchRegister).FailNext(1, EFI_OUT_OF_RESOURCES);
  Platform().SignalEndOfDxe();
  EXPECT_EQ(LastNotifyResult(gEfiSmmEndOfDxeProtocolGuid), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Int13Handlers(), 0u);
  // Entry, error, exit, in that order: a failed registration still reaches the exit line, unlike a
  // missing protocol, and its status is still what the callback returns.
  ASSERT_EQ(Messages().size(), 3u);
  EXPECT_NE(Messages()[1].text.find(kRegisterFailed), std::string::npos);
  EXPECT_EQ(Messages()[1].level, 0x80000000u);
  EXPECT_NE(Messages()[2].text.find(kEndOfDxeExit), std::string::npos);
}

// ---- Ready to boot ------------------------------------------------------------------

TEST_F(BootPhaseTest, ReadyToBootExportsTheCommandRoutineAndClosesTheHandOff) {
  // Pins the state before the signal, so the checks below prove that Ready to boot itself
  // published the protocol and removed the communication handler.
  EXPECT_EQ(Platform().FindSmmProtocol(gSmmNvmeCommandProtocolGuid), nullptr);
  ASSERT_EQ(Platform().ActiveSmiHandlers(gVorSmmNvmeCommunicationGuid), 1u);

  Platform().SignalReadyToBoot();
  EXPECT_EQ(LastNotifyResult(gEdkiiSmmReadyToBootProtocolGuid), EFI_SUCCESS);

  auto *protocol = static_cast<SMM_NVME_COMMAND_PROTOCOL *>(Platform().FindSmmProtocol(gSmmNvmeCommandProtocolGuid));
  ASSERT_NE(protocol, nullptr);
  // The published interface is the structure inside the driver's global state, not a copy, so
  // later changes to that structure are visible to whoever located the protocol.
  EXPECT_EQ(protocol, &gNvmeSmm.CommandProtocol);
  EXPECT_EQ(protocol->ExecuteNvmeCommand, &RunNvmeCommand);
  EXPECT_EQ(gNvmeSmm.SmmReadyFlag, 1);
  EXPECT_EQ(Platform().ActiveSmiHandlers(gVorSmmNvmeCommunicationGuid), 0u);
  std::vector<uint8_t> body(469, 0);
  // With the handler unregistered, the message finds no receiver, so no further controller or
  // namespace record can be handed over this way.
  EXPECT_EQ(Platform().CommunicateCopy(gVorSmmNvmeCommunicationGuid, body).status, EFI_NOT_FOUND);
}

TEST_F(BootPhaseTest, SecondReadyToBootChangesNothing) {
  Platform().SignalReadyToBoot();
  // Compares the number of unregister calls rather than of active handlers: that number is already
  // 0 after the first signal and would hide a second attempt.
  const uint64_t unregisters = Platform().Calls(Service::SmiHandlerUnRegister);
  // Repeats the notification both by a direct call and through the core, so the driver itself has
  // to ignore it, whichever way it arrives.
  EXPECT_EQ(NvmeSmmReadyToBootCallback(&gEdkiiSmmReadyToBootProtocolGuid, nullptr, nullptr), EFI_SUCCESS);
  Platform().SignalReadyToBoot();
  EXPECT_EQ(Platform().SmmProtocols(gSmmNvmeCommandProtocolGuid).size(), 1u);
  EXPECT_EQ(Platform().Calls(Service::SmiHandlerUnRegister), unregisters);
}

TEST_F(BootPhaseTest, ReadyToBootSetsTheFlagEvenWhenItsCallsFail) {
  // Limits the failure to the command protocol, so other protocol installs still work.
  Platform().Control(Service::SmmInstallProtocolInterface).OnlyFor(gSmmNvmeCommandProtocolGuid);
  Platform().Control(Service::SmmInstallProtocolInterface).FailAlways(EFI_OUT_OF_RESOURCES);
  Platform().Control(Service::SmiHandlerUnRegister).FailAlways(EFI_INVALID_PARAMETER);
  // Neither failure changes the answer, holds back the flag or prints a message. The null
  // arguments also show that the callback does not depend on them.
  EXPECT_EQ(NvmeSmmReadyToBootCallback(nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gNvmeSmm.SmmReadyFlag, 1);
  EXPECT_TRUE(Messages().empty());
}

// ---- Legacy boot --------------------------------------------------------------------

TEST_F(BootPhaseTest, LegacyBootSetsItsFlagEveryTime) {
  Platform().SignalLegacyBoot();
  EXPECT_EQ(LastNotifyResult(gEdkiiSmmLegacyBootProtocolGuid), EFI_SUCCESS);
  EXPECT_EQ(gNvmeSmm.LegacyBootSeen, 1);
  // The two flags are independent: Legacy boot alone must not make the driver look as if Ready to
  // boot had happened.
  EXPECT_EQ(gNvmeSmm.SmmReadyFlag, 0);
  EXPECT_EQ(NvmeSmmLegacyBootCallback(nullptr, nullptr, nullptr), EFI_SUCCESS);
  // One message from the signal and one from the direct call: unlike Ready to boot, this callback
  // does its work again on a repeat.
  EXPECT_EQ(CountMessages(kLegacyBoot), 2u);
  EXPECT_EQ(Messages()[0].level, 0x00400000u);
}

}  // namespace
