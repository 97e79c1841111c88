// Compiled into every connector plug-in by tessark_add_connector (cmake/TessarkConnector.cmake).
//
// ACE_DLL asks a library for its unload policy by looking up _get_dll_unload_policy through the
// library's handle, and that lookup also searches the library's dependencies: a plug-in without
// its own answer gets libACE's, which keeps every library loaded until the process exits. A host
// that stops the service and starts it again would then go on running the old file. Each plug-in
// therefore says for itself that it is unloaded when its last user lets it go.
#include <ace/config-all.h>

extern "C" __attribute__((visibility("default"))) unsigned long _get_dll_unload_policy() {
  return ACE_DLL_UNLOAD_POLICY_PER_DLL;
}
