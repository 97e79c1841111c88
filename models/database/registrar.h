#ifndef MODELS_DATABASE_REGISTRAR_H
#define MODELS_DATABASE_REGISTRAR_H

namespace database {

class Options;

// What a database record's entry point creates: hands the record's Options to the Manager.
class Registrar {
public:
  Registrar() = default;
  ~Registrar() = default;

  bool register_database(const Options& options);
};

}  // namespace database

#endif
