/*
 * Returns the library version string fixed at build time; building without it fails.
 */
#include "models/database/version.h"

#ifndef TESSARK_DATABASE_VERSION
#error "TESSARK_DATABASE_VERSION is set by the build"
#endif

namespace database {

const char* library_version() { return TESSARK_DATABASE_VERSION; }

}  // namespace database
