/*
 * Turns one connector record into a loaded, initialised connector filed with the Manager.
 * handle_record imports the record's init symbol from its dll, refuses a factory whose product is
 * not a Connector, runs the connector's init with the record's arguments, then hands the entry to
 * the Manager under the record's key. Each step logs and returns false on failure, so later steps
 * never run on a bad entry.
 */
#include "models/database/connector_conf.h"

#include <ace/Log_Msg.h>

#include "models/database/manager.h"
#include "models/database/plugin_object.h"
#include "models/database/record_args.h"

namespace database {

Connector_Conf::Connector_Conf() : JSON_Base_Conf("key", 3) {}

Connector_Conf::~Connector_Conf() = default;

bool Connector_Conf::handle_record() {
  Connector_Entry entry(dll, init);
  if (!entry) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to import '%s' from dll '%s'.\n"), init.c_str(), dll.c_str()));
    return false;
  }
  // Called as a connector's factory, the function may have made anything: using another kind as one
  // would read and call through the wrong layout.
  if (!keep_plugin_kind<Connector>(entry)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refused database connector record '%s': '%s' in dll '%s' does not make a database connector.\n"),
               key.c_str(), init.c_str(), dll.c_str()));
    return false;
  }

  // init sees the record's arguments as argc/argv; it reports failure by returning -1.
  Record_Args argv(args);
  if (entry->init(argv.argc(), argv.argv()) == -1) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init '%s' database connector: %m\n"), key.c_str()));
    return false;
  }

  Manager* manager = Manager::instance();
  // entry is moved only here, after init succeeded; a missing Manager counts as a failed
  // registration.
  if (manager == nullptr || !manager->register_connector(key, std::move(entry))) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to register database connector(key='%s', dll='%s', init='%s')\n"),
               key.c_str(), dll.c_str(), init.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Loaded database connector(key='%s', dll='%s', init='%s')\n"), key.c_str(),
             dll.c_str(), init.c_str()));
  return true;
}

}  // namespace database
