#ifndef MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_TOKEN_PRINTER_H
#define MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_TOKEN_PRINTER_H

#include <string>
#include <vector>

#include "models/database/sql/printers/query_result_printer.h"

namespace database {
namespace sql {

// Tracks the key path of the current position and prints nothing; a base for printers that
// need to know where in the result they are.
class Query_Result_Token_Printer : public Query_Result_Printer {
public:
  Query_Result_Token_Printer() = default;

  // The key of the current position.
  const std::string& token() const { return token_; }
  // The keys of the enclosing containers, outermost first.
  const std::vector<std::string>& tokens() const { return tokens_; }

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

private:
  bool open();
  bool close();

  std::string token_;
  std::vector<std::string> tokens_;
};

}  // namespace sql
}  // namespace database

#endif
