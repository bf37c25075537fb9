// The C header's GUIDs are the driver's, and a C consumer built against the
// header runs against the driver on the simulated platform and calls every
// routine type with the driver's convention: once with the header's own base
// types, once inside a UEFI library's build whose EFIAPI is empty.
#include <gtest/gtest.h>

#include <cstring>

#include "Pi/Protocols.h"
#include "package/CConsumer.h"
#include "support/HandedOffFixture.h"

// StandaloneCxx.cpp: the header's GUID initialisers, as bytes.
void ConsumerHeaderGuids(unsigned char (*command)[16], unsigned char (*controller)[16],
                         unsigned char (*communication)[16], unsigned char (*validation)[16]);

namespace {

const C_CONSUMER *const kConsumers[] = {&CConsumerStandalone, &CConsumerGnuEfi};
std::string ConsumerName(const testing::TestParamInfo<const C_CONSUMER *> &info) { return info.param->Name; }

TEST(ConsumerHeader, GuidInitialisersAreTheDriversGuids) {
  unsigned char command[16], controller[16], communication[16], validation[16];
  ConsumerHeaderGuids(&command, &controller, &communication, &validation);
  // Compared as raw bytes because the header brings its own base types, so its EFI_GUID stays in
  // the other translation unit and only 16-byte arrays cross over.
  EXPECT_EQ(std::memcmp(command, &gSmmNvmeCommandProtocolGuid, 16), 0);
  EXPECT_EQ(std::memcmp(controller, &gSmmNvmeControllerProtocolGuid, 16), 0);
  EXPECT_EQ(std::memcmp(communication, &gVorSmmNvmeCommunicationGuid, 16), 0);
  EXPECT_EQ(std::memcmp(validation, &gSmmBufferValidationProtocolGuid, 16), 0);
}

// Stand-ins for the driver's three routines, with its convention (include/'s
// EFIAPI): each records the arguments it found in rcx, rdx and r8.
struct Arrived {
  const void *first = nullptr, *second = nullptr, *third = nullptr;
};
Arrived executeArrived, setupArrived, stopArrived;
EFI_STATUS EFIAPI ExecuteStandIn(NVME_CONTROLLER_RECORD *controller, NVME_COMMAND_REQUEST *request,
                                 NVME_COMPLETION_ENTRY *completion) {
  executeArrived = {controller, request, completion};
  return EFI_TIMEOUT;
}
EFI_STATUS EFIAPI SetupStandIn(NVME_CONTROLLER_RECORD *controller) {
  setupArrived = {controller};
  return EFI_NOT_READY;
}
EFI_STATUS EFIAPI StopStandIn(NVME_CONTROLLER_RECORD *controller) {
  stopArrived = {controller};
  return EFI_DEVICE_ERROR;
}

class CConsumerCalls : public testing::TestWithParam<const C_CONSUMER *> {};

TEST_P(CConsumerCalls, ArgumentsArriveWhereTheMicrosoftConventionPutsThem) {
  NVME_CONTROLLER_RECORD record{};
  record.AdminQueueSetup = SetupStandIn;
  record.ControllerStop = StopStandIn;
  const SMM_NVME_COMMAND_PROTOCOL protocol{ExecuteStandIn};
  executeArrived = setupArrived = stopArrived = {};

  C_CONSUMER_CALLS calls{};
  GetParam()->CallRoutines(&record, &protocol, &calls);

  EXPECT_EQ(executeArrived.first, &record);
  EXPECT_EQ(executeArrived.second, calls.Request);
  EXPECT_EQ(executeArrived.third, calls.Completion);
  EXPECT_EQ(calls.ExecuteStatus, EFI_TIMEOUT);
  EXPECT_EQ(setupArrived.first, &record);
  EXPECT_EQ(calls.SetupStatus, EFI_NOT_READY);
  EXPECT_EQ(stopArrived.first, &record);
  EXPECT_EQ(calls.StopStatus, EFI_DEVICE_ERROR);
}
INSTANTIATE_TEST_SUITE_P(Builds, CConsumerCalls, testing::ValuesIn(kConsumers), ConsumerName);

class CConsumerTest : public testsupport::HandedOffTest, public testing::WithParamInterface<const C_CONSUMER *> {
 protected:
  // Static because the C callback has no context argument; it must be set before CConsumerRun, as
  // Locate dereferences it.
  static sim::SmmPlatform *platform;
  static unsigned long long Locate(const void *guid, void **interface) {
    return platform->Smst()->SmmLocateProtocol(static_cast<const EFI_GUID *>(guid), nullptr, interface);
  }
};
sim::SmmPlatform *CConsumerTest::platform = nullptr;

TEST_P(CConsumerTest, WalksTheRecordsAndRunsCommandsThroughTheCommandProtocol) {
  Platform().SignalReadyToBoot();
  platform = &Platform();
  std::vector<uint8_t> block0(4096);
  for (size_t i = 0; i < block0.size(); i++)
    block0[i] = (uint8_t)(i * 7 + (i >> 9));
  Model().WriteData(1, 0, block0);
  uint8_t *page = DxeBuffer(4096);

  C_CONSUMER_RESULT result{};
  const uint64_t before = Model().CommandsSeen();
  GetParam()->Run(Locate, Controller(), page, (uint64_t)(uintptr_t)page, &result);

  EXPECT_EQ(result.LocateStatus, EFI_SUCCESS);
  EXPECT_EQ(result.Namespaces, 1u);
  EXPECT_EQ(result.Mdts, Controller()->IdentifyControllerData[NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET]);
  EXPECT_EQ(result.FirstNamespaceId, Namespace()->NamespaceId);
  EXPECT_EQ(result.FirstBlockSize, 512u);
  EXPECT_EQ(result.FirstLegacyDevice, Namespace()->LegacyDeviceNumber);
  EXPECT_EQ(result.IdentifyStatus, EFI_SUCCESS);
  EXPECT_EQ(result.IdentifyCompletionStatus, 0u);
  EXPECT_EQ(result.VendorId, Model().Config().vendorId);
  EXPECT_EQ(result.ReadStatus, EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(page, page + 4096), block0);
  EXPECT_EQ(Model().CommandsSeen() - before, 2u);
  ASSERT_NE(Model().LastCommand(), nullptr);
  EXPECT_EQ(result.ReadCommandId, Model().LastCommand()->entry.CommandId);
}
INSTANTIATE_TEST_SUITE_P(Builds, CConsumerTest, testing::ValuesIn(kConsumers), ConsumerName);

}  // namespace
