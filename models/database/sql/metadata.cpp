#include "models/database/sql/metadata.h"

namespace database {
namespace sql {

bool init_metadata(Connection&, const Database&) { return true; }

}  // namespace sql
}  // namespace database
