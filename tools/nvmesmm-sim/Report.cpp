/*
 * Prints what the driver added to the simulated platform during start-up, and whether the platform
 * saw misuse or damage. BeforeLoad has to run before the image is loaded: it notes how long the
 * platform's lists are, and StartUp's sections print only the entries from there on. Without that
 * call the platform's own entries would be listed as the driver's. Every section writes through
 * Out(), so SetOut has to come before the first one if the text is to go elsewhere.
 */
#include "Report.h"

#include <cstdio>

#include "Nvme/Records.h"
#include "Pi/Protocols.h"

namespace tool {

namespace {

// Null stands for standard output. The stream is shared by the whole program and is not closed
// here.
FILE *gOut = nullptr;

// A template, so that handlers of any signature can be passed to RoutineName. Casting a function
// pointer to an object pointer is only conditionally supported in C++, but works on platforms that
// have dladdr.
template <typename Function> const void *Address(Function function) { return reinterpret_cast<const void *>(function); }

const char *YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

FILE *Out() { return gOut != nullptr ? gOut : stdout; }
void SetOut(FILE *out) { gOut = out; }

// Each count doubles as the index of the first entry the driver adds: with 3 handlers before and 5
// after, Handlers announces 2 and prints entries 3 and 4. This needs lists that only grow at the
// end; a shorter list would make the unsigned subtraction wrap.
void Report::BeforeLoad() {
  protocolsBefore_ = platform_.SmmProtocolDb().size();
  handlersBefore_ = platform_.SmiHandlers().size();
  notificationsBefore_ = platform_.NotifyRegistrations().size();
}

// The sections are printed whatever the status is, so a failed entry still shows what was left
// registered.
void Report::StartUp(EFI_STATUS status) {
  std::fprintf(Out(), "\nStart-up: the SMM core loads the image and calls ModuleEntry\n");
  std::fprintf(Out(), "  ModuleEntry answered %s (PM timer at port 0x%X; buffer-validation protocol %s)\n",
              StatusName(status).c_str(), platform_.Config().pmTimerPort,
              platform_.Config().bufferValidationPresent ? "present" : "absent");
  Handlers();
  Notifications();
  Protocols();
  DefaultController();
  Smram();
}

void Report::Handlers() {
  const auto &handlers = platform_.SmiHandlers();
  std::fprintf(Out(), "\nSMI handlers registered (%zu)\n", handlers.size() - handlersBefore_);
  for (size_t i = handlersBefore_; i < handlers.size(); ++i) {
    const auto &entry = handlers[i];
    // The temporary strings behind c_str() live until the end of this statement, which is long
    // enough for fprintf but not for keeping the pointers.
    std::fprintf(Out(), "  %-40s -> %s%s\n", entry.root ? "(root)" : GuidName(entry.guid).c_str(),
                RoutineName(Address(entry.handler)).c_str(), entry.active ? "" : "  [unregistered]");
  }
}

void Report::Notifications() {
  const auto &registrations = platform_.NotifyRegistrations();
  std::fprintf(Out(), "\nProtocol notifications registered (%zu)\n", registrations.size() - notificationsBefore_);
  for (size_t i = notificationsBefore_; i < registrations.size(); ++i) {
    const auto &entry = registrations[i];
    std::fprintf(Out(), "  %-40s -> %s%s\n", GuidName(entry.guid).c_str(), RoutineName(Address(entry.function)).c_str(),
                entry.active ? "" : "  [cancelled]");
  }
}

void Report::Protocols() {
  const auto &db = platform_.SmmProtocolDb();
  std::fprintf(Out(), "\nSMM protocols installed by the driver (%zu)\n", db.size() - protocolsBefore_);
  for (size_t i = protocolsBefore_; i < db.size(); ++i) {
    const auto &entry = db[i];
    std::fprintf(Out(), "  %-40s on handle %p, interface %p\n", GuidName(entry.guid).c_str(), entry.handle, entry.interface);
  }
}

void Report::DefaultController() {
  // The lookup returns an untyped interface, so the cast is right only while the driver installs a
  // controller record under this GUID.
  const auto *record =
      static_cast<const NVME_CONTROLLER_RECORD *>(platform_.FindSmmProtocol(gSmmNvmeControllerProtocolGuid));
  std::fprintf(Out(), "\nDefault controller record\n");
  if (record == nullptr) {
    std::fprintf(Out(), "  none installed\n");
    return;
  }
  std::fprintf(Out(), "  at %p, in SMRAM: %s\n", static_cast<const void *>(record),
              YesNo(platform_.IsSmramAddress((uint64_t)(uintptr_t)record)));
  std::fprintf(Out(), "  RunningInSmm      %u\n", record->RunningInSmm);
  std::fprintf(Out(), "  ControllerHandle  %p\n", record->ControllerHandle);
  std::fprintf(Out(), "  AdminQueueSetup   %s\n", RoutineName(Address(record->AdminQueueSetup)).c_str());
  std::fprintf(Out(), "  ControllerStop    %s\n", RoutineName(Address(record->ControllerStop)).c_str());

  // Walk the namespace list, bounded: a broken list must not hang the report.
  const LIST_ENTRY *head = &record->NamespaceList;
  size_t count = 0;
  // The list is circular and normally ends on coming back to head. A null link ends it too, and at
  // most 64 entries are printed, so a longer list is cut short without a note.
  for (const LIST_ENTRY *link = head->ForwardLink; link != nullptr && link != head && count < 64;
       link = link->ForwardLink) {
    // link points at the Link member inside the record, so the member's offset is subtracted to
    // reach its start: with Link at offset 0x10, a link at 0x1010 belongs to a record at 0x1000.
    const auto *ns = reinterpret_cast<const NVME_NAMESPACE_RECORD *>(reinterpret_cast<const UINT8 *>(link) -
                                                                     VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
    ++count;
    std::fprintf(Out(), "  namespace %zu       at %p, NamespaceHandle %p%s\n", count, static_cast<const void *>(ns),
                ns->NamespaceHandle,
                ns->NamespaceHandle == record->ControllerHandle ? " (the controller's handle)" : "");
  }
  // Also reached when ForwardLink is null, so "empty" does not prove that the list head was
  // initialised.
  if (count == 0) {
    std::fprintf(Out(), "  NamespaceList     empty\n");
  }
}

void Report::Smram() {
  const auto &stats = platform_.PoolStats();
  std::fprintf(Out(), "\nSMRAM pool\n");
  std::fprintf(Out(), "  %llu allocations live, %llu bytes in use\n", (unsigned long long)stats.liveAllocations,
              (unsigned long long)stats.bytesInUse);
}

// Prints a line in either case and returns true only if both lists are empty. The integrity check
// runs at this call, so damage done later is not covered.
bool Report::Clean() {
  const auto &violations = platform_.Violations();
  const auto damage = platform_.CheckSmramIntegrity();
  if (violations.empty() && damage.empty()) {
    std::fprintf(Out(), "\nNo misuse of platform services seen; SMRAM outside the driver's allocations is intact.\n");
    return true;
  }
  std::fprintf(Out(), "\nProblems seen by the platform\n");
  for (const auto &line : violations) {
    std::fprintf(Out(), "  %s\n", line.c_str());
  }
  for (const auto &line : damage) {
    std::fprintf(Out(), "  SMRAM damaged: %s\n", line.c_str());
  }
  return false;
}

}  // namespace tool
