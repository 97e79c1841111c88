#ifndef MODELS_DATABASE_CONNECTOR_CONF_H
#define MODELS_DATABASE_CONNECTOR_CONF_H

#include "platform/zudedoder/json_base_conf.h"

namespace database {

// A connector record: loads the plug-in, initialises the connector with the record's arguments
// and files it with the Manager under its back-end type.
class Connector_Conf : public plinth::JSON_Base_Conf {
public:
  Connector_Conf();
  ~Connector_Conf() override;

  bool handle_record() override;
};

}  // namespace database

#endif
