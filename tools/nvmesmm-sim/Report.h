// What nvmesmm-sim prints: one section per step of the simulated run.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

#include "Uefi/BaseTypes.h"
#include "sim/SmmPlatform.h"

namespace tool {

class Report {
 public:
  explicit Report(sim::SmmPlatform &platform) : platform_(platform) {}

  // Remembers what the platform itself put in place, so the report shows
  // only what the driver added.
  void BeforeLoad();
  // After ModuleEntry: the entry status, SMI handlers, notifications,
  // installed protocols, the default controller record and SMRAM use.
  void StartUp(EFI_STATUS status);
  // Misuse seen by the platform and SMRAM damage; printed when present.
  bool Clean();

 private:
  void Handlers();
  void Notifications();
  void Protocols();
  void DefaultController();
  void Smram();

  sim::SmmPlatform &platform_;
  size_t protocolsBefore_ = 0;
  size_t handlersBefore_ = 0;
  size_t notificationsBefore_ = 0;
};

// Where the text report goes: standard output, or standard error when the
// JSON report takes standard output.
FILE *Out();
void SetOut(FILE *out);

// Readable names for values the report prints.
std::string GuidName(const EFI_GUID &guid);
std::string StatusName(EFI_STATUS status);
std::string RoutineName(const void *address);

}  // namespace tool
