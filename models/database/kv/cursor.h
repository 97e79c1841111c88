#ifndef MODELS_DATABASE_KV_CURSOR_H
#define MODELS_DATABASE_KV_CURSOR_H

#include "models/database/connection.h"

namespace database {
namespace kv {

class Connection;

// The cursor of the key-value layer: a counted handle that keeps its connection alive, with that
// connection's key-value view.
class Cursor : public database::Cursor {
public:
  explicit Cursor(database::Connection* conn);
  ~Cursor() override;

  // Null when the connection is null or belongs to another layer.
  Connection* kv_connection() const { return kv_; }

private:
  Connection* kv_;
};

}  // namespace kv
}  // namespace database

#endif
