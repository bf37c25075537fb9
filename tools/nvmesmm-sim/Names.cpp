/*
 * Turns GUIDs, status codes and routine addresses into words for the text report. Each function
 * first looks for a name, in a constant table or in the program's symbols, and falls back to the
 * number in hex or the bare address, so an unknown value is still shown. Nothing is kept between
 * calls, and each result is a string of its own.
 */
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Pi/Protocols.h"
#include "Report.h"

namespace tool {

std::string GuidName(const EFI_GUID &guid) {
  static const struct {
    const EFI_GUID *guid;
    const char *name;
  } known[] = {
      {&gVorSmmNvmeCommunicationGuid, "gVorSmmNvmeCommunicationGuid"},
      {&gSmmNvmeControllerProtocolGuid, "gSmmNvmeControllerProtocolGuid"},
      {&gSmmNvmeCommandProtocolGuid, "gSmmNvmeCommandProtocolGuid"},
      {&gSmmBufferValidationProtocolGuid, "gSmmBufferValidationProtocolGuid"},
      {&gEfiSmmBase2ProtocolGuid, "gEfiSmmBase2ProtocolGuid"},
      {&gEfiSmmAccess2ProtocolGuid, "gEfiSmmAccess2ProtocolGuid"},
      {&gEdkiiIoMmuProtocolGuid, "gEdkiiIoMmuProtocolGuid"},
      {&gEfiSmmSwDispatch2ProtocolGuid, "gEfiSmmSwDispatch2ProtocolGuid"},
      {&gEfiLegacyBiosProtocolGuid, "gEfiLegacyBiosProtocolGuid"},
      {&gEfiSmmCommunicationProtocolGuid, "gEfiSmmCommunicationProtocolGuid"},
      {&gEfiSmmEndOfDxeProtocolGuid, "gEfiSmmEndOfDxeProtocolGuid"},
      {&gEdkiiSmmReadyToBootProtocolGuid, "gEdkiiSmmReadyToBootProtocolGuid"},
      {&gEdkiiSmmLegacyBootProtocolGuid, "gEdkiiSmmLegacyBootProtocolGuid"},
  };
  for (const auto &entry : known) {
    if (std::memcmp(entry.guid, &guid, sizeof(EFI_GUID)) == 0) {
      return entry.name;
    }
  }
  // The registry form takes 36 characters and the terminator, which fits the 40 bytes.
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

std::string StatusName(EFI_STATUS status) {
  // The position in this table is the error code without its error bit, so entries must not be
  // moved or left out. "Success" only fills place 0; the lookup below skips it.
  static const char *const errors[] = {"Success",          "Load Error",           "Invalid Parameter",
                                       "Unsupported",      "Bad Buffer Size",      "Buffer Too Small",
                                       "Not Ready",        "Device Error",         "Write Protected",
                                       "Out of Resources", "Volume Corrupt",       "Volume Full",
                                       "No Media",         "Media changed",        "Not Found",
                                       "Access Denied",    "No Response",          "No mapping",
                                       "Time out",         "Not started",          "Already started",
                                       "Aborted",          "ICMP Error",           "TFTP Error",
                                       "Protocol Error",   "Incompatible Version", "Security Violation"};
  // Clearing the error bit leaves the table index: the error bit with 3 gives "Unsupported".
  const UINT64 code = status & ~EFI_ERROR_BIT;
  char text[64];
  // A code without the error bit, such as a warning, or one past the table's end is printed as a
  // bare number instead of reading outside the array.
  if (EFI_ERROR(status) && code < sizeof(errors) / sizeof(errors[0]) && code != 0) {
    std::snprintf(text, sizeof(text), "%s (0x%llX)", errors[code], (unsigned long long)status);
  } else if (status == EFI_SUCCESS) {
    return "Success";
  } else {
    std::snprintf(text, sizeof(text), "0x%llX", (unsigned long long)status);
  }
  return text;
}

// The driver's routines are found by address in the program's exported
// symbols, then demangled: "NvmeInitSmmData", not an address.
std::string RoutineName(const void *address) {
  if (address == nullptr) {
    return "(none)";
  }
  Dl_info info{};
  // dladdr answers with the nearest symbol at or below the address. Only an exact hit counts, or a
  // routine that is not exported would be printed under its neighbour's name.
  if (dladdr(address, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr == address) {
    int failed = 0;
    // The demangler allocates its result with malloc, hence the free below once name holds a copy.
    // It fails for a plain C name, which is then used as it is.
    char *plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &failed);
    std::string name = failed == 0 && plain != nullptr ? plain : info.dli_sname;
    std::free(plain);
    // Drops the parameter list.
    const size_t paren = name.find('(');
    return paren == std::string::npos ? name : name.substr(0, paren);
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%p", address);
  return text;
}

}  // namespace tool
