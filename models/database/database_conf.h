#ifndef MODELS_DATABASE_DATABASE_CONF_H
#define MODELS_DATABASE_DATABASE_CONF_H

#include "models/database/options.h"
#include "platform/zudedoder/json_base_conf.h"

namespace database {

// A database record: its argument string (completed from the configuration files that
// Options::parse_args finds) becomes an Options, which handle_options() registers.
class Database_Base_Conf : public plinth::JSON_Base_Conf {
public:
  Database_Base_Conf();
  ~Database_Base_Conf() override;

  bool handle_record() override;
  virtual bool handle_options() = 0;

protected:
  Options options;
};

// Registers each record's Options through the registrar object that the record's library and
// entry point create.
class Database_Conf : public Database_Base_Conf {
public:
  // Bit 1: the passwords in the records are plain text.
  enum Flag : unsigned int { PLAIN_PASSWORD = 1 };

  explicit Database_Conf(unsigned int flags);
  ~Database_Conf() override;

  bool handle_options() override;

private:
  unsigned int flags;
};

}  // namespace database

#endif
