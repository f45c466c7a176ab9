// The version query: the release this library was built as, which a host compares with the
// header it was built against.
#include "lumiscope.h"

extern "C" {

LUMISCOPE_API unsigned lumiscope_version(void) { return LUMISCOPE_VERSION_NUMBER; }

LUMISCOPE_API const char *lumiscope_version_string(void) { return LUMISCOPE_VERSION; }

}  // extern "C"
