#ifndef MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_JSON_ROW_PRINTER_H
#define MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_JSON_ROW_PRINTER_H

#include <vector>

#include "models/database/sql/printers/query_result_printer.h"

namespace database {
namespace sql {

// Builds the result stream into a caller's in-memory JSON value. Each top-level container
// replaces the root, so a run of top-level rows leaves the last one. Never fails.
class Query_Result_JSON_Row_Printer : public Query_Result_Printer {
public:
  // `root` must outlive the printer; it is not touched before the first container opens.
  explicit Query_Result_JSON_Row_Printer(json_spirit::Value& root) : root_(root) {}

  bool start_map() override;
  bool end_map() override;
  bool start_array() override;
  bool end_array() override;
  // The text is kept by pointer until the next container opens.
  bool print_key(int index, const char* key) override;
  bool print_name(int index, const char* name) override;
  // Inside a map a value is stored under `name`, not under the last key.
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
  // Opens an empty object (map) or array where the current position says.
  bool open(bool map);
  bool close();
  void select_top();
  bool put(const char* name, json_spirit::Value&& value);

  json_spirit::Value& root_;
  // Open containers, outermost first; they point into root_ and stay valid because only the
  // innermost container is ever modified.
  std::vector<json_spirit::Value*> stack_;
  json_spirit::Object* obj_ = nullptr;
  json_spirit::Array* arr_ = nullptr;
  const char* cur_key_ = nullptr;
};

}  // namespace sql
}  // namespace database

#endif
