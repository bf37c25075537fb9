/* The C consumer's routines, callable from C and C++ without either side's
 * record types: the C++ test hands them the protocol and record it found.
 * CConsumer.c is built twice: against the header's own base types, and
 * against a UEFI library's (gnu-efi), whose EFIAPI is empty on this host. */
#ifndef C_CONSUMER_H_
#define C_CONSUMER_H_

#if defined(__cplusplus)
extern "C" {
#endif

/* The platform's protocol lookup (SmmLocateProtocol): Guid is an EFI_GUID. */
typedef unsigned long long (*C_CONSUMER_LOCATE)(const void *Guid, void **Interface);

typedef struct {
  unsigned long long LocateStatus;    /* of the command protocol, by its GUID */
  unsigned Namespaces;                /* entries on the controller's NamespaceList */
  unsigned Mdts;                      /* Identify Controller byte 77 of the record */
  unsigned FirstNamespaceId;          /* of the first namespace record */
  unsigned FirstBlockSize;            /* its Block I/O media block size */
  unsigned FirstLegacyDevice;         /* its INT13 drive number */
  unsigned long long IdentifyStatus;  /* EFI_STATUS of ExecuteNvmeCommand */
  unsigned IdentifyCompletionStatus;  /* SCT and SC of the completion */
  unsigned VendorId;                  /* Identify Controller bytes 1:0, as read */
  unsigned long long ReadStatus;      /* EFI_STATUS of the one-page read */
  unsigned ReadCommandId;             /* identifier the completion carried */
} C_CONSUMER_RESULT;

/* One call through each routine type of the header, and what came back. */
typedef struct {
  const void *Request;                /* the request ExecuteNvmeCommand was given */
  const void *Completion;             /* and the completion */
  unsigned long long ExecuteStatus;   /* what ExecuteNvmeCommand answered */
  unsigned long long SetupStatus;     /* AdminQueueSetup */
  unsigned long long StopStatus;      /* ControllerStop */
} C_CONSUMER_CALLS;

typedef struct {
  const char *Name;
  /* Page: a 4096-byte buffer outside SMRAM; PageAddress: its device address. */
  void (*Run)(C_CONSUMER_LOCATE Locate, void *ControllerRecord, void *Page, unsigned long long PageAddress,
              C_CONSUMER_RESULT *Result);
  /* Calls Protocol->ExecuteNvmeCommand, then the record's AdminQueueSetup and
   * ControllerStop slots, each with ControllerRecord. */
  void (*CallRoutines)(void *ControllerRecord, const void *CommandProtocol, C_CONSUMER_CALLS *Calls);
} C_CONSUMER;

extern const C_CONSUMER CConsumerStandalone;
extern const C_CONSUMER CConsumerGnuEfi;

#if defined(__cplusplus)
}
#endif

#endif
