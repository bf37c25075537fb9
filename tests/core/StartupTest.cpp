// Start-up against the simulated platform: what ModuleEntry registers and
// installs, how it reports a failed registration, and how it fails closed
// when it cannot learn where SMRAM is.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bootphase/BootPhase.h"
#include "core/BufferGuards.h"
#include "core/DriverState.h"
#include "core/ModuleEntry.h"
#include "core/SmmMemory.h"
#include "engine/AdminQueue.h"
#include "handoff/HandOff.h"
#include "support/PlatformFixture.h"

namespace {

using sim::PlatformProtocol;
using sim::Service;

// A zero length yields true. The one caller passes the whole controller table, so a single
// non-zero byte anywhere in it fails the check.
bool AllZero(const void *data, size_t length) {
  const auto *bytes = static_cast<const UINT8 *>(data);
  for (size_t i = 0; i < length; i++) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

class Startup : public testsupport::PlatformTest {
 protected:
  // Sums the hand-off SMI handler and the three boot-phase notifications: 4 after an entry that
  // ran through, 0 when it stopped before registering. A sum cannot tell which one is absent, so
  // tests that care about that query each GUID themselves.
  size_t Registrations() {
    return Platform().ActiveSmiHandlers(gVorSmmNvmeCommunicationGuid) +
           Platform().ActiveNotifications(gEdkiiSmmReadyToBootProtocolGuid) +
           Platform().ActiveNotifications(gEfiSmmEndOfDxeProtocolGuid) +
           Platform().ActiveNotifications(gEdkiiSmmLegacyBootProtocolGuid);
  }
  // A DXE buffer that the platform's check accepts.
  UINT64 DxeAddress() { return (UINT64)Platform().AllocateDxe(64); }
};

TEST_F(Startup, NormalStartRegistersAndPublishesTheDefaultRecords) {
  ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);

  EXPECT_EQ(gNvmeSmm.BootServices, Platform().BootServices());
  EXPECT_EQ(gNvmeSmm.Smst, Platform().Smst());
  const auto &descriptors = Platform().SmramDescriptors();
  // The sizes must agree before the memcmp below, which takes its length from the platform's list
  // and would otherwise read past a shorter table.
  ASSERT_EQ(gNvmeSmm.SmramRangeCount, descriptors.size());
  EXPECT_TRUE(Platform().IsLiveSmmAllocation(gNvmeSmm.SmramRanges));
  // 32 is the size of one EFI_SMRAM_DESCRIPTOR, four 64-bit fields, so two ranges compare 64
  // bytes.
  EXPECT_EQ(0, std::memcmp(gNvmeSmm.SmramRanges, descriptors.data(), descriptors.size() * 32));
  EXPECT_NE(gNvmeSmm.BufferValidation, nullptr);

  EXPECT_EQ(Platform().ActiveSmiHandlers(gVorSmmNvmeCommunicationGuid), 1u);
  for (const auto &h : Platform().SmiHandlers()) {
    if (VorGuidEqual(h.guid, gVorSmmNvmeCommunicationGuid)) {
      EXPECT_EQ(h.handler, NvmeInitSmmData);
      // The handle kept in the driver state must be the one the platform gave for this very
      // handler, not for another registration.
      EXPECT_EQ(h.dispatchHandle, gNvmeSmm.HandOffDispatchHandle);
    }
  }
  const struct {
    const EFI_GUID *guid;
    EFI_SMM_NOTIFY_FN function;
  } notifications[] = {{&gEdkiiSmmReadyToBootProtocolGuid, NvmeSmmReadyToBootCallback},
                       {&gEfiSmmEndOfDxeProtocolGuid, NvmeSmmEndOfDxeCallback},
                       {&gEdkiiSmmLegacyBootProtocolGuid, NvmeSmmLegacyBootCallback}};
  for (const auto &n : notifications) {
    size_t found = 0;
    for (const auto &r : Platform().NotifyRegistrations()) {
      // Adds 1 for each active entry that matches both GUID and callback. Counting, rather than
      // stopping at the first hit, makes a double registration fail as well as a callback bound to
      // the wrong GUID.
      found += r.active && VorGuidEqual(r.guid, *n.guid) && r.function == n.function;
    }
    EXPECT_EQ(found, 1u);
  }

  const auto installed = Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid);
  ASSERT_EQ(installed.size(), 1u);
  auto *controller = static_cast<NVME_CONTROLLER_RECORD *>(installed[0].interface);
  // The installed interface is the driver's own record and not a copy, so later changes through
  // gNvmeSmm are visible to those who located the protocol.
  ASSERT_EQ(controller, gNvmeSmm.DefaultControllerRecord);
  EXPECT_TRUE(Platform().IsLiveSmmAllocation(controller));
  EXPECT_EQ(controller->RunningInSmm, 1);
  EXPECT_EQ(controller->AdminQueueSetup, AdminQueueSetup);
  EXPECT_EQ(controller->ControllerStop, ControllerStop);
  EXPECT_NE(installed[0].handle, nullptr);
  // The install produces the handle, so the record can only receive it afterwards. The
  // failed-install test below shows the other side, where it stays null.
  EXPECT_EQ(controller->ControllerHandle, installed[0].handle);

  // Exactly one namespace, all zero but its handle and link.
  LIST_ENTRY *head = &controller->NamespaceList;
  // Must be an ASSERT: on an empty list ForwardLink is the head itself, and the subtraction below
  // would yield a pointer that is no namespace record.
  ASSERT_NE(head->ForwardLink, head);
  // Forward and back links that agree, and are not the head, mean one entry. With two entries they
  // would point to different ones.
  EXPECT_EQ(head->ForwardLink, head->BackLink);
  // The list links point at the Link member inside the record, so its offset is subtracted to get
  // back to the start of the record.
  auto *ns = reinterpret_cast<NVME_NAMESPACE_RECORD *>(reinterpret_cast<UINT8 *>(head->ForwardLink) -
                                                       VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
  EXPECT_EQ(ns, gNvmeSmm.DefaultNamespaceRecord);
  EXPECT_EQ(ns->Link.ForwardLink, head);
  EXPECT_EQ(ns->Link.BackLink, head);
  EXPECT_EQ(ns->NamespaceHandle, controller->ControllerHandle);
  // Handle and link are copied from the real record because they were checked just above. What the
  // memcmp then proves is that the other fields are zero.
  NVME_NAMESPACE_RECORD expected = {};
  expected.NamespaceHandle = ns->NamespaceHandle;
  expected.Link = ns->Link;
  EXPECT_EQ(0, std::memcmp(ns, &expected, sizeof(expected)));

  // The default record is no stored controller.
  EXPECT_TRUE(AllZero(gNvmeSmm.ControllerTable, sizeof(gNvmeSmm.ControllerTable)));
  EXPECT_TRUE(Messages().empty());
  ExpectPlatformClean();
}

// A missing validation protocol does not stop start-up. The four registrations are still made, and
// safety rests on both guards refusing while BufferValidation is null, without printing.
TEST_F(Startup, WithoutBufferValidationLoadsButRefusesEveryCheck) {
  Platform().SetPresent(PlatformProtocol::BufferValidation, false);
  ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
  EXPECT_EQ(gNvmeSmm.BufferValidation, nullptr);
  EXPECT_EQ(Registrations(), 4u);
  EXPECT_EQ(VorValidateMemoryBuffer(DxeAddress(), 64), EFI_ACCESS_DENIED);
  // A reserved MMIO window passes this guard when the protocol is present, so the refusal here
  // comes from its absence and not from the address.
  EXPECT_EQ(VorValidateMmioBuffer(Platform().ReserveMmioRange(0x1000), 4), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(Startup, SmmBase2MissingInTheEntryRoutineIsSilentSuccess) {
  // Start-up finds SMM Base2; the entry routine's own lookup does not.
  auto &locate = Platform().Control(Service::BsLocateProtocol);
  // Limits the injected failure to this GUID, so that the second lookup of SMM Base2 is the one
  // that fails and other protocol lookups succeed.
  locate.OnlyFor(gEfiSmmBase2ProtocolGuid);
  locate.FailNth(2, EFI_NOT_FOUND);
  ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
  EXPECT_EQ(Registrations(), 0u);
  EXPECT_TRUE(Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid).empty());
  // The table stays allocated because the entry answered success. Only an entry that returns an
  // error releases it, as the registration failures below show.
  EXPECT_TRUE(Platform().IsLiveSmmAllocation(gNvmeSmm.SmramRanges));
  EXPECT_TRUE(Messages().empty());
}

// A failed registration is printed and returned; the earlier ones stay, the
// later ones are never made, and the range table is released.
struct RegistrationFailure {
  const char *name;
  Service service;
  const EFI_GUID *guid;
  const char *message;
  // Registrations are not rolled back, so both counts describe the steps done before the failing
  // one. A failure at LegacyBoot, the last step, leaves 1 handler and 2 notifications.
  size_t handlersLeft;       // NvmeInitSmmData
  size_t notificationsLeft;  // of the three boot-phase notifications
};

class StartupRegistrationFailure : public testsupport::PlatformTest,
                                   public ::testing::WithParamInterface<RegistrationFailure> {};

TEST_P(StartupRegistrationFailure, PrintsReturnsAndReleasesTheRangeTable) {
  const RegistrationFailure f = GetParam();
  auto &control = Platform().Control(f.service);
  // The three notifications share one service, so the failure is tied to the GUID under test.
  // Without this filter the ReadyToBoot step would fail first in every notification case.
  control.OnlyFor(*f.guid);
  control.FailAlways(EFI_OUT_OF_RESOURCES);

  ASSERT_EQ(RunModuleEntry(), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].level, 0x80000000u);
  // The whole text is compared, including the status wording and the punctuation, which differs
  // between the handler message and the notification messages.
  EXPECT_EQ(Messages()[0].text, f.message);

  EXPECT_EQ(Platform().ActiveSmiHandlers(gVorSmmNvmeCommunicationGuid), f.handlersLeft);
  size_t notifications = Platform().ActiveNotifications(gEdkiiSmmReadyToBootProtocolGuid) +
                         Platform().ActiveNotifications(gEfiSmmEndOfDxeProtocolGuid) +
                         Platform().ActiveNotifications(gEdkiiSmmLegacyBootProtocolGuid);
  EXPECT_EQ(notifications, f.notificationsLeft);
  EXPECT_TRUE(Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid).empty());

  // The table went back to the SMRAM pool, and nothing points at it any more.
  ASSERT_EQ(Platform().SmmFreeCalls().size(), 1u);
  EXPECT_FALSE(Platform().IsLiveSmmAllocation(Platform().SmmFreeCalls()[0]));
  // The table came from the SMRAM pool, so it must not be handed to the boot services' FreePool.
  EXPECT_TRUE(Platform().BsFreePoolCalls().empty());
  // Pointer and count must be cleared together. A count left behind would make IsInSmram walk a
  // table that has already been freed.
  EXPECT_EQ(gNvmeSmm.SmramRanges, nullptr);
  EXPECT_EQ(gNvmeSmm.SmramRangeCount, 0u);
  ExpectPlatformClean();
}

// The cases follow the order in which the entry registers, which is why the expected leftovers
// grow from 0 and 0 to 1 and 2. Moving a registration in the driver means changing these counts.
// The names become test name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartupRegistrationFailure,
    ::testing::Values(
        RegistrationFailure{"HandOffHandler", Service::SmiHandlerRegister, &gVorSmmNvmeCommunicationGuid,
                            "NvmeSmmDriverEntryPoint(): Failed to register gVorSmmNvmeCommunicationGuid SMM "
                            "communicate handler for DXE to SMM data transfer, Status:Out of Resources.\n",
                            0, 0},
        RegistrationFailure{"ReadyToBoot", Service::SmmRegisterProtocolNotify, &gEdkiiSmmReadyToBootProtocolGuid,
                            "NvmeSmmDriverEntryPoint(): Failed to register callback for "
                            "gEdkiiSmmReadyToBootProtocolGuid,Status:Out of Resources\n",
                            1, 0},
        RegistrationFailure{"EndOfDxe", Service::SmmRegisterProtocolNotify, &gEfiSmmEndOfDxeProtocolGuid,
                            "NvmeSmmDriverEntryPoint(): Failed to register callback for "
                            "gEfiSmmEndOfDxeProtocolGuid,Status:Out of Resources\n",
                            1, 1},
        RegistrationFailure{"LegacyBoot", Service::SmmRegisterProtocolNotify, &gEdkiiSmmLegacyBootProtocolGuid,
                            "NvmeSmmDriverEntryPoint(): Failed to register callback for "
                            "gEdkiiSmmLegacyBootProtocolGuid,Status:Out of Resources\n",
                            1, 2}),
    [](const auto &param) { return std::string(param.param.name); });

// The hand-off handler stays registered after a failed entry. With the range
// table gone it must not be walked, no buffer may pass a check, and the
// handler's working copies still go back to the SMRAM pool.
TEST_F(Startup, AfterAFailedEntryTheDriverServesNothing) {
  // Failing at EndOfDxe, the third registration, leaves the hand-off handler and the ReadyToBoot
  // notification active, which is the half-started state this test needs.
  auto &control = Platform().Control(Service::SmmRegisterProtocolNotify);
  control.OnlyFor(gEfiSmmEndOfDxeProtocolGuid);
  control.FailAlways(EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(RunModuleEntry(), EFI_OUT_OF_RESOURCES);
  ClearMessages();

  EXPECT_EQ(gNvmeSmm.BufferValidation, nullptr);
  EXPECT_EQ(VorValidateMemoryBuffer(DxeAddress(), 64), EFI_ACCESS_DENIED);
  // The address really is in SMRAM. The answer is false because the range count is now 0 and there
  // is nothing to compare with.
  EXPECT_FALSE(IsInSmram((UINT64)Platform().SmramBase(0)));

  void *copy = AllocateSmmPool(32);
  ASSERT_NE(copy, nullptr);
  // With no ranges, IsInSmram says false for this SMRAM buffer too. Routing by address alone would
  // send it to the boot services, so FreeAnyPool has to choose the SMRAM pool when the table is
  // gone.
  FreeAnyPool(copy);
  EXPECT_FALSE(Platform().IsLiveSmmAllocation(copy));
  EXPECT_TRUE(Platform().BsFreePoolCalls().empty());
  ExpectPlatformClean();
}

TEST_F(Startup, ControllerRecordAllocationFailureInstallsNothing) {
  // Pool calls in order: the range table, the controller record, the namespace record.
  Platform().Control(Service::SmmAllocatePool).FailNth(2, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
  // The default records come after the registrations, and losing them is not an error: the
  // handlers stay active and the entry still answers success.
  EXPECT_EQ(Registrations(), 4u);
  EXPECT_TRUE(Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid).empty());
  EXPECT_EQ(gNvmeSmm.DefaultControllerRecord, nullptr);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(Startup, NamespaceRecordAllocationFailureLeavesAnEmptyList) {
  // The third allocation is the namespace record, so the controller record already exists and is
  // still published, only without a namespace.
  Platform().Control(Service::SmmAllocatePool).FailNth(3, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
  const auto installed = Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid);
  ASSERT_EQ(installed.size(), 1u);
  auto *controller = static_cast<NVME_CONTROLLER_RECORD *>(installed[0].interface);
  // An empty list is a head linked to itself in both directions. Null links here would crash a
  // consumer that walks the list.
  EXPECT_EQ(controller->NamespaceList.ForwardLink, &controller->NamespaceList);
  EXPECT_EQ(controller->NamespaceList.BackLink, &controller->NamespaceList);
  // The install succeeded, yet the record's handle stays null on this path. A null
  // ControllerHandle therefore does not prove that the protocol is not installed.
  EXPECT_EQ(controller->ControllerHandle, nullptr);
  EXPECT_EQ(controller->RunningInSmm, 1);
  EXPECT_EQ(gNvmeSmm.DefaultNamespaceRecord, nullptr);
}

// The install result is not checked by the entry: it goes on to link the namespace and keeps both
// records, whose handles stay null because no handle was created.
TEST_F(Startup, FailedInstallStillCompletesTheRecords) {
  Platform().Control(Service::SmmInstallProtocolInterface).FailAlways(EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
  ASSERT_NE(gNvmeSmm.DefaultControllerRecord, nullptr);
  ASSERT_NE(gNvmeSmm.DefaultNamespaceRecord, nullptr);
  EXPECT_EQ(gNvmeSmm.DefaultControllerRecord->ControllerHandle, nullptr);
  EXPECT_EQ(gNvmeSmm.DefaultNamespaceRecord->NamespaceHandle, nullptr);
  // The head points at the Link member inside the namespace record, not at the start of the
  // record.
  EXPECT_EQ(gNvmeSmm.DefaultControllerRecord->NamespaceList.ForwardLink, &gNvmeSmm.DefaultNamespaceRecord->Link);
}

// A driver notified of the controller protocol sees a record whose namespace
// list is already whole, never zeroed links.
LIST_ENTRY *gSeenHead;
// The notification function gets no context argument, so what it sees is passed to the test
// through these globals.
LIST_ENTRY *gSeenForward;
EFI_STATUS EFIAPI OnControllerInstalled(const EFI_GUID *, VOID *Interface, EFI_HANDLE) {
  auto *controller = static_cast<NVME_CONTROLLER_RECORD *>(Interface);
  gSeenHead = &controller->NamespaceList;
  // The value is taken at the moment of the notification. Read after the entry returned, the list
  // would already hold the default namespace.
  gSeenForward = controller->NamespaceList.ForwardLink;
  return EFI_SUCCESS;
}

TEST_F(Startup, InstallNotificationSeesAWholeNamespaceList) {
  // Globals outlive a test, so they are reset here to keep an earlier run from satisfying the
  // checks below.
  gSeenHead = gSeenForward = nullptr;
  VOID *registration = nullptr;
  // Must come before the entry runs, because the callback is meant to fire during the install
  // itself.
  ASSERT_EQ(Platform().Smst()->SmmRegisterProtocolNotify(&gSmmNvmeControllerProtocolGuid, OnControllerInstalled,
                                                         &registration),
            EFI_SUCCESS);
  ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
  // Proves that the callback ran. Without it, two null pointers would be equal and the next check
  // would pass for nothing.
  ASSERT_NE(gSeenHead, nullptr);
  // A head that points to itself is a valid empty list. The namespace is linked only after the
  // install, so this is what a notified driver finds.
  EXPECT_EQ(gSeenForward, gSeenHead);
}

// Without SMM Base2, the SMST, SMM Access2 or a range table the driver cannot
// tell SMRAM from other memory: it registers and installs nothing, answers
// success, and every buffer check is refused.
struct Unreachable {
  const char *name;
  // A plain function pointer, which a lambda converts to only if it captures nothing. Cases must
  // do their work through the platform argument.
  void (*arrange)(sim::SmmPlatform &);
};

class StartupFailsClosed : public testsupport::PlatformTest, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(StartupFailsClosed, RegistersNothingAndRefusesEveryCheck) {
  // The fault has to be in place before the entry, since the lookups happen while it runs.
  GetParam().arrange(Platform());
  ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
  EXPECT_EQ(Platform().ActiveSmiHandlers(gVorSmmNvmeCommunicationGuid), 0u);
  EXPECT_TRUE(Platform().NotifyRegistrations().empty());
  EXPECT_TRUE(Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid).empty());
  EXPECT_EQ(gNvmeSmm.BufferValidation, nullptr);
  EXPECT_EQ(gNvmeSmm.SmramRanges, nullptr);
  EXPECT_EQ(VorValidateMemoryBuffer((UINT64)Platform().AllocateDxe(16), 16), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Messages().empty());
  // Matters most for NoDescriptors, where the table is allocated between the two GetCapabilities
  // calls and has to be freed again when the second one fails.
  EXPECT_EQ(Platform().PoolStats().liveAllocations, 0u);
  ExpectPlatformClean();
}

// The cases break the chain one link at a time, in the order SMM Base2, SMST, SMM Access2,
// capabilities, table. Each later case relies on the earlier links still working.
INSTANTIATE_TEST_SUITE_P(
    Causes, StartupFailsClosed,
    ::testing::Values(
        Unreachable{"NoSmmBase2", [](sim::SmmPlatform &p) { p.SetPresent(PlatformProtocol::SmmBase2, false); }},
        Unreachable{"NoSmst", [](sim::SmmPlatform &p) { p.SetGetSmstLocationStatus(EFI_NOT_READY); }},
        Unreachable{"NoSmmAccess2", [](sim::SmmPlatform &p) { p.SetPresent(PlatformProtocol::SmmAccess2, false); }},
        Unreachable{"NoCapabilities",
                    [](sim::SmmPlatform &p) { p.Control(Service::GetCapabilities).FailAlways(EFI_DEVICE_ERROR); }},
        // The size comes back, the descriptors do not.
        Unreachable{"NoDescriptors",
                    [](sim::SmmPlatform &p) { p.Control(Service::GetCapabilities).FailNth(2, EFI_DEVICE_ERROR); }},
        Unreachable{"NoPoolForTheTable",
                    [](sim::SmmPlatform &p) { p.Control(Service::SmmAllocatePool).FailAlways(EFI_OUT_OF_RESOURCES); }}),
    [](const auto &param) { return std::string(param.param.name); });

TEST_F(Startup, NullSystemTableIsRefusedWithoutATouch) {
  // Calls ModuleEntry directly because the test needs a null system table. Boot services are
  // reached through that table, so the zero lookup count below shows that the entry returned
  // before using it.
  EXPECT_EQ(ModuleEntry(Platform().ImageHandle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(gNvmeSmm.BootServices, nullptr);
  EXPECT_EQ(Platform().Calls(Service::BsLocateProtocol), 0u);
}

}  // namespace
