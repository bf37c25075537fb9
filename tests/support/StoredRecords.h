// What the driver stored at hand-off, as the tests and the benchmarks look it
// up: the controller record in its slot of the driver's table and that
// controller's namespace records in list order.
#pragma once
#include <cstddef>

#include "core/DriverState.h"
#include "core/Lists.h"

namespace testsupport {

inline NVME_CONTROLLER_RECORD *StoredController(UINTN Slot) { return gNvmeSmm.ControllerTable[Slot]; }

// Null when the slot is empty or the list is shorter than Index + 1.
inline NVME_NAMESPACE_RECORD *StoredNamespace(UINTN Slot, size_t Index) {
  NVME_CONTROLLER_RECORD *Controller = StoredController(Slot);
  if (Controller == nullptr)
    return nullptr;
  LIST_ENTRY *Head = &Controller->NamespaceList;
  for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    if (Index-- == 0) {
      return NamespaceFromLink(Link);
    }
  }
  return nullptr;
}

}  // namespace testsupport
