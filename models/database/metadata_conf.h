#ifndef MODELS_DATABASE_METADATA_CONF_H
#define MODELS_DATABASE_METADATA_CONF_H

#include "platform/zudedoder/json_base_conf.h"

namespace database {

// A schema descriptor record: loads the plug-in, initialises the descriptor with the record's
// arguments and files it with the Manager under the record's key.
class Metadata_Conf : public plinth::JSON_Base_Conf {
public:
  Metadata_Conf();
  ~Metadata_Conf() override;

  bool handle_record() override;
};

}  // namespace database

#endif
