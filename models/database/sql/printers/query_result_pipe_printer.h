#ifndef MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_PIPE_PRINTER_H
#define MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_PIPE_PRINTER_H

#include "models/database/sql/printers/query_result_printer.h"

namespace database {
namespace sql {

// Forwards every call to a printer that can be swapped at run time; a hook point for hosts that
// intercept a result stream. Without a target every operation fails.
class Query_Result_Pipe_Printer : public Query_Result_Printer {
public:
  explicit Query_Result_Pipe_Printer(Query_Result_Printer* target = nullptr) : target_(target) {}

  void reset(Query_Result_Printer* target) { target_ = target; }
  Query_Result_Printer* target() const { return target_; }

  bool start_map() override;
  bool end_map() override;
  bool start_array() override;
  bool end_array() override;
  bool print_key(int index, const char* key) override;
  bool print_name(int index, const char* name) override;
  bool print_int(int index, const char* name, long long value) override;
  bool print_uint(int index, const char* name, unsigned long long value) override;
  bool print_null(int index, const char* name) override;
  bool print_double(int index, const char* name, double value) override;
  bool print_bool(int index, const char* name, bool value) override;
  bool print_cstr(int index, const char* name, const char* str, unsigned long long len) override;
  bool print_custr(int index, const char* name, const unsigned char* data, unsigned long long len) override;
  bool print_json(int index, const char* name, const json_spirit::Value& value) override;
  bool print_number(int index, const char* name, const char* text, unsigned long long len) override;

private:
  Query_Result_Printer* target_;  // not owned
};

}  // namespace sql
}  // namespace database

#endif
