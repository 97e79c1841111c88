#ifndef MODELS_DATABASE_SERVICE_H
#define MODELS_DATABASE_SERVICE_H

#include <ace/Service_Object.h>

namespace database {

class Registrar;

// Starts and stops the library inside a host's ACE service configuration: init loads the
// connector, schema descriptor and database record files (always in that order), fini destroys
// the Manager.
class Service : public ACE_Service_Object {
public:
  Service();
  ~Service() override;

  // Options: -c <connector records> (repeatable, loaded at once), -m <schema descriptor
  // records>, -d <database records>, --manual-open-db. Always 0: failures are logged.
  int init(int argc, ACE_TCHAR* argv[]) override;
  int fini() override;
};

}  // namespace database

extern "C" {
// Service configurator factory: "dynamic Database_Service Service_Object * database:_make_Database_Service() ...".
ACE_Service_Object* _make_Database_Service(void (**destroy)(void*));
// Entry point named by database records.
database::Registrar* _make_Database_Registrar(void (**destroy)(void*));
}

#endif
