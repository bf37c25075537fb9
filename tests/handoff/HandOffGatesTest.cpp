// The common steps every request passes before a record is looked at: the
// INT13 gate, absent arguments, the size gate, the guard on the buffer, the
// working copy, the signature, the controller-number bound and the dispatch.
#include <cstring>

#include "Pi/Protocols.h"
#include "core/DriverState.h"
#include "handoff/HandOff.h"
#include "handoff/HandOffFixture.h"

namespace handofftest {
namespace {

using HandOffGates = HandOffTest;

// The unchanged count of validation calls shows that this gate comes before the guard looks at the
// buffer.
TEST_F(HandOffGates, AfterFirstInt13RequestNothingIsStored) {
  // Set before the snapshot, because the snapshot includes the bytes of gNvmeSmm and would
  // otherwise report this write as a change.
  gNvmeSmm.Int13Active = 1;
  const DriverSnapshot before = Snapshot();
  const uint64_t checks = Platform().ValidationCalls().size();

  EXPECT_EQ(Send(ControllerBody()), EFI_SUCCESS);

  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Platform().ValidationCalls().size(), checks);
  EXPECT_TRUE(Messages().empty());
}

// Ready to boot closes the channel even when the handler cannot be
// unregistered: a message that still reaches it stores nothing.
TEST_F(HandOffGates, AfterReadyToBootNothingIsStoredEvenIfTheHandlerStaysRegistered) {
  Platform().Control(sim::Service::SmiHandlerUnRegister).FailNth(1, EFI_INVALID_PARAMETER);
  ASSERT_EQ(Platform().SignalReadyToBoot(), EFI_SUCCESS);
  ClearMessages();
  const DriverSnapshot before = Snapshot();
  const uint64_t checks = Platform().ValidationCalls().size();

  EXPECT_EQ(Send(ControllerBody()), EFI_SUCCESS);

  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(gNvmeSmm.ControllerTable[0], nullptr);
  EXPECT_EQ(Platform().ValidationCalls().size(), checks);
  EXPECT_TRUE(Messages().empty());
}

// Calls the handler directly, since Send supplies both a buffer and a size. Each call leaves out
// one of the two, so both null checks are exercised.
TEST_F(HandOffGates, AbsentBufferOrSizeCellIsIgnoredSilently) {
  const DriverSnapshot before = Snapshot();
  std::vector<uint8_t> body = ControllerBody();
  UINTN size = body.size();

  EXPECT_EQ(NvmeInitSmmData(nullptr, nullptr, nullptr, &size), EFI_SUCCESS);
  EXPECT_EQ(NvmeInitSmmData(nullptr, nullptr, body.data(), nullptr), EFI_SUCCESS);

  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(HandOffGates, RefusesEverySizeButTheTwoRecordSizes) {
  // The accepted sizes are 469 and 4469 bytes. The list holds their direct neighbours and three
  // sizes too short for a record.
  for (size_t size : {size_t(0), size_t(1), size_t(13), size_t(468), size_t(470), size_t(4468), size_t(4470)}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> body = ControllerBody();
    // Shortens the body or pads it with zeros. From 13 bytes up the signature is intact, so the
    // length is the cause of the refusal.
    body.resize(size);
    const DriverSnapshot before = Snapshot();
    ClearMessages();

    EXPECT_EQ(Send(body), EFI_SUCCESS);

    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Texts(),
              std::vector<std::string>{Format("NvmeInitSmmData(): Invalid CommBufferSize : %x\n", (unsigned)size)});
  }
}

// Uses Communicate with an explicit address, because CommunicateCopy would place the body in a DXE
// buffer. The content is a valid request, which leaves its location as the reason for refusal.
TEST_F(HandOffGates, RefusesBufferInsideSmram) {
  std::vector<uint8_t> body = ControllerBody();
  auto *inSmram = (uint8_t *)Platform().ReserveSmram(body.size());
  std::memcpy(inSmram, body.data(), body.size());
  const DriverSnapshot before = Snapshot();

  EXPECT_EQ(Platform().Communicate(gVorSmmNvmeCommunicationGuid, inSmram, body.size()), EFI_SUCCESS);

  EXPECT_EQ(Snapshot(), before);
  // The guard reports first with the full address, then the driver adds its own line with the low
  // 32 bits of the address and the status.
  EXPECT_EQ(Texts(), (std::vector<std::string>{GuardMemoryMessage((uint64_t)inSmram, body.size()),
                                               Format("NvmeInitSmmData(): Invalid CommBuffer : %x, Status:%s\n",
                                                      (unsigned)(uint64_t)inSmram, StatusName(kRefusal))}));
}

TEST_F(HandOffGates, WorkingCopyAllocationFailureStoresNothing) {
  const DriverSnapshot before = Snapshot();
  // The working copy is the first pool allocation of a request, hence 1. The failure is silent and
  // the handler still answers EFI_SUCCESS.
  Platform().Control(sim::Service::SmmAllocatePool).FailNth(1, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Send(ControllerBody()), EFI_SUCCESS);

  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(HandOffGates, RefusesWrongSignature) {
  std::vector<uint8_t> body = ControllerBody();
  // Changes the last of the eight signature bytes, so a comparison that stopped early would let it
  // pass.
  body[7] = 'N';  // "DXETOSMN"
  const DriverSnapshot before = Snapshot();

  // Unlike a bad size or a refused buffer, a wrong signature is reported through the status as
  // well as by a message.
  EXPECT_EQ(Send(body), EFI_UNSUPPORTED);

  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Texts(), std::vector<std::string>{"NvmeInitSmmData(): Invalid DXE to SMM Signature.\n"});
}

TEST_F(HandOffGates, RefusesControllerNumberOfThirtyTwoOrMore) {
  // 32 is the first number past the table. 0x1F00 has a low byte of 0, so a bound applied to that
  // byte alone would accept it, and 0xFFFF would be -1 if read as a signed 16-bit value.
  for (uint16_t number : {uint16_t(32), uint16_t(0x1F00), uint16_t(0xFFFF)}) {
    SCOPED_TRACE(number);
    const DriverSnapshot before = Snapshot();
    ClearMessages();

    EXPECT_EQ(Send(ControllerBody(number)), EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Texts(), std::vector<std::string>{Format(
                           "NvmeInitSmmData(): ControllerNumber:%x exceeds maximum allowed value:32. \n", number)});
  }
}

// Slot 31 is the last of the 32, so together with the refusal of 32 it fixes the bound from both
// sides.
TEST_F(HandOffGates, AcceptsHighestControllerNumber) {
  StoreController(31);
  EXPECT_TRUE(Messages().empty());
}

// Both body sizes give the same silent answer, so the empty slot is noticed before the size is
// matched against the record type.
TEST_F(HandOffGates, NamespaceFlagOnEmptySlotIsUnsupportedWithoutMessage) {
  const DriverSnapshot before = Snapshot();

  EXPECT_EQ(Send(Body(4, 1, 0, &controller, sizeof(controller))), EFI_UNSUPPORTED);
  EXPECT_EQ(Send(NamespaceBody(4)), EFI_UNSUPPORTED);

  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(Messages().empty());
}

// The flag is 0, yet the filled slot alone selects the namespace path, where 0x1d5 (469) is the
// wrong size. A stored controller is therefore not replaced by sending it again.
TEST_F(HandOffGates, ControllerSizedBufferForFilledSlotTakesNamespacePath) {
  StoreController(2);
  const DriverSnapshot before = Snapshot();

  EXPECT_EQ(Send(ControllerBody(2)), EFI_SUCCESS);

  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Texts(), std::vector<std::string>{
                         "NvmeInitSmmData(): Invalid CommBufferSize:1d5 passed for Namespace data transfer."});
}

// The reverse case: flag 0 and an empty slot select the controller path, which refuses 0x1175
// (4469) bytes even though the common size gate let them through.
TEST_F(HandOffGates, NamespaceSizedBufferForEmptySlotIsRefusedByControllerPath) {
  const DriverSnapshot before = Snapshot();

  EXPECT_EQ(Send(Body(0, 0, 0, &ns, sizeof(ns))), EFI_SUCCESS);

  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Texts(), std::vector<std::string>{
                         "NvmeInitSmmData(): Invalid CommBufferSize:1175 passed for Controller data transfer.\n"});
}

TEST_F(HandOffGates, WorkingCopyIsFreedOnEveryExit) {
  // A refusal after the copy (signature), a stored controller, a stored
  // namespace: only the kept records stay allocated.
  const uint64_t live = Platform().PoolStats().liveAllocations;
  std::vector<uint8_t> bad = ControllerBody();
  // Flips the lowest bit of the first signature byte, so the request fails after the working copy
  // has been allocated.
  bad[0] ^= 1;
  EXPECT_EQ(Send(bad), EFI_UNSUPPORTED);
  EXPECT_EQ(Platform().PoolStats().liveAllocations, live);

  StoreController(0);
  // The controller path allocates four times and keeps three. A count of live + 4 would mean that
  // the working copy had leaked.
  EXPECT_EQ(Platform().PoolStats().liveAllocations, live + 3);  // Identify copy, record, scratch command

  EXPECT_EQ(Send(NamespaceBody(0)), EFI_SUCCESS);
  EXPECT_EQ(Platform().PoolStats().liveAllocations, live + 5);  // media copy, record
}

}  // namespace
}  // namespace handofftest
