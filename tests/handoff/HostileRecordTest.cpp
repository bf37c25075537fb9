// Every pointer of both records against hostile values, and a caller that
// rewrites its buffer while the handler runs.
#include <cstring>

#include "Pi/Protocols.h"
#include "core/DriverState.h"
#include "handoff/HandOffFixture.h"

namespace handofftest {
namespace {

// Picks how the test builds its message: a controller record goes to an empty slot, a namespace
// record needs its controller stored first.
enum class Record { Controller, Namespace };
enum class Place {
  InsideSmram,
  StraddlesFirstByte,
  StraddlesLastByte,
  WrapsPast2To64,
  Null,
  StraddlesWindowStart,
  StraddlesWindowEnd
};

// One pointer to attack and what its refusal must look like. `id` exists beside `name` because
// gtest accepts only letters, digits and underscores in test names, and "NvmeBlockIO.Media" has a
// dot.
struct PointerField {
  const char *name;  // as printed in the handler's null refusal
  const char *id;    // for test names
  Record record;
  // Byte offset from the start of the record; the test overwrites the eight bytes found there.
  size_t offset;
  uint64_t length;  // bytes validated (template page counts are 1)
  // Chooses the MMIO guard message, and the BAR window edges instead of the SMRAM edges.
  bool mmio;
  bool optional;        // 0 means "absent" and is valid
  const char *refusal;  // printf: name, low 32 bits of the pointer, status name
};

// The refusal texts are compared for equality, so their uneven punctuation matters: some have a
// comma before "Status", and the BAR one has no newline. Cases keep pointers into this array, so
// it must outlive them.
const PointerField kFields[] = {
    {"NvmeDxeSmmDataArea", "NvmeDxeSmmDataArea", Record::Controller, 0x158, 24, false, false,
     "%s(): NvmeDxeSmmDataArea:%x buffer overlaps with SMRAM region Status:%s.\n"},
    {"AdminSubmissionAligned", "AdminSubmissionAligned", Record::Controller, 0x058, 4096, false, false,
     "%s(): AdminSubmissionAligned:%x buffer overlaps with SMRAM region Status:%s.\n"},
    {"AdminCompletionAligned", "AdminCompletionAligned", Record::Controller, 0x080, 4096, false, false,
     "%s(): AdminCompletionAligned:%x buffer overlaps with SMRAM region, Status:%s.\n"},
    {"Queue1SubmissionAligned", "Queue1SubmissionAligned", Record::Controller, 0x0B8, 4096, false, false,
     "%s(): Queue1SubmissionAligned:%x buffer overlaps with SMRAM region Status:%s.\n"},
    {"Queue1CompletionAligned", "Queue1CompletionAligned", Record::Controller, 0x0E0, 4096, false, false,
     "%s(): Queue1CompletionAligned:%x buffer overlaps with SMRAM region, Status:%s.\n"},
    {"LegacyNvmeBuffer", "LegacyNvmeBuffer", Record::Controller, 0x118, 4096, false, false,
     "%s(): LegacyNvmeBuffer:%x overlaps with SMRAM region, Status:%s.\n"},
    {"IdentifyControllerData", "IdentifyControllerData", Record::Controller, 0x168, 4096, false, false,
     "%s(): IdentifyControllerData:%x buffer overlaps with SMRAM region, Status:%s.\n"},
    {"NvmeBarOffset", "NvmeBarOffset", Record::Controller, 0x008, 8, true, false,
     "%s(): Invalid MMIO BAR address NvmeBarOffset:%x, Status:%s"},
    {"NvmeBlockIO.Media", "Media", Record::Namespace, 0x1040, 48, false, false,
     "%s(): NvmeBlockIO.Media:%x buffer overlaps with SMRAM region, Status:%s.\n"},
    {"MetaDataBlock", "MetaDataBlock", Record::Namespace, 0x1140, 0x200000, false, true,
     "%s(): MetaDataBlock:%x buffer overlaps with SMRAM region, Status:%s.\n"},
    {"ExtendedLBA", "ExtendedLBA", Record::Namespace, 0x1118, 0x200000, false, true,
     "%s(): ExtendedLBA:%x buffer overlaps with SMRAM region, Status:%s.\n"},
    {"PRP2List", "PRP2List", Record::Namespace, 0x020, 4096, false, false,
     "%s(): PRP2List:%x buffer overlaps with SMRAM region, Status:%s.\n"},
};

struct HostileCase {
  const PointerField *field;
  Place place;
};

const char *PlaceName(Place p) {
  switch (p) {
    case Place::InsideSmram:
      return "InsideSmram";
    case Place::StraddlesFirstByte:
      return "StraddlesSmramFirstByte";
    case Place::StraddlesLastByte:
      return "StraddlesSmramLastByte";
    case Place::WrapsPast2To64:
      return "WrapsPast2To64";
    case Place::Null:
      return "Null";
    case Place::StraddlesWindowStart:
      return "StraddlesMmioWindowStart";
    case Place::StraddlesWindowEnd:
      return "StraddlesMmioWindowEnd";
  }
  return "?";
}

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.field->id << " " << PlaceName(c.place); }

// Pairs each field with the places that make sense for it. Ten required fields get five places and
// the two optional ones get four, which makes 58 cases.
std::vector<HostileCase> AllCases() {
  std::vector<HostileCase> out;
  for (const PointerField &f : kFields) {
    std::vector<Place> places = {Place::InsideSmram, Place::WrapsPast2To64};
    if (f.mmio) {
      places.insert(places.end(), {Place::StraddlesWindowStart, Place::StraddlesWindowEnd});
    } else {
      places.insert(places.end(), {Place::StraddlesFirstByte, Place::StraddlesLastByte});
    }
    // A zero in an optional field means "absent" and would be accepted, so it is no hostile value
    // there.
    if (!f.optional) {
      places.push_back(Place::Null);
    }
    for (Place p : places) {
      // The loop variable is a reference, so this address is that of the table entry, not of a
      // temporary.
      out.push_back({&f, p});
    }
  }
  return out;
}

class HostilePointer : public HandOffTest, public ::testing::WithParamInterface<HostileCase> {
 protected:
  // Turns a place into a start address for a range of f.length bytes. SmramEnd() is exclusive
  // here: the last SMRAM byte lies one below it.
  uint64_t AddressFor(const PointerField &f, Place p) const {
    switch (p) {
      case Place::InsideSmram:
        return SmramStart() + 0x100;
      case Place::StraddlesFirstByte:
        return SmramStart() - f.length + 1;  // last byte is SMRAM's first
      case Place::StraddlesLastByte:
        return SmramEnd() - 1;  // first byte is SMRAM's last
      case Place::WrapsPast2To64:
        // Half the range lies below 2^64 and half wraps to 0: a length of 4096 gives
        // 0xFFFFFFFFFFFFF800, whose end comes out as 0x800.
        return 0 - f.length / 2;
      case Place::Null:
        return 0;
      case Place::StraddlesWindowStart:
        // For the 8-byte BAR field this is bar - 4, so four bytes lie before the window and four
        // inside.
        return bar - f.length / 2;
      case Place::StraddlesWindowEnd:
        return bar + kBarWindow - f.length / 2;
    }
    return 0;
  }
};

// Spoils one pointer in an otherwise valid record and sends it. A refusal does not show in the
// returned status, which stays EFI_SUCCESS; it shows in the unchanged snapshot and in the exact
// list of messages.
TEST_P(HostilePointer, IsRefusedWithStateUnchanged) {
  const PointerField &f = *GetParam().field;
  const uint64_t address = AddressFor(f, GetParam().place);
  std::vector<uint8_t> body;
  if (f.record == Record::Controller) {
    NVME_CONTROLLER_RECORD c = controller;
    std::memcpy((uint8_t *)&c + f.offset, &address, sizeof(address));
    body = Body(0, 0, 0, &c, sizeof(c));
  } else {
    // Has to come before the snapshot, so that the stored controller belongs to the state that
    // must not change.
    StoreController(0);
    NVME_NAMESPACE_RECORD n = ns;
    std::memcpy((uint8_t *)&n + f.offset, &address, sizeof(address));
    body = Body(0, 1, 1, &n, sizeof(n));
  }
  const DriverSnapshot before = Snapshot();

  EXPECT_EQ(Send(body), EFI_SUCCESS);

  EXPECT_EQ(Snapshot(), before);
  std::vector<std::string> expected;
  if (GetParam().place == Place::Null) {
    // Null is caught by the handler's own test, so no guard message precedes this one.
    expected.push_back(Format("NvmeInitSmmData(): %s is null.\n", f.name));
  } else {
    // The guard reports first and the handler second; swapping the two would fail the comparison.
    expected.push_back(f.mmio ? GuardMmioMessage(address, f.length) : GuardMemoryMessage(address, f.length));
    // A wrapping range is refused by the guard itself, before the platform sees it.
    const EFI_STATUS status = GetParam().place == Place::WrapsPast2To64 ? EFI_ACCESS_DENIED : kRefusal;
    // The format prints with %x, so only the low half of the address appears, such as fffff800 for
    // a wrapping 4096-byte range.
    expected.push_back(Format(f.refusal, "NvmeInitSmmData", (unsigned)address, StatusName(status)));
  }
  EXPECT_EQ(Texts(), expected);
}

// Yields names such as Media_WrapsPast2To64, which stay unique because no two fields share an id.
INSTANTIATE_TEST_SUITE_P(HandOff, HostilePointer, ::testing::ValuesIn(AllCases()),
                         [](const auto &c) { return std::string(c.param.field->id) + "_" + PlaceName(c.param.place); });

// The platform's check runs while the caller still owns its buffer; a
// caller (or another processor) may rewrite it right after. These cases
// rewrite it during the first record check, after the copy was made.
class CallerRewritesBuffer : public HandOffTest {
 protected:
  // Remembers the comm buffer from its own check; on the check of `trigger`
  // overwrites the record at `offset` in the caller's buffer with `value`.
  void RewriteOnCheckOf(uint64_t trigger, std::vector<std::pair<size_t, uint64_t>> writes) {
    // The hook runs later, during Send, so it captures the trigger and the list of writes by
    // value.
    Platform().SetValidationHook(
        [this, trigger, writes](sim::ValidationKind, uint64_t address, uint64_t length, EFI_STATUS computed) {
          // These are the lengths of a whole controller or namespace message. No field in kFields
          // has such a length, so a match identifies the comm buffer.
          if (length == 469 || length == 4469) {
            commBuffer = (uint8_t *)address;
          } else if (address == trigger && commBuffer != nullptr && !rewritten) {
            for (const auto &[offset, value] : writes) {
              std::memcpy(commBuffer + sizeof(DXE_TO_SMM_HEADER) + offset, &value, sizeof(value));
            }
            // A handler that read the header again would now work on slot 9 instead of the slot it
            // was sent.
            commBuffer[8] = 9;  // ControllerNumber
            rewritten = true;
          }
          // The verdict is passed on untouched, so only the buffer contents differ from a normal
          // run.
          return computed;
        });
  }
  uint8_t *commBuffer = nullptr;
  // Limits the rewrite to one time and lets the tests assert that it happened; without that they
  // could pass with nothing rewritten.
  bool rewritten = false;
};

TEST_F(CallerRewritesBuffer, ControllerCopyKeepsTheValuesThatWereChecked) {
  const uint64_t smram = SmramStart() + 0x40;
  // The list includes 0x158, the very field being checked, so fetching it again after its check
  // would be noticed as well.
  RewriteOnCheckOf((uint64_t)controller.NvmeDxeSmmDataArea,
                   {{0x158, smram}, {0x168, smram}, {0x118, smram}, {0x0E0, smram}, {0x0D8, ~0ULL}});

  EXPECT_EQ(Send(ControllerBody(0)), EFI_SUCCESS);

  ASSERT_TRUE(rewritten);
  EXPECT_EQ(gNvmeSmm.ControllerTable[9], nullptr);
  NVME_CONTROLLER_RECORD *stored = gNvmeSmm.ControllerTable[0];
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->NvmeDxeSmmDataArea, controller.NvmeDxeSmmDataArea);
  EXPECT_EQ(stored->LegacyNvmeBuffer, controller.LegacyNvmeBuffer);
  EXPECT_EQ(stored->Queue1CompletionAligned, controller.Queue1CompletionAligned);
  EXPECT_EQ(stored->Queue1CompletionPages, controller.Queue1CompletionPages);
  EXPECT_EQ(std::memcmp(stored->IdentifyControllerData, identify, 4096), 0);
  // Had a rewritten pointer been picked up and checked, its SMRAM address would appear among the
  // recorded calls.
  for (const auto &call : Platform().ValidationCalls()) {
    EXPECT_FALSE(Platform().OverlapsSmram(call.address, call.length)) << std::hex << call.address;
  }
  EXPECT_TRUE(Messages().empty());
}

TEST_F(CallerRewritesBuffer, NamespaceCopyKeepsTheValuesThatWereChecked) {
  NVME_CONTROLLER_RECORD *c = StoreController(0);
  const uint64_t smram = SmramStart() + 0x40;
  // Media is the first pointer of a namespace record to be checked, so the other two are rewritten
  // before their own checks.
  RewriteOnCheckOf((uint64_t)media, {{0x1040, smram}, {0x020, smram}, {0x1140, smram}});

  EXPECT_EQ(Send(NamespaceBody(0)), EFI_SUCCESS);

  ASSERT_TRUE(rewritten);
  // In an empty list the forward link points back at the head, and the subtraction below would
  // give an address that is no namespace record.
  ASSERT_NE(c->NamespaceList.ForwardLink, &c->NamespaceList);
  auto *stored =
      (NVME_NAMESPACE_RECORD *)((uint8_t *)c->NamespaceList.ForwardLink - VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
  EXPECT_EQ(stored->PRP2List, ns.PRP2List);
  EXPECT_EQ(stored->MetaDataBlock, ns.MetaDataBlock);
  // Media is replaced by a copy, so its contents are compared; the two pointers above are kept as
  // sent.
  EXPECT_EQ(std::memcmp(stored->NvmeBlockIO.Media, media, sizeof(*media)), 0);
  EXPECT_TRUE(Messages().empty());
}

}  // namespace
}  // namespace handofftest
