// The SMM core's services as a driver meets them: the SMM System Table
// (pool, protocol database with install notifications, SMI handlers), boot
// services, SMM Base2 and Access2, and the SW Dispatch2 protocol; with the
// platform-side calls tests make on them (installing protocols, signalling
// boot phases, SMM communication, raising SMIs) and the records of every
// call. Each service consults its failure control first.
#include <cstring>

#include "sim/SmmPlatformImpl.h"

namespace sim {

// ---- ServiceControl ---------------------------------------------------------------

void ServiceControl::FailNth(uint64_t n, EFI_STATUS status) {
  // Zero disarms. With n = 3 the next two matching calls pass, the third fails, and Consult()
  // drops the mode back to None. Arming replaces the previous rule but keeps a filter set by
  // OnlyFor().
  mode_ = n == 0 ? Mode::None : Mode::Nth;
  remaining_ = n;
  status_ = status;
}

void ServiceControl::FailNext(uint64_t count, EFI_STATUS status) {
  // A zero count must not arm Next: Consult() decrements before it compares, so an unsigned 0
  // would wrap and keep failing calls.
  mode_ = count == 0 ? Mode::None : Mode::Next;
  remaining_ = count;
  status_ = status;
}

void ServiceControl::FailAlways(EFI_STATUS status) {
  mode_ = Mode::Always;
  status_ = status;
}

// The filter is independent of the failure mode, so it can be set before or after arming, and it
// outlasts a spent rule until Clear().
void ServiceControl::OnlyFor(const EFI_GUID &guid) { only_ = guid; }

// The call and failure counters keep running, so totals span several arm and clear rounds.
void ServiceControl::Clear() {
  mode_ = Mode::None;
  remaining_ = 0;
  only_.reset();
}

std::optional<EFI_STATUS> ServiceControl::Consult(const EFI_GUID *guid) {
  ++calls_;
  // Calls that miss the filter return before the countdown and don't use it up. With OnlyFor(A)
  // and FailNth(2), the sequence A, B, A fails on the second A. A call without a GUID can't match
  // a filter.
  if (only_ && (guid == nullptr || !VorGuidEqual(*only_, *guid))) {
    return std::nullopt;
  }
  bool fail = false;
  switch (mode_) {
    case Mode::None:
      break;
    case Mode::Always:
      fail = true;
      break;
    case Mode::Next:
      fail = true;
      // After FailNext(2) the count goes 2, 1, 0 over two failures. Leaving the mode at zero keeps
      // the next call from wrapping the counter.
      if (--remaining_ == 0) {
        mode_ = Mode::None;
      }
      break;
    case Mode::Nth:
      if (--remaining_ == 0) {
        fail = true;
        mode_ = Mode::None;
      }
      break;
  }
  if (!fail) {
    return std::nullopt;
  }
  ++failures_;
  return status_;
}

// ---- Protocol database and SMI dispatch ----------------------------------------------

EFI_STATUS SmmPlatform::Impl::Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  // Works on a copy, so a refused install leaves the caller's handle cell as it was.
  EFI_HANDLE h = *handle;
  if (h == nullptr) {
    h = NewToken();
  } else {
    // A handle counts as known if it is the image handle or still carries at least one SMM
    // protocol. Any other non-null value is refused.
    bool known = h == imageHandle;
    for (const auto &e : smmDb) {
      if (e.handle == h) {
        known = true;
        // Uniqueness is per handle: the same GUID may sit on several handles, and lookups by GUID
        // alone then answer the earliest entry.
        if (VorGuidEqual(e.guid, guid)) {
          return EFI_INVALID_PARAMETER;  // already on this handle
        }
      }
    }
    if (!known) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // The entry goes in before the callbacks run, so a callback that locates the protocol already
  // finds it. The rising sequence number is what locate-by-registration compares with its cursor.
  smmDb.push_back({h, guid, interface, ++sequence});
  *handle = h;
  // Callbacks may install or register in turn: walk by index, over the
  // registrations that existed when the protocol arrived.
  size_t count = notifies.size();
  for (size_t i = 0; i < count; i++) {
    // The active flag is read afresh on each turn, so a registration withdrawn by an earlier
    // callback is skipped in the same walk.
    if (!notifies[i].active || !VorGuidEqual(notifies[i].guid, guid)) {
      continue;
    }
    EFI_SMM_NOTIFY_FN fn = notifies[i].function;
    // Keeps an index, not a reference: a callback that installs another protocol appends its own
    // records and may reallocate the vector. If this record is 4 and a nested one becomes 5, the
    // result still lands in 4.
    size_t record = fired.size();
    fired.push_back({guid, interface, h, fn, EFI_SUCCESS});
    EFI_STATUS s = fn(&guid, interface, h);
    fired[record].result = s;
  }
  // A callback's error is kept in its record and does not undo or fail the install.
  return EFI_SUCCESS;
}

// Matches the interface as well as the GUID, so another provider's entry under the same GUID
// stays. No notification fires on removal.
void SmmPlatform::Impl::RemoveSmm(const EFI_GUID &guid, void *interface) {
  std::erase_if(smmDb, [&](const ProtocolEntry &e) { return VorGuidEqual(e.guid, guid) && e.interface == interface; });
}

void *SmmPlatform::Impl::FindBoot(const EFI_GUID &guid) const {
  for (const auto &e : bootDb) {
    if (VorGuidEqual(e.first, guid)) {
      return e.second;
    }
  }
  return nullptr;
}

// Separate from FindBoot() because a protocol may be installed with a null interface, which
// FindBoot() can't tell from an absent one.
bool SmmPlatform::Impl::HasBoot(const EFI_GUID &guid) const {
  for (const auto &e : bootDb) {
    if (VorGuidEqual(e.first, guid)) {
      return true;
    }
  }
  return false;
}

EFI_STATUS SmmPlatform::Impl::Manage(const EFI_GUID *guid, const void *context, void *comm, UINTN *size) {
  bool any = false;
  EFI_STATUS last = EFI_NOT_FOUND;
  // Handlers registered while this SMI is being served lie beyond the count and wait for the next
  // one.
  size_t count = smiHandlers.size();
  for (size_t i = 0; i < count; i++) {
    // Checked at the time of the call: a handler may unregister another.
    SmiHandlerEntry e = smiHandlers[i];
    if (!e.active) {
      continue;
    }
    // A null GUID selects root handlers only; a real GUID selects handlers registered for it and
    // skips root ones.
    if (guid == nullptr ? !e.root : (e.root || !VorGuidEqual(e.guid, *guid))) {
      continue;
    }
    any = true;
    // An error does not stop the walk, and each status replaces the one before: an error followed
    // by a success answers success. The handlers share one size cell, so a later one sees what an
    // earlier one wrote. The entry is a copy, so a handler may register others and grow the vector
    // while it runs.
    last = e.handler(e.dispatchHandle, context, comm, size);
  }
  return any ? last : EFI_NOT_FOUND;
}

namespace {

// ---- SMM System Table entries --------------------------------------------------

EFI_STATUS EFIAPI SmstAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  auto &im = LiveImpl();
  // An injected failure is logged with a null result, and the caller's buffer cell is left
  // untouched.
  if (auto f = im.Ctl(Service::SmmAllocatePool).Consult()) {
    im.allocateCalls.push_back({type, size, nullptr, *f});
    return *f;
  }
  EFI_STATUS s = EFI_SUCCESS;
  void *result = nullptr;
  // Only the two runtime memory types are accepted. A bad argument leaves the cell alone, whereas
  // an exhausted pool writes null to it.
  if (buffer == nullptr || (type != EfiRuntimeServicesCode && type != EfiRuntimeServicesData)) {
    s = EFI_INVALID_PARAMETER;
  } else {
    result = im.PoolAllocate(size, false);
    if (result == nullptr) {
      s = EFI_OUT_OF_RESOURCES;
    }
    *buffer = result;
  }
  im.allocateCalls.push_back({type, size, result, s});
  return s;
}

EFI_STATUS EFIAPI SmstFreePool(VOID *buffer) {
  auto &im = LiveImpl();
  // Logged before any check, so the record also holds frees that were refused or made to fail.
  im.freeCalls.push_back(buffer);
  if (auto f = im.Ctl(Service::SmmFreePool).Consult()) {
    return *f;
  }
  // The order of the tests matters: contains() must come before the subscript, which would
  // otherwise create an entry for an unknown address. Blocks owned by the platform itself can't be
  // freed through this service, and a second free of the same block ends here too.
  if (buffer == nullptr || !im.live.contains(reinterpret_cast<uint64_t>(buffer)) ||
      im.live[reinterpret_cast<uint64_t>(buffer)].platformOwned) {
    im.violations.push_back("SmmFreePool of " + Hex(reinterpret_cast<uint64_t>(buffer)) +
                            ", which is no live pool allocation");
    return EFI_INVALID_PARAMETER;
  }
  im.PoolFree(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmstInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                               VOID *interface) {
  auto &im = LiveImpl();
  // The control is consulted ahead of the argument checks, so an injected status wins even over
  // invalid arguments, and such calls are counted.
  if (auto f = im.Ctl(Service::SmmInstallProtocolInterface).Consult(protocol)) {
    return *f;
  }
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return im.Install(handle, *protocol, interface);
}

EFI_STATUS EFIAPI SmstHandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  auto &im = LiveImpl();
  if (auto f = im.Ctl(Service::SmmHandleProtocol).Consult(protocol)) {
    return *f;
  }
  if (handle == nullptr || protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // At most one entry can match, since Install() refuses a GUID that is already on the handle. An
  // unknown handle gets the same EFI_UNSUPPORTED as a missing protocol.
  for (const auto &e : im.smmDb) {
    if (e.handle == handle && VorGuidEqual(e.guid, *protocol)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmstRegisterProtocolNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function,
                                             VOID **registration) {
  auto &im = LiveImpl();
  if (auto f = im.Ctl(Service::SmmRegisterProtocolNotify).Consult(protocol)) {
    return *f;
  }
  if (protocol == nullptr || registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (function == nullptr) {
    // A null function withdraws the registration named by the cell.
    for (auto &n : im.notifies) {
      // Token and GUID must both match. The entry is switched off, not erased, which keeps its
      // index in step with notifyCursor and with any walk in progress in Install().
      if (n.active && n.registration == *registration && VorGuidEqual(n.guid, *protocol)) {
        n.active = false;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  void *token = im.NewToken();
  // notifies and notifyCursor are parallel vectors and must grow together. Registering does not
  // call the function for protocols that are already installed.
  im.notifies.push_back({*protocol, function, token, true});
  im.notifyCursor.push_back(im.sequence);  // only later installs count for locate-by-registration
  *registration = token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmstLocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  auto &im = LiveImpl();
  // The request is logged even if it then fails by injection; a null GUID leaves no record.
  if (protocol != nullptr) {
    im.smmLocateCalls.push_back(*protocol);
  }
  if (auto f = im.Ctl(Service::SmmLocateProtocol).Consult(protocol)) {
    return *f;
  }
  // From here on the cell is cleared before the lookup, so a failed search leaves null in it. An
  // injected failure returned earlier and left it unchanged.
  if (interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // With a registration token the search uses the GUID stored at registration; the protocol
  // argument merely has to be non-null.
  if (registration != nullptr) {
    for (size_t i = 0; i < im.notifies.size(); i++) {
      if (im.notifies[i].registration != registration) {
        continue;
      }
      for (const auto &e : im.smmDb) {
        // Each call hands out the next newer instance and moves the cursor to it. With the cursor
        // at 5 and matching entries 3, 6 and 8, successive calls answer 6, then 8, then
        // EFI_NOT_FOUND. This relies on smmDb staying in install order.
        if (e.sequence > im.notifyCursor[i] && VorGuidEqual(e.guid, im.notifies[i].guid)) {
          im.notifyCursor[i] = e.sequence;
          *interface = e.interface;
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }
    return EFI_NOT_FOUND;
  }
  for (const auto &e : im.smmDb) {
    if (VorGuidEqual(e.guid, *protocol)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SmstSmiManage(const EFI_GUID *handlerType, const VOID *context, VOID *commBuffer,
                                UINTN *commBufferSize) {
  auto &im = LiveImpl();
  // A root SMI passes a null type here, so a control narrowed by OnlyFor() never fails it.
  if (auto f = im.Ctl(Service::SmiManage).Consult(handlerType)) {
    return *f;
  }
  return im.Manage(handlerType, context, commBuffer, commBufferSize);
}

EFI_STATUS EFIAPI SmstSmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID *handlerType,
                                         EFI_HANDLE *dispatchHandle) {
  auto &im = LiveImpl();
  if (auto f = im.Ctl(Service::SmiHandlerRegister).Consult(handlerType)) {
    return *f;
  }
  if (handler == nullptr || dispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The missing GUID is what makes a root handler; its guid field stays zero and Manage() does not
  // compare it.
  SmiHandlerEntry e{handler, handlerType == nullptr, EFI_GUID{}, im.NewToken(), true};
  if (handlerType != nullptr) {
    e.guid = *handlerType;
  }
  im.smiHandlers.push_back(e);
  *dispatchHandle = e.dispatchHandle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmstSmiHandlerUnRegister(EFI_HANDLE dispatchHandle) {
  auto &im = LiveImpl();
  if (auto f = im.Ctl(Service::SmiHandlerUnRegister).Consult()) {
    return *f;
  }
  for (auto &e : im.smiHandlers) {
    // Entries are switched off in place so that Manage() can keep walking by index. Unregistering
    // the same handle twice answers EFI_INVALID_PARAMETER the second time.
    if (e.active && e.dispatchHandle == dispatchHandle && dispatchHandle != nullptr) {
      e.active = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// ---- Boot services -------------------------------------------------------------------

EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID *protocol, VOID *, VOID **interface) {
  auto &im = LiveImpl();
  if (protocol != nullptr) {
    im.bsLocateCalls.push_back(*protocol);
  }
  if (auto f = im.Ctl(Service::BsLocateProtocol).Consult(protocol)) {
    return *f;
  }
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Presence is tested apart from the pointer, so a protocol installed with a null interface is
  // still found and answers success.
  if (!im.HasBoot(*protocol)) {
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *interface = im.FindBoot(*protocol);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  auto &im = LiveImpl();
  if (auto f = im.Ctl(Service::BsAllocatePool).Consult()) {
    return *f;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // With the default flush to the end, the block sits as near the guard page as 8-byte alignment
  // permits. A 13-byte request starts 16 bytes before the guard, leaving 3 bytes of slack.
  DxeOptions o;
  o.align = 8;
  void *p = im.MapGuarded(size, o, SmmPlatform::Impl::Mapping::BsPool, 0);
  if (p == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsFreePool(VOID *buffer) {
  auto &im = LiveImpl();
  im.bsFreeCalls.push_back(buffer);
  if (auto f = im.Ctl(Service::BsFreePool).Consult()) {
    return *f;
  }
  uint64_t a = reinterpret_cast<uint64_t>(buffer);
  // SMRAM pool memory belongs to SmmFreePool, so handing it to boot services is recorded as a
  // violation and nothing is released.
  if (buffer != nullptr && im.InSmram(a, a)) {
    im.violations.push_back("boot-services FreePool of SMRAM address " + Hex(a));
    return EFI_INVALID_PARAMETER;
  }
  // The mapping kind restricts this to boot-services pool blocks; a refusal by Unmap() becomes an
  // error status without a violation entry.
  return im.Unmap(a, SmmPlatform::Impl::Mapping::BsPool) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// ---- SMM Base2 and Access2 -----------------------------------------------------------

EFI_STATUS EFIAPI Base2InSmm(EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *inSmram) {
  if (inSmram == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *inSmram = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Base2GetSmstLocation(EFI_SMM_BASE2_PROTOCOL *self, EFI_SMM_SYSTEM_TABLE2 **smst) {
  auto &im = LiveImpl();
  if (auto f = im.Ctl(Service::GetSmstLocation).Consult()) {
    return *f;
  }
  if (self == nullptr || smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A second, lasting way to fail, set by SetGetSmstLocationStatus(). The control above takes
  // precedence when both are armed.
  if (im.smstLocationStatus != EFI_SUCCESS) {
    return im.smstLocationStatus;
  }
  *smst = &im.smst;
  return EFI_SUCCESS;
}

// FillCoreTables() starts the interface locked and none of these entries clears LockState, so
// opening answers EFI_DEVICE_ERROR from the start.
EFI_STATUS EFIAPI Access2Open(EFI_SMM_ACCESS2_PROTOCOL *self) {
  if (self->LockState) {
    return EFI_DEVICE_ERROR;
  }
  self->OpenState = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Access2Close(EFI_SMM_ACCESS2_PROTOCOL *self) {
  self->OpenState = FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Access2Lock(EFI_SMM_ACCESS2_PROTOCOL *self) {
  self->LockState = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Access2GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *mapSize, EFI_SMRAM_DESCRIPTOR *map) {
  auto &im = LiveImpl();
  if (auto f = im.Ctl(Service::GetCapabilities).Consult()) {
    return *f;
  }
  if (mapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN need = im.descriptors.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  // The usual two-step sizing: with two 32-byte descriptors, a first call with *mapSize 0 gets 64
  // back and EFI_BUFFER_TOO_SMALL, and the map pointer is not looked at until the size suffices.
  if (*mapSize < need) {
    *mapSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr && need != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // With no descriptors the map may be null, so the copy is skipped.
  if (need != 0) {
    std::memcpy(map, im.descriptors.data(), need);
  }
  *mapSize = need;
  return EFI_SUCCESS;
}

// ---- SW Dispatch2 --------------------------------------------------------------------------

EFI_STATUS EFIAPI SwRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *self, EFI_SMM_HANDLER_ENTRY_POINT2 function,
                             EFI_SMM_SW_REGISTER_CONTEXT *context, EFI_HANDLE *dispatchHandle) {
  auto &im = LiveImpl();
  if (auto f = im.Ctl(Service::SwDispatchRegister).Consult()) {
    return *f;
  }
  if (self == nullptr || function == nullptr || context == nullptr || dispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Inactive entries don't count, so a value becomes free again once its handler is unregistered.
  auto taken = [&](UINTN v) {
    for (const auto &e : im.swHandlers) {
      if (e.active && e.swSmiInputValue == v) {
        return true;
      }
    }
    return false;
  };
  UINTN value = context->SwSmiInputValue;
  if (value == (UINTN)-1) {
    // Any free value will do; the chosen one is written back.
    value = 0;
    // The search starts at 1 because 0 serves below as the sign that nothing was free. With 1 and
    // 2 taken, the caller gets 3.
    for (UINTN v = 1; v <= self->MaximumSwiValue; v++) {
      if (!taken(v)) {
        value = v;
        break;
      }
    }
    if (value == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    context->SwSmiInputValue = value;
  }
  // This mainly judges values the caller chose: with a maximum of 0xFF, 0x100 is refused, as is a
  // value with an active handler. An explicit 0 passes.
  if (value > self->MaximumSwiValue || taken(value)) {
    return EFI_INVALID_PARAMETER;
  }
  // Stored after the chosen value was written back, so the saved context holds the real number and
  // not the wildcard. swContexts and swHandlers share indexes, which RaiseSwSmi() depends on; both
  // must be appended together.
  im.swContexts.push_back(*context);
  SwSmiEntry e{function, value, im.NewToken(), true};
  im.swHandlers.push_back(e);
  *dispatchHandle = e.dispatchHandle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SwUnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_HANDLE dispatchHandle) {
  auto &im = LiveImpl();
  if (auto f = im.Ctl(Service::SwDispatchUnRegister).Consult()) {
    return *f;
  }
  for (auto &e : im.swHandlers) {
    // The entry stays in the vector, switched off, because erasing it would shift the indexes
    // shared with swContexts.
    if (e.active && e.dispatchHandle == dispatchHandle && dispatchHandle != nullptr) {
      e.active = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace

// Runs once from the constructor, before SetPresent() publishes pointers to these structures, so a
// driver can't find a table with empty entries.
void SmmPlatform::Impl::FillCoreTables() {
  bootServices.Hdr.Signature = 0x56524553544f4f42ULL;  // "BOOTSERV"
  // Major version in the upper 16 bits, minor in the lower: 2 and 70 give 0x20046.
  bootServices.Hdr.Revision = (2u << 16) | 70u;
  bootServices.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bootServices.AllocatePool = BsAllocatePool;
  bootServices.FreePool = BsFreePool;
  bootServices.LocateProtocol = BsLocateProtocol;
  systemTable.Hdr.Signature = 0x5453595320494249ULL;  // "IBI SYST"
  systemTable.Hdr.Revision = (2u << 16) | 70u;
  systemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  systemTable.BootServices = &bootServices;

  smst.Hdr.Signature = SMM_SMST_SIGNATURE;
  smst.Hdr.Revision = (1u << 16) | 70u;
  smst.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  smst.SmmAllocatePool = SmstAllocatePool;
  smst.SmmFreePool = SmstFreePool;
  smst.CurrentlyExecutingCpu = 0;
  smst.NumberOfCpus = p.config_.numberOfCpus;
  smst.SmmInstallProtocolInterface = SmstInstallProtocolInterface;
  smst.SmmHandleProtocol = SmstHandleProtocol;
  smst.SmmRegisterProtocolNotify = SmstRegisterProtocolNotify;
  smst.SmmLocateProtocol = SmstLocateProtocol;
  smst.SmiManage = SmstSmiManage;
  smst.SmiHandlerRegister = SmstSmiHandlerRegister;
  smst.SmiHandlerUnRegister = SmstSmiHandlerUnRegister;

  base2.InSmm = Base2InSmm;
  base2.GetSmstLocation = Base2GetSmstLocation;
  access2.Open = Access2Open;
  access2.Close = Access2Close;
  access2.Lock = Access2Lock;
  access2.GetCapabilities = Access2GetCapabilities;
  // SMRAM is presented as already locked, the state Access2Open() refuses.
  access2.LockState = TRUE;
  swDispatch.Register = SwRegister;
  swDispatch.UnRegister = SwUnRegister;
  swDispatch.MaximumSwiValue = p.config_.maximumSwiValue;
}

// ---- Protocol databases

EFI_STATUS SmmPlatform::InstallSmmProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE *handle) {
  // Goes straight to Install(), so tests' own installs are neither counted nor failed by the
  // service control. Without a caller's cell, a local null one asks for a new handle.
  EFI_HANDLE local = nullptr;
  return impl_->Install(handle != nullptr ? handle : &local, guid, interface);
}
void *SmmPlatform::FindSmmProtocol(const EFI_GUID &guid) const {
  for (const auto &e : impl_->smmDb) {
    if (VorGuidEqual(e.guid, guid)) {
      return e.interface;
    }
  }
  return nullptr;
}
// Answers copies, which stay valid when the database changes; SmmProtocolDb() exposes the live
// vector instead.
std::vector<ProtocolEntry> SmmPlatform::SmmProtocols(const EFI_GUID &guid) const {
  std::vector<ProtocolEntry> out;
  for (const auto &e : impl_->smmDb) {
    if (VorGuidEqual(e.guid, guid)) {
      out.push_back(e);
    }
  }
  return out;
}
const std::vector<ProtocolEntry> &SmmPlatform::SmmProtocolDb() const { return impl_->smmDb; }
// Appends without checking for duplicates. FindBoot() answers the earliest entry for a GUID, so a
// second install stays hidden until the first is removed.
void SmmPlatform::InstallBootProtocol(const EFI_GUID &guid, void *interface) {
  impl_->bootDb.emplace_back(guid, interface);
}
// Drops all entries with this GUID, whatever their interface, unlike the SMM side's RemoveSmm().
void SmmPlatform::RemoveBootProtocol(const EFI_GUID &guid) {
  std::erase_if(impl_->bootDb, [&](const auto &e) { return VorGuidEqual(e.first, guid); });
}
void *SmmPlatform::FindBootProtocol(const EFI_GUID &guid) const { return impl_->FindBoot(guid); }

// ---- Records

const std::vector<PoolCall> &SmmPlatform::SmmAllocateCalls() const { return impl_->allocateCalls; }
// The record accessors return live vectors: a held reference sees later calls, but iterators and
// element references may go stale as the vector grows.
const std::vector<void *> &SmmPlatform::SmmFreeCalls() const { return impl_->freeCalls; }
const std::vector<void *> &SmmPlatform::BsFreePoolCalls() const { return impl_->bsFreeCalls; }
const std::vector<EFI_GUID> &SmmPlatform::BsLocateCalls() const { return impl_->bsLocateCalls; }
const std::vector<EFI_GUID> &SmmPlatform::SmmLocateCalls() const { return impl_->smmLocateCalls; }
const std::vector<NotifyRegistration> &SmmPlatform::NotifyRegistrations() const { return impl_->notifies; }
const std::vector<NotificationFired> &SmmPlatform::NotificationsFired() const { return impl_->fired; }
const std::vector<SmiHandlerEntry> &SmmPlatform::SmiHandlers() const { return impl_->smiHandlers; }
const std::vector<SwSmiEntry> &SmmPlatform::SwSmiHandlers() const { return impl_->swHandlers; }
const std::vector<ValidationCall> &SmmPlatform::ValidationCalls() const { return impl_->validationCalls; }
const std::vector<IoMmuCall> &SmmPlatform::IoMmuCalls() const { return impl_->iommuCalls; }
const std::vector<std::string> &SmmPlatform::Violations() const { return impl_->violations; }

size_t SmmPlatform::ActiveSmiHandlers(const EFI_GUID &guid) const {
  size_t n = 0;
  for (const auto &e : impl_->smiHandlers) {
    n += e.active && !e.root && VorGuidEqual(e.guid, guid);
  }
  return n;
}
size_t SmmPlatform::ActiveNotifications(const EFI_GUID &guid) const {
  size_t n = 0;
  for (const auto &e : impl_->notifies) {
    n += e.active && VorGuidEqual(e.guid, guid);
  }
  return n;
}

// ---- Boot phases: a new handle each time, a null interface, as an SMM core
// installs these markers.

EFI_STATUS SmmPlatform::SignalEndOfDxe() { return InstallSmmProtocol(gEfiSmmEndOfDxeProtocolGuid, nullptr); }
// Since each signal gets its own handle, repeating it passes the duplicate check in Install() and
// fires the notifications again.
EFI_STATUS SmmPlatform::SignalReadyToBoot() { return InstallSmmProtocol(gEdkiiSmmReadyToBootProtocolGuid, nullptr); }
EFI_STATUS SmmPlatform::SignalLegacyBoot() { return InstallSmmProtocol(gEdkiiSmmLegacyBootProtocolGuid, nullptr); }

// ---- SMM communication

EFI_STATUS SmmPlatform::Communicate(const EFI_GUID &guid, void *body, UINTN size, UINTN *sizeAfter) {
  // Handlers write to this local cell, so a changed size reaches the caller only through
  // sizeAfter. The call bypasses the SmiManage control.
  UINTN cell = size;
  EFI_STATUS s = impl_->Manage(&guid, nullptr, body, &cell);
  if (sizeAfter != nullptr) {
    *sizeAfter = cell;
  }
  return s;
}

CommunicateResult SmmPlatform::CommunicateCopy(const EFI_GUID &guid, const std::vector<uint8_t> &body,
                                               const DxeOptions &options) {
  CommunicateResult r{EFI_OUT_OF_RESOURCES, 0, nullptr, {}};
  auto *buffer = static_cast<uint8_t *>(AllocateDxe(body.size(), options));
  if (buffer == nullptr) {
    return r;
  }
  // An empty vector may have a null data pointer, which must not be passed to memcpy.
  if (!body.empty()) {
    std::memcpy(buffer, body.data(), body.size());
  }
  r.buffer = buffer;
  r.status = Communicate(guid, buffer, body.size(), &r.sizeAfter);
  // Copies the original length even if a handler changed the size cell, so compare with sizeAfter
  // to see how much it reported.
  r.bytesAfter.assign(buffer, buffer + body.size());
  return r;
}

EFI_STATUS SmmPlatform::RaiseRootSmi() {
  // Root handlers get no buffer, but still a valid pointer to a zero size.
  UINTN size = 0;
  return impl_->Manage(nullptr, nullptr, nullptr, &size);
}

EFI_STATUS SmmPlatform::RaiseSwSmi(uint8_t value, uint8_t dataPort) {
  Impl &im = *impl_;
  for (size_t i = 0; i < im.swHandlers.size(); i++) {
    // At most one active entry holds a value, because SwRegister() refuses duplicates, so the
    // first match is the handler. It is copied since the handler may register or unregister while
    // running.
    SwSmiEntry e = im.swHandlers[i];
    if (!e.active || e.swSmiInputValue != value) {
      continue;
    }
    auto *context = static_cast<EFI_SMM_SW_CONTEXT *>(im.swContext);
    // One context block, taken from the SMRAM pool at construction, serves all software SMIs and
    // is rewritten for each, so a handler must not rely on it after returning.
    context->SwSmiCpuIndex = 0;
    context->CommandPort = value;
    context->DataPort = dataPort;
    UINTN size = sizeof(EFI_SMM_SW_CONTEXT);
    return e.handler(e.dispatchHandle, &im.swContexts[i], context, &size);
  }
  return EFI_NOT_FOUND;
}

}  // namespace sim
