/*
 * Turns each database record into Options and registers them. Database_Base_Conf::handle_record
 * rebuilds the options from the record's key and arguments, then calls the subclass's
 * handle_options. Database_Conf::handle_options loads the registrar named by the record's dll and
 * init, marks plain-text passwords when its flags ask, refuses a name the Manager already holds,
 * and registers the options through that registrar.
 */
#include "models/database/database_conf.h"

#include <ace/Log_Msg.h>

#include "models/database/manager.h"
#include "models/database/plugin_object.h"
#include "models/database/record_args.h"
#include "models/database/registrar.h"

namespace database {

Database_Base_Conf::Database_Base_Conf() : JSON_Base_Conf("name", 4) {}

Database_Base_Conf::~Database_Base_Conf() = default;

bool Database_Base_Conf::handle_record() {
  // options is a member reused for every record: without clear() a field set by one record would
  // carry into the next.
  options.clear();
  options.name = key;
  Record_Args argv(args);
  // A record whose arguments fail to parse stops here, before any library is loaded.
  if (!options.parse_args(argv.argc(), argv.argv())) return false;
  return handle_options();
}

Database_Conf::Database_Conf(unsigned int f) : flags(f) {}

Database_Conf::~Database_Conf() = default;

bool Database_Conf::handle_options() {
  Registrar_Entry registrar(dll, init);
  if (!registrar) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to import '%s' from dll '%s'.\n"), init.c_str(), dll.c_str()));
    return false;
  }
  if (!keep_plugin_kind<Registrar>(registrar)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refused database record '%s': '%s' in dll '%s' does not make a database registrar.\n"),
               key.c_str(), init.c_str(), dll.c_str()));
    return false;
  }
  // The option flag is only ever set here, never cleared; clear() in handle_record is what resets
  // it for the next record.
  if ((flags & PLAIN_PASSWORD) != 0) options.set_flags(Options::PLAIN_PASSWORD);

  std::string params;
  // params is the options written back as argument text, used only in the log lines so they show
  // what was parsed.
  options.build_args(params);

  // A second record of one name would be merged into the first one's registration, whose pool
  // keeps the connections made from the first: one command would read one file and another
  // command write the other. The first record stands; both are named.
  Manager* manager = Manager::instance();
  if (manager != nullptr) {
    // The lookup is by the record's key, which handle_record also made options.name.
    auto existing = manager->get_databases().find(key);
    if (existing != manager->get_databases().end()) {
      std::string first;
      existing->second.options().build_args(first);
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("Refused database record(name='%s', dll='%s', init='%s', params='%s'): a database of that "
                          "name is already registered (params='%s').\n"),
                 key.c_str(), dll.c_str(), init.c_str(), params.c_str(), first.c_str()));
      return false;
    }
  }

  if (!registrar->register_database(options)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to register database(name='%s', dll='%s', init='%s', params='%s')\n"),
               key.c_str(), dll.c_str(), init.c_str(), params.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Registered database(name='%s', dll='%s', init='%s', params='%s')\n"),
             key.c_str(), dll.c_str(), init.c_str(), params.c_str()));
  return true;
}

}  // namespace database
