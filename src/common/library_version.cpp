#include <ecatio.h>

// The header's version as this library was built with it: a caller that was
// compiled against another header can tell.
extern "C" ECATIO_API const char *EcatLibraryVersion(void) { return ECATIO_VERSION; }
