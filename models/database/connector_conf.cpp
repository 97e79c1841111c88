#include "models/database/connector_conf.h"

#include <ace/ARGV.h>
#include <ace/Log_Msg.h>

#include "models/database/manager.h"

namespace database {

Connector_Conf::Connector_Conf() : JSON_Base_Conf("key", 3) {}

Connector_Conf::~Connector_Conf() = default;

bool Connector_Conf::handle_record() {
  Connector_Entry entry(dll, init);
  if (!entry) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to import '%s' from dll '%s'.\n"), init.c_str(), dll.c_str()));
    return false;
  }

  ACE_ARGV argv(ACE_TEXT_CHAR_TO_TCHAR(args.c_str()), true);
  if (entry->init(argv.argc(), argv.argv()) == -1) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init '%s' database connector: %m\n"), key.c_str()));
    return false;
  }

  Manager* manager = Manager::instance();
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
