/*
 * Sits between a result set and a printer: for each value a derived *_i hook gets the first say,
 * and only when it declines is the value matched against the caller's translation tables. A table
 * lookup first asks a first-byte filter built when the table was set, then scans rows up to the
 * one with a null key and keeps those whose flags all appear in the handler's flag word. String
 * and binary values run the matching value translations in table order and print once at the end.
 * Delta translation keeps each column name's previous value in maps that persist across rows until
 * clear_last_map().
 */
#include "models/database/sql/query_result_handler.h"

#include <cstdlib>
#include <cstring>

#include "models/database/sql/connection.h"
#include "models/database/sql/printers/query_result_printer.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/cipher.h"
#include "platform/zudedoder/text_util.h"

namespace database {
namespace sql {

namespace {

// The character that ends the masked part of VAL_ANONYMIZE_UNTIL (an e-mail address keeps its
// domain).
const int AT_SIGN = 64;

// All of the row's bits must be set in the handler's word: row flags 0x5 with handler flags 0x7
// give 0x5 and apply, with 0x4 give 0x4 and do not; a row with flags 0 always applies.
template <class T>
inline bool applies(unsigned handler_flags, const T& tran) {
  return (handler_flags & tran.flags) == tran.flags;
}

// Whole NUL-terminated names; the first byte is compared inline because it rejects nearly every
// row.
inline bool same_name(const char* key, const char* name) { return key[0] == name[0] && std::strcmp(key, name) == 0; }

}  // namespace

Query_Result_Handler::Query_Result_Handler() = default;

Query_Result_Handler::Query_Result_Handler(const Key_Table* key_trans, const Val_Table* val_trans,
                                           unsigned key_flags, unsigned val_flags)
    : key_flags_(key_flags), val_flags_(val_flags) {
  set_trans(key_trans, val_trans);
}

Query_Result_Handler::Query_Result_Handler(const Key_Table* key_trans, const Val_Table* val_trans,
                                           unsigned key_flags, unsigned val_flags,
                                           const plinth::secure_ustring& key)
    : key_flags_(key_flags), val_flags_(val_flags), key_(key) {
  set_trans(key_trans, val_trans);
}

// The filter is rebuilt from empty, so a previous table's first bytes do not linger; a null table
// leaves it empty and every lookup is refused.
void Query_Result_Handler::key_trans(const Key_Table* table) {
  key_trans_ = table;
  key_first_ = First_Byte_Set();
  for (const Key_Table* row = table; row != nullptr && row->key != nullptr; ++row)
    key_first_.add(static_cast<unsigned char>(row->key[0]));
}

void Query_Result_Handler::val_trans(const Val_Table* table) {
  val_trans_ = table;
  val_first_ = First_Byte_Set();
  for (const Val_Table* row = table; row != nullptr && row->key != nullptr; ++row)
    val_first_.add(static_cast<unsigned char>(row->key[0]));
}

Query_Result_Handler::~Query_Result_Handler() = default;

void Query_Result_Handler::clear_last_map() {
  last_int_map_.clear();
  last_double_map_.clear();
}

// Needs a non-null table (handle_key checks it first); the first applicable row wins, and later
// rows for the same name are never seen.
int Query_Result_Handler::find_key(const char* name, const char*& new_name) const {
  for (const Key_Table* row = key_trans_; row->key != nullptr; ++row) {
    if (!same_name(row->key, name) || !applies(key_flags_, row->value)) continue;
    new_name = row->value.name;
    return row->value.type;
  }
  return Connection::KEY_KEEP;
}

Query_Result_Handler::Val_Tran_Type Query_Result_Handler::find_val(const char* name) const {
  for (const Val_Table* row = val_trans_; row->key != nullptr; ++row) {
    if (same_name(row->key, name) && applies(val_flags_, row->value)) return row->value.type;
  }
  return VAL_NONE;
}

// Called directly by translate_chain as well, so it repeats the null and filter checks itself.
bool Query_Result_Handler::handle_val(const char* name, std::vector<Val_Tran_Type>& types) const {
  if (val_trans_ == nullptr || name == nullptr || !val_first_.has(static_cast<unsigned char>(name[0])))
    return false;
  bool any = false;
  for (const Val_Table* row = val_trans_; row->key != nullptr; ++row) {
    if (!same_name(row->key, name) || !applies(val_flags_, row->value)) continue;
    // A VAL_NONE row reads as the end of the lookup: later rows for the name are not seen.
    if (row->value.type == VAL_NONE) break;
    types.push_back(row->value.type);
    any = true;
  }
  return any;
}

// Delta is the only translation a double takes; any other answer returns false and the caller
// prints the value raw.
bool Query_Result_Handler::translate_double(int col, const char* name, double value,
                                            Query_Result_Printer& printer) {
  if (find_val(name) == VAL_DELTA) return print_delta(col, name, value, printer);
  return false;
}

bool Query_Result_Handler::translate_integer(int col, const char* name, long long value,
                                             Query_Result_Printer& printer) {
  // A bool translation prints any nonzero integer as true.
  switch (find_val(name)) {
    case VAL_BOOL:
      return printer.print_bool(col, name, value != 0);
    case VAL_DELTA:
      return print_delta(col, name, value, printer);
    default:
      return false;
  }
}

bool Query_Result_Handler::translate_chain(int col, const char* name, const char* data, unsigned long long len,
                                           bool binary, Query_Result_Printer& printer) {
  // Untranslated values (the common case) cost one table scan and no allocation.
  if (handle_val(name) == VAL_NONE) return false;
  std::vector<Val_Tran_Type> types;
  if (!handle_val(name, types)) return false;

  // An owned copy, because the translations below rewrite it in place; a null pointer gives an
  // empty string.
  std::string s;
  if (data != nullptr) s.assign(data, static_cast<std::size_t>(len));
  // The last translation in the list prints the result as a string. Bool, delta and JSON end the
  // chain at once on text, printing their own form. For binary data with [VAL_DECRYPT, VAL_HEX],
  // the bytes are decrypted, then hex-encoded, and the hex text is printed.
  std::size_t remaining = types.size();
  for (Val_Tran_Type type : types) {
    switch (type) {
      case VAL_BOOL:
        // Only the exact text "false" becomes false; "0", "no" and the empty string all print
        // true.
        if (!binary) return printer.print_bool(col, name, s != "false");
        break;
      case VAL_DELTA:
        // Text parsed base 10; text with no leading digits gives 0, which then counts as the
        // column's new previous value.
        if (!binary) return print_delta(col, name, std::strtoll(s.c_str(), nullptr, 10), printer);
        break;
      case VAL_JSON:
        if (!binary) return print_json_text(col, name, s, printer);
        break;
      case VAL_DECRYPT_JSON:
        if (binary) {
          decrypt(s);
          return print_json_text(col, name, s, printer);
        }
        break;
      case VAL_HEX:
        s = plinth::Hex_String_T<>(s.data(), s.size()).hex();
        break;
      case VAL_ANONYMIZE:
        plinth::anonymize(s, 0, std::string::npos);
        break;
      case VAL_ANONYMIZE_UNTIL:
        plinth::anonymize_until(s, AT_SIGN);
        break;
      case VAL_UUID:
        // The conversion reads exactly 16 bytes; a value of another length is not a binary UUID
        // and is left as it is rather than read past its end.
        if (binary && s.size() == 16) s = plinth::uuid_binary_to_string(s.data());
        break;
      case VAL_DECRYPT:
        if (binary) decrypt(s);
        break;
      default:
        break;
    }
    if (--remaining == 0) return printer.print_cstr(col, name, s.data(), s.size());
  }
  // Reached only with an empty list, which the true answer from handle_val rules out.
  return false;
}

void Query_Result_Handler::decrypt(std::string& s) const {
  // Decrypts with the key given to the constructor or to key(); the string is replaced by the
  // decoder's output bytes.
  plinth::AES_Decoder decoder(s.data(), s.size(), key_.data(), key_.size(), false, "cbc", -1);
  s.assign(reinterpret_cast<const char*>(decoder.data()), decoder.size());
}

bool Query_Result_Handler::print_json_text(int col, const char* name, const std::string& text,
                                           Query_Result_Printer& printer) {
  // Empty text is printed as an empty string rather than parsed; text that does not parse returns
  // false, so the caller prints the raw value.
  if (text.empty()) return printer.print_cstr(col, name, text.data(), 0);
  json_spirit::Value value;
  if (!json_spirit::loads_json(text.data(), text.size(), value, 1)) return false;
  return printer.print_json(col, name, value);
}

// The first value of a name is printed as it is, each later one as the difference from the
// previous: 10, 15, 12 print as 10, 5, -3. A null name shares the "" entry.
bool Query_Result_Handler::print_delta(int col, const char* name, long long value, Query_Result_Printer& printer) {
  const std::string key(name != nullptr ? name : "");
  auto found = last_int_map_.find(key);
  // Wrapping subtraction: a delta between extreme values must not be undefined behaviour.
  const long long out =
      found == last_int_map_.end()
          ? value
          : static_cast<long long>(static_cast<unsigned long long>(value) -
                                   static_cast<unsigned long long>(found->second));
  // The previous value is updated only after the printer accepted the output, so a refused print
  // leaves the next delta relative to the last printed value.
  if (!printer.print_int(col, name, out)) return false;
  if (found == last_int_map_.end())
    last_int_map_.emplace(key, value);
  else
    found->second = value;
  return true;
}

// Same scheme as the integer version, in plain double arithmetic, with its own map, so an integer
// column and a double column of the same name keep separate histories.
bool Query_Result_Handler::print_delta(int col, const char* name, double value, Query_Result_Printer& printer) {
  const std::string key(name != nullptr ? name : "");
  auto found = last_double_map_.find(key);
  const double out = found == last_double_map_.end() ? value : value - found->second;
  if (!printer.print_double(col, name, out)) return false;
  if (found == last_double_map_.end())
    last_double_map_.emplace(key, value);
  else
    found->second = value;
  return true;
}

// Value hooks decline by default, so the table translations run.
bool Query_Result_Handler::handle_binary_i(Connection&, int, const char*, const unsigned char*, unsigned long long,
                                           Query_Result_Printer&) {
  return false;
}
bool Query_Result_Handler::handle_double_i(Connection&, int, const char*, double, Query_Result_Printer&) {
  return false;
}
bool Query_Result_Handler::handle_integer_i(Connection&, int, const char*, long long, Query_Result_Printer&) {
  return false;
}
bool Query_Result_Handler::handle_null_i(Connection&, int, const char*, Query_Result_Printer&) { return false; }
bool Query_Result_Handler::handle_string_i(Connection&, int, const char*, const char*, unsigned long long,
                                           Query_Result_Printer&) {
  return false;
}
// Structure, preview and skip hooks answer true by default, so generation goes on unchanged.
bool Query_Result_Handler::handle_pre_end_names_i(Connection&, Query_Result_Printer&) { return true; }
bool Query_Result_Handler::handle_pre_end_row_i(Connection&, bool, Query_Result_Printer&) { return true; }
bool Query_Result_Handler::handle_pre_end_rows_i(Connection&, bool, Query_Result_Printer&) { return true; }
bool Query_Result_Handler::preview_name_i(int, const char*) { return true; }
bool Query_Result_Handler::skip_binary_i(Connection&, int, const char*, const unsigned char*, unsigned long long) {
  return true;
}
bool Query_Result_Handler::skip_double_i(Connection&, int, const char*, double) { return true; }
bool Query_Result_Handler::skip_integer_i(Connection&, int, const char*, long long) { return true; }
bool Query_Result_Handler::skip_null_i(Connection&, int, const char*) { return true; }
bool Query_Result_Handler::skip_string_i(Connection&, int, const char*, const char*, unsigned long long) {
  return true;
}

}  // namespace sql
}  // namespace database
