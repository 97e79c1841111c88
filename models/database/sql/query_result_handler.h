#ifndef MODELS_DATABASE_SQL_QUERY_RESULT_HANDLER_H
#define MODELS_DATABASE_SQL_QUERY_RESULT_HANDLER_H

#include <cstdint>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "models/database/key2_value.h"
#include "platform/zudedoder/secure_allocator.h"

namespace database {
namespace sql {

class Connection;
class Query_Result_Printer;

// Per-value hook between a result set and a printer. Driven by two static tables supplied by the
// caller (one for column keys, one for values) and two flag words that select the applicable
// rows; derived classes take over any step through the *_i hooks. Belongs to one generation at a
// time: the delta maps are not protected.
class Query_Result_Handler {
public:
  // A key translation row: the action is one of Connection::Key_Action; `name` is the new name
  // for KEY_RENAME and KEY_COPY. The row applies when every bit of `flags` is set in key_flags().
  struct Key_Tran {
    const char* name;
    int type;
    unsigned int flags;
  };

  enum Val_Tran_Type : int {
    VAL_NONE = 0,
    VAL_BOOL = 1,
    VAL_HEX = 2,
    VAL_DELTA = 3,
    VAL_JSON = 4,
    VAL_UUID = 5,
    VAL_DECRYPT = 6,
    VAL_ANONYMIZE = 7,
    VAL_ANONYMIZE_UNTIL = 8,
    VAL_DECRYPT_JSON = 9,
  };

  // A value translation row; applies when every bit of `flags` is set in val_flags().
  struct Val_Tran {
    Val_Tran_Type type;
    unsigned int flags;
  };

  using Key_Table = Key2_Value_T<Key_Tran>;
  using Val_Table = Key2_Value_T<Val_Tran>;

  Query_Result_Handler();
  Query_Result_Handler(const Key_Table* key_trans, const Val_Table* val_trans, unsigned key_flags,
                       unsigned val_flags);
  Query_Result_Handler(const Key_Table* key_trans, const Val_Table* val_trans, unsigned key_flags,
                       unsigned val_flags, const plinth::secure_ustring& key);
  virtual ~Query_Result_Handler();

  // The tables are the caller's static data; only the pointers are kept. Setting a table reads
  // the first byte of every key in it into a filter that each lookup asks first, so a column
  // whose name starts with a byte no key starts with is passed over without a scan. The filter
  // is built only here: a table edited after it was set may hold a key whose first byte the
  // filter lacks, and that key is then never found. Set a table again after changing it (an
  // edit that only removes rows, or keeps every key's first byte, needs no new setting).
  void set_trans(const Key_Table* key_trans, const Val_Table* val_trans) {
    this->key_trans(key_trans);
    this->val_trans(val_trans);
  }
  void key_trans(const Key_Table* table);
  void val_trans(const Val_Table* table);
  const Key_Table* key_trans() const { return key_trans_; }
  const Val_Table* val_trans() const { return val_trans_; }
  unsigned key_flags() const { return key_flags_; }
  void key_flags(unsigned flags) { key_flags_ = flags; }
  unsigned val_flags() const { return val_flags_; }
  void val_flags(unsigned flags) { val_flags_ = flags; }
  void key(const plinth::secure_ustring& key) { key_ = key; }

  // Forgets the previous row's values of the delta translation; call before a new result set.
  void clear_last_map();

  // True for a plain handler (no derived hooks) without tables: it keeps every key, declines
  // every value and lets every hook pass, so generating with it is generating without it.
  bool is_inert() const {
    return key_trans_ == nullptr && val_trans_ == nullptr && typeid(*this) == typeid(Query_Result_Handler);
  }

  // The action for a column name (Connection::Key_Action); sets `new_name` from the first
  // applicable row, leaves it alone when there is none.
  int handle_key(const char* name, const char*& new_name) const {
    return may_match(key_trans_, key_first_, name) ? find_key(name, new_name) : 0;
  }
  // The first applicable value translation for `name`, or VAL_NONE.
  Val_Tran_Type handle_val(const char* name) const {
    return may_match(val_trans_, val_first_, name) ? find_val(name) : VAL_NONE;
  }
  // Appends every applicable value translation for `name` in table order; true when any.
  bool handle_val(const char* name, std::vector<Val_Tran_Type>& types) const;

  // True when the value has been printed or suppressed; false: the caller prints it raw. The
  // hook comes first; a value whose name is in no table costs no more than the hook.
  bool handle_binary(Connection& conn, int col, const char* name, const unsigned char* data,
                     unsigned long long len, Query_Result_Printer& printer) {
    if (handle_binary_i(conn, col, name, data, len, printer)) return true;
    return may_match(val_trans_, val_first_, name) &&
           translate_chain(col, name, reinterpret_cast<const char*>(data), len, true, printer);
  }
  bool handle_double(Connection& conn, int col, const char* name, double value, Query_Result_Printer& printer) {
    if (handle_double_i(conn, col, name, value, printer)) return true;
    return may_match(val_trans_, val_first_, name) && translate_double(col, name, value, printer);
  }
  bool handle_integer(Connection& conn, int col, const char* name, long long value,
                      Query_Result_Printer& printer) {
    if (handle_integer_i(conn, col, name, value, printer)) return true;
    return may_match(val_trans_, val_first_, name) && translate_integer(col, name, value, printer);
  }
  bool handle_null(Connection& conn, int col, const char* name, Query_Result_Printer& printer) {
    return handle_null_i(conn, col, name, printer);
  }
  bool handle_string(Connection& conn, int col, const char* name, const char* text, unsigned long long len,
                     Query_Result_Printer& printer) {
    if (handle_string_i(conn, col, name, text, len, printer)) return true;
    return may_match(val_trans_, val_first_, name) && translate_chain(col, name, text, len, false, printer);
  }

  bool handle_pre_end_names(Connection& conn, Query_Result_Printer& printer) {
    return handle_pre_end_names_i(conn, printer);
  }
  bool handle_pre_end_row(Connection& conn, bool orm, Query_Result_Printer& printer) {
    return handle_pre_end_row_i(conn, orm, printer);
  }
  bool handle_pre_end_rows(Connection& conn, bool orm, Query_Result_Printer& printer) {
    return handle_pre_end_rows_i(conn, orm, printer);
  }
  bool preview_name(int col, const char* name) { return preview_name_i(col, name); }
  bool skip_binary(Connection& conn, int col, const char* name, const unsigned char* data,
                   unsigned long long len) {
    return skip_binary_i(conn, col, name, data, len);
  }
  bool skip_double(Connection& conn, int col, const char* name, double value) {
    return skip_double_i(conn, col, name, value);
  }
  bool skip_integer(Connection& conn, int col, const char* name, long long value) {
    return skip_integer_i(conn, col, name, value);
  }
  bool skip_null(Connection& conn, int col, const char* name) { return skip_null_i(conn, col, name); }
  bool skip_string(Connection& conn, int col, const char* name, const char* text, unsigned long long len) {
    return skip_string_i(conn, col, name, text, len);
  }

protected:
  // Value hooks: true when the hook printed or suppressed the value.
  virtual bool handle_binary_i(Connection& conn, int col, const char* name, const unsigned char* data,
                               unsigned long long len, Query_Result_Printer& printer);
  virtual bool handle_double_i(Connection& conn, int col, const char* name, double value,
                               Query_Result_Printer& printer);
  virtual bool handle_integer_i(Connection& conn, int col, const char* name, long long value,
                                Query_Result_Printer& printer);
  virtual bool handle_null_i(Connection& conn, int col, const char* name, Query_Result_Printer& printer);
  virtual bool handle_string_i(Connection& conn, int col, const char* name, const char* text,
                               unsigned long long len, Query_Result_Printer& printer);
  // Structure hooks: may print extra names, values or pairs; false aborts the generation.
  virtual bool handle_pre_end_names_i(Connection& conn, Query_Result_Printer& printer);
  virtual bool handle_pre_end_row_i(Connection& conn, bool orm, Query_Result_Printer& printer);
  virtual bool handle_pre_end_rows_i(Connection& conn, bool orm, Query_Result_Printer& printer);
  virtual bool preview_name_i(int col, const char* name);
  // Values whose key is skipped; the result is that of the value step.
  virtual bool skip_binary_i(Connection& conn, int col, const char* name, const unsigned char* data,
                             unsigned long long len);
  virtual bool skip_double_i(Connection& conn, int col, const char* name, double value);
  virtual bool skip_integer_i(Connection& conn, int col, const char* name, long long value);
  virtual bool skip_null_i(Connection& conn, int col, const char* name);
  virtual bool skip_string_i(Connection& conn, int col, const char* name, const char* text,
                             unsigned long long len);

private:
  // The first bytes of a table's keys: most column names are in no table, and this rejects them
  // without a scan. Built when a table is set (see set_trans), so lookups only read it.
  // One word, indexed by the low six bits of the byte: a false "maybe" costs one scan, a lookup
  // costs no second dependent load.
  struct First_Byte_Set {
    std::uint64_t bits = 0;
    void add(unsigned char c) { bits |= std::uint64_t(1) << (c & 63); }
    bool has(unsigned char c) const { return (bits >> (c & 63)) & 1; }
  };

  template <class Table>
  static bool may_match(const Table* table, const First_Byte_Set& first, const char* name) {
    return table != nullptr && name != nullptr && first.has(static_cast<unsigned char>(name[0]));
  }
  int find_key(const char* name, const char*& new_name) const;
  Val_Tran_Type find_val(const char* name) const;
  bool translate_integer(int col, const char* name, long long value, Query_Result_Printer& printer);
  bool translate_double(int col, const char* name, double value, Query_Result_Printer& printer);
  bool translate_chain(int col, const char* name, const char* data, unsigned long long len, bool binary,
                       Query_Result_Printer& printer);
  bool print_delta(int col, const char* name, long long value, Query_Result_Printer& printer);
  bool print_delta(int col, const char* name, double value, Query_Result_Printer& printer);
  bool print_json_text(int col, const char* name, const std::string& text, Query_Result_Printer& printer);
  void decrypt(std::string& s) const;

  const Key_Table* key_trans_ = nullptr;
  const Val_Table* val_trans_ = nullptr;
  unsigned key_flags_ = 0xFFFFFFFFu;
  unsigned val_flags_ = 0xFFFFFFFFu;
  std::map<std::string, long long> last_int_map_;
  std::map<std::string, double> last_double_map_;
  plinth::secure_ustring key_;
  First_Byte_Set key_first_;
  First_Byte_Set val_first_;
};

}  // namespace sql
}  // namespace database

#endif
