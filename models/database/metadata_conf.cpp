/*
 * Handles one metadata configuration record: loads the factory named by init from dll, refuses an
 * object that is not a Metadata, runs the descriptor's init with the record's args, then registers
 * it with the Manager singleton under key. Each failure logs and returns false before the later
 * steps, so a descriptor is registered only after its init has succeeded.
 */
#include "models/database/metadata_conf.h"

#include <ace/Log_Msg.h>

#include "models/database/manager.h"
#include "models/database/plugin_object.h"
#include "models/database/record_args.h"

namespace database {

Metadata_Conf::Metadata_Conf() : JSON_Base_Conf("key", 3) {}

Metadata_Conf::~Metadata_Conf() = default;

bool Metadata_Conf::handle_record() {
  Metadata_Entry entry(dll, init);
  if (!entry) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to import '%s' from dll '%s'.\n"), init.c_str(), dll.c_str()));
    return false;
  }
  // Called as a metadata's factory, the function may have made anything: using another kind as one
  // would read and call through the wrong layout.
  if (!keep_plugin_kind<Metadata>(entry)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refused database metadata record '%s': '%s' in dll '%s' does not make a database metadata.\n"),
               key.c_str(), init.c_str(), dll.c_str()));
    return false;
  }

  Record_Args argv(args);
  if (entry->init(argv.argc(), argv.argv()) == -1) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init '%s' database metadata: %m\n"), key.c_str()));
    return false;
  }

  // The entry is moved into the registration, so it is not touched again after this call.
  Manager* manager = Manager::instance();
  if (manager == nullptr || !manager->register_metadata(key, std::move(entry))) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to register database metadata(key='%s', dll='%s', init='%s')\n"),
               key.c_str(), dll.c_str(), init.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Loaded database metadata(key='%s', dll='%s', init='%s')\n"), key.c_str(),
             dll.c_str(), init.c_str()));
  return true;
}

}  // namespace database
