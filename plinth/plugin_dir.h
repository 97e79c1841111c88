#ifndef PLINTH_PLUGIN_DIR_H
#define PLINTH_PLUGIN_DIR_H

#include <string>

namespace plinth {

// Where a plug-in that a record names without a folder ("dll": "database_sqlite") is found, so
// that a host needs no LD_LIBRARY_PATH. In this order, the first file that exists wins:
//   1. lib<name>.so, then <name>, in the folder the host set with plugin_dir(dir); when it set
//      none, in the folder the library itself was loaded from (an installed prefix's lib/, where
//      the plug-ins are installed beside it; the build tree's lib/ for the build's programs);
//   2. the loader's own search, as the name stands (LD_LIBRARY_PATH, the run paths, the system).
// A name with a "/" is a file name and is used as it stands. Record loading (connectors, schema
// descriptors, registrars) goes through find_plugin(); the ACE service configurator's own
// "dynamic" directive does not, and finds the library by the loader's search.

// Sets the host's plug-in folder, which replaces the library's own folder; empty: none. Call it at start-up, before records are loaded
// (it is guarded, but a load that runs at the same time may see either folder).
void plugin_dir(const std::string& dir);
std::string plugin_dir();

// The folder of the loaded library file that holds this code; empty when it cannot be told.
std::string library_dir();

// The file to load for a record's "dll": the existing file of step 1 above, else `dll` unchanged.
std::string find_plugin(const std::string& dll);

}  // namespace plinth

#endif
