/*
 * Implements the ACE service object and the two extern "C" factories that the service configurator
 * and database records name. Each factory reports its matching destroy function. init reads its
 * options, loads connector records as they come, then loads schema descriptor records and database
 * records after all options are read. fini closes the Manager instance.
 */
#include "models/database/service.h"

#include <new>
#include <string>

#include <ace/Get_Opt.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_string.h>

#include "models/database/connector_conf.h"
#include "models/database/database_conf.h"
#include "models/database/manager.h"
#include "models/database/metadata_conf.h"
#include "models/database/registrar.h"

namespace database {

Service::Service() = default;

Service::~Service() = default;

int Service::init(int argc, ACE_TCHAR* argv[]) {
  // Short options c, d and m take an argument. Permuted ordering lets options follow other words.
  // With error reporting off, an unknown option is logged below instead.
  ACE_Get_Opt get_opt(argc, argv, ACE_TEXT("c:d:m:"), 0, 0, ACE_Get_Opt::PERMUTE_ARGS, 0);
  get_opt.long_option(ACE_TEXT("manual-open-db"), ACE_Get_Opt::NO_ARG);

  std::string metadata_file;
  std::string database_file;
  bool have_metadata = false;
  bool have_database = false;

  for (int c; (c = get_opt()) != EOF;) {
    switch (c) {
      case 'c':
        // Connectors load while the options are read, so they are in place before any schema
        // descriptor or database, wherever -c stands.
        plinth::load_json_config(ACE_TEXT_ALWAYS_CHAR(get_opt.opt_arg()), Connector_Conf());
        break;
      // -m and -d keep only the last file given. Those files load after the loop, schema
      // descriptors before databases.
      case 'm':
        metadata_file = ACE_TEXT_ALWAYS_CHAR(get_opt.opt_arg());
        have_metadata = true;
        break;
      case 'd':
        database_file = ACE_TEXT_ALWAYS_CHAR(get_opt.opt_arg());
        have_database = true;
        break;
      // Long options come back as 0. The manual-open flag is set only when a Manager instance
      // exists.
      case 0:
        if (ACE_OS::strcmp(get_opt.long_option(), ACE_TEXT("manual-open-db")) == 0) {
          if (Manager* manager = Manager::instance()) manager->manual_open_db(true);
          break;
        }
        ACE_ERROR((LM_WARNING, ACE_TEXT("Unknown Database Service option: '%s'.\n"), get_opt.last_option()));
        break;
      default:
        ACE_ERROR((LM_WARNING, ACE_TEXT("Unknown Database Service option: '%s'.\n"), get_opt.last_option()));
        break;
    }
  }

  if (have_metadata) plinth::load_json_config(metadata_file, Metadata_Conf());
  if (!have_database) return 0;
  plinth::load_json_config(database_file, Database_Conf(0));
  return 0;
}

int Service::fini() {
  Manager::close_instance();
  return 0;
}

}  // namespace database

namespace {

extern "C" void destroy_database_service(void* _p) {
  ACE_ASSERT(_p != 0);
  delete static_cast<ACE_Service_Object*>(_p);
}

extern "C" void destroy_database_registrar(void* p) { delete static_cast<database::Registrar*>(p); }

}  // namespace

// Both factories accept a null destroy. Their objects come from a non-throwing new, so an
// allocation failure returns null.
extern "C" ACE_Service_Object* _make_Database_Service(void (**destroy)(void*)) {
  if (destroy != nullptr) *destroy = destroy_database_service;
  return new (std::nothrow) database::Service;
}

extern "C" database::Registrar* _make_Database_Registrar(void (**destroy)(void*)) {
  if (destroy != nullptr) *destroy = destroy_database_registrar;
  return new (std::nothrow) database::Registrar;
}
