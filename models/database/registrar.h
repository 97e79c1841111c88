#ifndef MODELS_DATABASE_REGISTRAR_H
#define MODELS_DATABASE_REGISTRAR_H

#include "models/database/plugin_object.h"

namespace database {

class Options;

// What a database record's entry point creates: hands the record's Options to the Manager.
// Polymorphic only through its root, which lets the loader tell it from the other kinds.
class Registrar : public Plugin_Object {
public:
  Registrar() = default;
  ~Registrar() override = default;

  bool register_database(const Options& options);
};

}  // namespace database

#endif
