#include "models/database/options.h"

namespace database {

Options::Connector_Confs::Connector_Confs(const Connector_Confs& o) : connectors(o.connectors) {
  if (o.default_connector != nullptr) default_connector = &connectors[o.default_connector - o.connectors.data()];
}

Options::Connector_Confs& Options::Connector_Confs::operator=(const Connector_Confs& o) {
  if (this != &o) {
    connectors = o.connectors;
    default_connector =
        o.default_connector != nullptr ? &connectors[o.default_connector - o.connectors.data()] : nullptr;
  }
  return *this;
}

// Moving a vector keeps its buffer, so the default pointer stays valid in the new owner.
Options::Connector_Confs::Connector_Confs(Connector_Confs&& o) noexcept
    : connectors(std::move(o.connectors)), default_connector(o.default_connector) {
  o.default_connector = nullptr;
}

Options::Connector_Confs& Options::Connector_Confs::operator=(Connector_Confs&& o) noexcept {
  if (this != &o) {
    connectors = std::move(o.connectors);
    default_connector = o.default_connector;
    o.default_connector = nullptr;
  }
  return *this;
}

Options::Options() = default;

Options::Options(const std::string& n) : name(n) {}

Options::~Options() = default;

void Options::clear() {
  for (std::string* s : {&name, &connector, &metadata, &host, &path, &journal_mode, &user, &password,
                         &ssl_key, &ssl_certificate, &ssl_ca, &ssl_ca_path, &ssl_cipher, &charset,
                         &collation, &init_command, &backend_config_path, &connector_config_path,
                         &connector_config_var_path, &common_config_path, &common_config_var_path,
                         &config_path, &config_var_path, &config_key_path, &key_prefix}) {
    s->clear();
  }
  connect_timeout = 0;
  backup_pages_number = 1000;
  backup_sleep_msec = 100;
  max_conn_number = 5;
  max_conn_pool_size = 2;
  port = 0;
  flags = 0;
}

}  // namespace database
