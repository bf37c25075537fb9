/* The C consumer's one routine, callable from C and C++ without either side's
 * record types: the C++ test hands it the protocol and record it found. */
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

/* Page: a 4096-byte buffer outside SMRAM; PageAddress: its device address. */
void CConsumerRun(C_CONSUMER_LOCATE Locate, void *ControllerRecord, void *Page, unsigned long long PageAddress,
                  C_CONSUMER_RESULT *Result);

#if defined(__cplusplus)
}
#endif

#endif
