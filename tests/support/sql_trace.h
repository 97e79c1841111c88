#ifndef TESTS_SUPPORT_SQL_TRACE_H
#define TESTS_SUPPORT_SQL_TRACE_H

// A result printer that writes every call it gets as compact text, so that whole outputs of any
// SQL back end compare with one string.

#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "models/database/sql/connection.h"
#include "models/database/sql/printers/query_result_printer.h"

namespace test_support {

namespace sql = database::sql;

// Writes "[", "]", "{", "}", "k:key", "N:name", "i:1", "d:1.5", "s:text", "b:hex", "n" separated
// by spaces.
class Trace_Printer : public sql::Query_Result_Printer {
public:
  std::string out;
  int fail_after = -1;  // refuse the call after this many

  bool start_map() override { return put("{"); }
  bool end_map() override { return put("}"); }
  bool start_array() override { return put("["); }
  bool end_array() override { return put("]"); }
  bool print_key(int, const char* key) override { return put(std::string("k:") + key); }
  bool print_name(int, const char* name) override { return put(std::string("N:") + name); }
  bool print_int(int, const char*, long long v) override { return put("i:" + std::to_string(v)); }
  bool print_uint(int, const char*, unsigned long long v) override { return put("u:" + std::to_string(v)); }
  bool print_null(int, const char*) override { return put("n"); }
  bool print_double(int, const char*, double v) override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "d:%.17g", v);
    return put(buf);
  }
  bool print_bool(int, const char*, bool v) override { return put(v ? "true" : "false"); }
  bool print_cstr(int, const char*, const char* s, unsigned long long len) override {
    return put("s:" + std::string(s, len));
  }
  bool print_custr(int, const char*, const unsigned char* data, unsigned long long len) override {
    static const char digits[] = "0123456789abcdef";
    std::string hex = "b:";
    for (unsigned long long i = 0; i < len; ++i) {
      hex += digits[data[i] >> 4];
      hex += digits[data[i] & 15];
    }
    return put(hex);
  }
  bool print_json(int, const char*, const json_spirit::Value&) override { return put("json"); }
  bool print_number(int, const char*, const char* s, unsigned long long len) override {
    return put("#:" + std::string(s, len));
  }

private:
  bool put(const std::string& token) {
    if (fail_after == 0) return false;
    if (fail_after > 0) --fail_after;
    if (!out.empty()) out += ' ';
    out += token;
    return true;
  }
};

// Every row of a statement as trace text (empty with a failure noted by gtest).
inline std::string rows(sql::Connection& conn, const std::string& text) {
  Trace_Printer p;
  EXPECT_TRUE(conn.query(text, static_cast<const std::map<std::string, sql::Binding_Value>*>(nullptr), p,
                         sql::Connection::GEN_ROWS))
      << conn.errmsg();
  return p.out;
}

inline std::string value(sql::Connection& conn, const std::string& text) {
  Trace_Printer p;
  EXPECT_TRUE(conn.query(text, static_cast<const std::map<std::string, sql::Binding_Value>*>(nullptr), p,
                         sql::Connection::GEN_FIRST_VALUE))
      << conn.errmsg();
  return p.out;
}

}  // namespace test_support

#endif
