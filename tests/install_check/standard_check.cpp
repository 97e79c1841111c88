// Built by scripts/test with the installed pkg-config file and a newer standard than the
// library's own: the package must not force its standard on the program that uses it.
#include "models/database/manager.h"
#include "models/database/sql/legacy_cursor.h"

#ifndef TESSARK_EXPECT_CPLUSPLUS
#error "build with -DTESSARK_EXPECT_CPLUSPLUS=<the __cplusplus value of the -std given>"
#endif
static_assert(__cplusplus >= TESSARK_EXPECT_CPLUSPLUS, "the package's flags overrode the program's language standard");

int main() { return database::Manager::instance() != nullptr ? 0 : 1; }
