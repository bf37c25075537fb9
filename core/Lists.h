// The doubly linked lists of the records: a controller's NamespaceList and
// the Link of each namespace record on it.
#pragma once
#include "Nvme/Records.h"

// An empty list's head points at itself in both links.
inline VOID MakeListEmpty(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

// Tail insertion.
inline VOID AppendToList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  LIST_ENTRY *Tail = Head->BackLink;
  Entry->ForwardLink = Head;
  Entry->BackLink = Tail;
  Tail->ForwardLink = Entry;
  Head->BackLink = Entry;
}

// The namespace record whose Link is Link.
inline NVME_NAMESPACE_RECORD *NamespaceFromLink(LIST_ENTRY *Link) {
  return (NVME_NAMESPACE_RECORD *)((UINT8 *)Link - VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
}
inline const NVME_NAMESPACE_RECORD *NamespaceFromLink(const LIST_ENTRY *Link) {
  return (const NVME_NAMESPACE_RECORD *)((const UINT8 *)Link - VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
}
