// The device addresses of a record (the ...Mapped twins of the queues, the
// PRP list page and the metadata buffers), which the controller is given
// instead of the validated host addresses. Without an IoMmu in SMM each must
// be its host address; with one, no device range may name SMRAM.
#include <cstring>

#include "core/DriverState.h"
#include "handoff/HandOffFixture.h"

namespace handofftest {
namespace {

// Tells which template record the byte offsets of a DeviceField refer to.
enum class Record { Controller, Namespace };

// Describes a field by byte offset instead of by member, so that one test body can serve two
// unrelated record types.
struct DeviceField {
  const char *mapped;  // field names as printed
  const char *host;
  Record record;
  size_t mappedOffset, hostOffset;
  uint64_t length;  // bytes of the range (template page counts are 1)
};

// In these rows the Mapped field sits 8 bytes after its host pointer. The offsets are literals, so
// a change to either record layout must be repeated here, or the test would patch the wrong bytes.
const DeviceField kDeviceFields[] = {
    {"AdminSubmissionMapped", "AdminSubmissionAligned", Record::Controller, 0x060, 0x058, 4096},
    {"AdminCompletionMapped", "AdminCompletionAligned", Record::Controller, 0x088, 0x080, 4096},
    {"Queue1SubmissionMapped", "Queue1SubmissionAligned", Record::Controller, 0x0C0, 0x0B8, 4096},
    {"Queue1CompletionMapped", "Queue1CompletionAligned", Record::Controller, 0x0E8, 0x0E0, 4096},
    {"PRP2ListMapped", "PRP2List", Record::Namespace, 0x028, 0x020, 4096},
    {"ExtendedLBAMapped", "ExtendedLBA", Record::Namespace, 0x1120, 0x1118, 0x200000},
    {"MetaDataBlockMapped", "MetaDataBlock", Record::Namespace, 0x1148, 0x1140, 0x200000},
};

// The first three places must be refused and the last two accepted.
enum class Place { ElsewhereWithoutIoMmu, InsideSmram, LastSmramPage, EndsWhereSmramStarts, ElsewhereWithIoMmu };

struct DeviceCase {
  // Points into kDeviceFields, which has static storage and so outlives the generated cases.
  const DeviceField *field;
  Place place;
};

// The result becomes part of a test name, so each enumerator needs a distinct string of letters
// and digits.
const char *PlaceName(Place p) {
  switch (p) {
    case Place::ElsewhereWithoutIoMmu:
      return "DiffersWithoutIoMmu";
    case Place::InsideSmram:
      return "InsideSmram";
    case Place::LastSmramPage:
      return "LastSmramPage";
    case Place::EndsWhereSmramStarts:
      return "EndsWhereSmramStarts";
    case Place::ElsewhereWithIoMmu:
      return "DiffersWithIoMmu";
  }
  return "?";
}

void PrintTo(const DeviceCase &c, std::ostream *os) { *os << c.field->mapped << " " << PlaceName(c.place); }

// Crosses the seven fields with the five places, which gives 35 cases.
std::vector<DeviceCase> AllDeviceCases() {
  std::vector<DeviceCase> out;
  for (const DeviceField &f : kDeviceFields) {
    for (Place p : {Place::ElsewhereWithoutIoMmu, Place::InsideSmram, Place::LastSmramPage, Place::EndsWhereSmramStarts,
                    Place::ElsewhereWithIoMmu}) {
      // Taking the address works because f is a reference to the table element. A by-value loop
      // variable would leave the pointer dangling.
      out.push_back({&f, p});
    }
  }
  return out;
}

class DeviceAddress : public HandOffTest, public ::testing::WithParamInterface<DeviceCase> {};

// Patches one device address into a template, sends the record, then checks either that nothing
// changed or that the address was kept as sent.
TEST_P(DeviceAddress, IsCheckedForWhatTheControllerWillReach) {
  const DeviceField &f = *GetParam().field;
  const Place place = GetParam().place;
  // The module entry already ran in SetUp with the IoMmu present, so this case relies on the
  // driver noticing the absence after its start.
  if (place == Place::ElsewhereWithoutIoMmu) {
    Platform().SetPresent(sim::PlatformProtocol::IoMmu, false);
  }
  uint8_t *record = f.record == Record::Controller ? (uint8_t *)&controller : (uint8_t *)&ns;
  uint64_t host;
  // Copied with memcpy because the field is reached through a byte offset, with no typed access to
  // the record.
  std::memcpy(&host, record + f.hostOffset, sizeof host);
  uint64_t mapped = 0;
  bool refused = true;
  std::string message;
  switch (place) {
    case Place::ElsewhereWithoutIoMmu:
      mapped = host + 0x1000;
      message = Format("NvmeInitSmmData(): %s:%llx differs from %s:%llx, and there is no IoMmu.\n", f.mapped,
                       (unsigned long long)mapped, f.host, (unsigned long long)host);
      break;
    case Place::InsideSmram:
    case Place::LastSmramPage:
      // Both starts lie inside SMRAM. From the last page a 4096-byte range ends exactly at the
      // SMRAM end, while a 2 MiB metadata range runs past it, so a partial overlap has to be
      // caught too.
      mapped = place == Place::InsideSmram ? SmramStart() + 0x1000 : SmramEnd() - 0x1000;
      message = Format("NvmeInitSmmData(): %s:%llx overlaps with SMRAM region.\n", f.mapped, (unsigned long long)mapped);
      break;
    case Place::EndsWhereSmramStarts:
      // The last byte of the range is SmramStart() - 1. Touching the boundary is not an overlap,
      // so an off-by-one in the comparison would refuse this case.
      mapped = SmramStart() - f.length;
      refused = false;
      break;
    case Place::ElsewhereWithIoMmu:
      // With an IoMmu a device address may differ from the host address; here it lies 4 GiB above
      // it.
      mapped = host + (1ull << 32);
      refused = false;
      break;
  }
  // Must come before the body is built, because ControllerBody and NamespaceBody copy the template
  // as it is at that moment.
  std::memcpy(record + f.mappedOffset, &mapped, sizeof mapped);
  std::vector<uint8_t> body;
  if (f.record == Record::Controller) {
    body = ControllerBody(0);
  } else {
    // A namespace needs a filled controller slot. Storing the controller ahead of the snapshot
    // keeps that change out of the comparison.
    StoreController(0);
    body = NamespaceBody(0);
  }
  const DriverSnapshot before = Snapshot();

  EXPECT_EQ(Send(body), EFI_SUCCESS);

  if (refused) {
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Texts(), std::vector<std::string>{message});
    return;
  }
  EXPECT_TRUE(Messages().empty());
  NVME_CONTROLLER_RECORD *stored = gNvmeSmm.ControllerTable[0];
  ASSERT_NE(stored, nullptr);
  const uint8_t *kept = (const uint8_t *)stored;
  if (f.record == Record::Namespace) {
    // With an empty list ForwardLink is the list head inside the controller record, and stepping
    // back from it would not reach a namespace record.
    ASSERT_NE(stored->NamespaceList.ForwardLink, &stored->NamespaceList);
    // The list links the Link members, so the start of the record is the link address minus the
    // offset of Link.
    kept = (const uint8_t *)stored->NamespaceList.ForwardLink - VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link);
  }
  uint64_t keptMapped;
  std::memcpy(&keptMapped, kept + f.mappedOffset, sizeof keptMapped);
  EXPECT_EQ(keptMapped, mapped);
}

// Yields names such as PRP2ListMapped_InsideSmram.
INSTANTIATE_TEST_SUITE_P(HandOff, DeviceAddress, ::testing::ValuesIn(AllDeviceCases()),
                         [](const auto &c) { return std::string(c.param.field->mapped) + "_" + PlaceName(c.param.place); });

// With the IoMmu absent, the template's device addresses (each its host
// address) pass: identity is what the controller gets without one.
TEST_F(HandOffTest, IdentityDeviceAddressesPassWithoutIoMmu) {
  Platform().SetPresent(sim::PlatformProtocol::IoMmu, false);
  StoreController(0);
  EXPECT_EQ(Send(NamespaceBody(0)), EFI_SUCCESS);
  EXPECT_TRUE(Messages().empty());
  // The link has left the list head, so the namespace was really stored; EFI_SUCCESS alone would
  // not show that.
  EXPECT_NE(gNvmeSmm.ControllerTable[0]->NamespaceList.ForwardLink, &gNvmeSmm.ControllerTable[0]->NamespaceList);
}

}  // namespace
}  // namespace handofftest
