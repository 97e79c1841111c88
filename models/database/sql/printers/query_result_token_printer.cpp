/*
 * Follows the current position in the result stream and prints nothing. print_key sets token_;
 * each start_map or start_array pushes token_ onto tokens_ and clears it; each end pops it back.
 * Example: print_key "rows", start_array, start_map gives tokens_ ["rows", ""] and token_ "".
 * end_map then end_array restore token_ "rows" with tokens_ empty. Every method returns true, so
 * it never stops generation.
 */
#include "models/database/sql/printers/query_result_token_printer.h"

#include <utility>

namespace database {
namespace sql {

bool Query_Result_Token_Printer::open() {
  // token_ is cleared after the move because a moved-from string's contents are unspecified; the
  // new container starts with no key.
  tokens_.push_back(std::move(token_));
  token_.clear();
  return true;
}

bool Query_Result_Token_Printer::close() {
  // A close without an open has no enclosing key to return to; the position becomes the top.
  if (tokens_.empty()) {
    token_.clear();
    return true;
  }
  token_ = std::move(tokens_.back());
  tokens_.pop_back();
  return true;
}

bool Query_Result_Token_Printer::start_map() { return open(); }
bool Query_Result_Token_Printer::end_map() { return close(); }
bool Query_Result_Token_Printer::start_array() { return open(); }
bool Query_Result_Token_Printer::end_array() { return close(); }

bool Query_Result_Token_Printer::print_key(int, const char* key) {
  // A null key is taken as the empty key.
  if (key) token_.assign(key);
  else token_.clear();
  return true;
}

// Values leave the position as it is, so the key set by print_key stays current for the next value
// or container.
bool Query_Result_Token_Printer::print_name(int, const char*) { return true; }
bool Query_Result_Token_Printer::print_int(int, const char*, long long) { return true; }
bool Query_Result_Token_Printer::print_uint(int, const char*, unsigned long long) { return true; }
bool Query_Result_Token_Printer::print_null(int, const char*) { return true; }
bool Query_Result_Token_Printer::print_double(int, const char*, double) { return true; }
bool Query_Result_Token_Printer::print_bool(int, const char*, bool) { return true; }
bool Query_Result_Token_Printer::print_cstr(int, const char*, const char*, unsigned long long) { return true; }
bool Query_Result_Token_Printer::print_custr(int, const char*, const unsigned char*, unsigned long long) {
  return true;
}
bool Query_Result_Token_Printer::print_json(int, const char*, const json_spirit::Value&) { return true; }

}  // namespace sql
}  // namespace database
