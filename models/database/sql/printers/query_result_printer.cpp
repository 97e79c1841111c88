#include "models/database/sql/printers/query_result_printer.h"

namespace database {
namespace sql {

// Out of line so that the vtable and type information live in this library once.
Query_Result_Printer::~Query_Result_Printer() = default;

}  // namespace sql
}  // namespace database
