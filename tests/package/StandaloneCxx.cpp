// The consumer header compiled as C++ on its own, with its own base types:
// its static_asserts hold under the C++ rules as they do under C11's.
#include "NvmeSmm.h"

unsigned long long StandaloneNamespaceRecordSize() { return sizeof(NVME_NAMESPACE_RECORD); }
