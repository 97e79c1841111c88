/*
 * Base descriptor construction: a null name becomes empty, a revision below 1 becomes 1; the
 * default init always succeeds.
 */
#include "models/database/metadata.h"

namespace database {

Metadata::Metadata(const char* name, long long revision, unsigned long long flags)
    : name_(name != nullptr ? name : ""), revision_(revision > 0 ? revision : 1), flags_(flags) {}

Metadata::~Metadata() = default;

int Metadata::init(int, char**) { return 0; }

}  // namespace database
