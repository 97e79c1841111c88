// The CSV, XML and UOF printers fed arbitrary column names and values. The input picks the
// printer, its settings (separator, null text, root and row names, indentation, round-trip
// doubles) and a result table: names, then rows of integers, doubles, booleans, nulls, texts,
// binary values and JSON values, sent as the SQL layer sends them (a line of names, then rows as
// arrays, or for XML as maps of key and value).
//
// Checks: whatever goes in, a strict reader accepts what comes out and gives back the same
// values. CSV is read by a strict RFC 4180 reader (quoted fields exactly as the rules say, no
// stray quote, CR or separator), XML and UOF by libxml2 without recovery. A value comes back
// exactly, except for what the printers document: a text cell of CSV starting with - + = @ gets
// its formula guard (a leading space) unless the printer's flags turn it off, and XML text
// holds U+FFFD where XML cannot carry a character (one per maximal ill-formed UTF-8
// subsequence, control characters, U+FFFE, U+FFFF).
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "fuzz_support.h"
#include "models/database/sql/printers/query_result_csv_printer.h"
#include "models/database/sql/printers/query_result_uof_printer.h"
#include "models/database/sql/printers/query_result_xml_printer.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/io_base.h"

namespace {

using database::sql::Query_Result_Printer;

enum Printer_Kind { CSV = 0, XML = 1, UOF = 2 };

// What a reader must get back for one value.
struct Expect {
  enum Kind { EXACT, DOUBLE, JSON } kind = EXACT;
  std::string text;
  double value = 0;
  json_spirit::Value json;  // JSON: the cell must read back to this value
};

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The text an XML reader gets for `s` written by the XML printers.
std::string xml_oracle(const std::string& s) {
  static const std::string replacement = "\xef\xbf\xbd";
  std::string out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += replacement;
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    if (need == 0) {
      out += replacement;
      ++i;
      continue;
    }
    unsigned long cp = c & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    std::size_t j = i + 1;
    int k = 0;
    for (; k < need && j < n; ++k, ++j) {
      const unsigned char b = static_cast<unsigned char>(s[j]);
      if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) break;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (k < need || cp == 0xFFFE || cp == 0xFFFF) out += replacement;
    else out.append(s, i, j - i);
    i = j;
  }
  return out;
}

// The formula guard as a strict CSV reader sees it: only a space added.
std::string csv_guarded(const std::string& s) { return " " + s; }

std::string format(const char* spec, double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, spec, v);
  return buf;
}

// Builds the table, drives the printer and lists what must come back, value by value.
struct Run {
  Printer_Kind kind;
  bool round_trip = false;
  bool orm = false;
  unsigned csv_flags = 0;
  std::string null_text = "null";
  std::vector<std::string> names;
  std::vector<std::size_t> line_cells;  // CSV: cells per line
  std::vector<Expect> expected;
  std::vector<std::string> keys;  // XML map rows: the key of each value, in order ("" for none)

  void expect_text(const std::string& text, const std::string& key = std::string()) {
    Expect e;
    e.text = text;
    expected.push_back(e);
    keys.push_back(key);
  }

  std::string shown(const std::string& text, bool guard) const {
    if (kind != CSV) return xml_oracle(text);
    if (guard && (csv_flags & database::sql::Query_Result_CSV_Printer::NO_FORMULA_GUARD) == 0 && !text.empty() &&
        (text[0] == '-' || text[0] == '+' || text[0] == '=' || text[0] == '@')) {
      return csv_guarded(text);
    }
    return text;
  }

  void value(Query_Result_Printer& p, FuzzedDataProvider& in, int col, const std::string& key) {
    const char* name = names[static_cast<std::size_t>(col)].c_str();
    switch (in.ConsumeIntegralInRange(0, 8)) {
      case 0: {
        const long long v = in.ConsumeIntegral<long long>();
        p.print_int(col, name, v);
        expect_text(std::to_string(v), key);
        break;
      }
      case 1: {
        const unsigned long long v = in.ConsumeIntegral<unsigned long long>();
        p.print_uint(col, name, v);
        expect_text(std::to_string(v), key);
        break;
      }
      case 2: {
        double v = 0;
        const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
        std::memcpy(&v, &bits, sizeof v);
        p.print_double(col, name, v);
        Expect e;
        if (round_trip) {
          e.kind = Expect::DOUBLE;
          e.value = v;
        } else {
          e.text = format("%f", v);
        }
        expected.push_back(e);
        keys.push_back(key);
        break;
      }
      case 3: {
        const bool v = in.ConsumeBool();
        p.print_bool(col, name, v);
        expect_text(v ? "true" : "false", key);
        break;
      }
      case 4:
        p.print_null(col, name);
        expect_text(kind == XML ? std::string() : kind == UOF ? std::string("null") : null_text, key);
        break;
      case 5: {
        const std::string s = in.ConsumeRandomLengthString(80);
        p.print_cstr(col, name, s.data(), s.size());
        expect_text(shown(s, true), key);
        break;
      }
      case 6: {
        const std::string s = in.ConsumeRandomLengthString(40);
        p.print_custr(col, name, reinterpret_cast<const unsigned char*>(s.data()), s.size());
        expect_text("x'" + hex(s) + "'", key);
        break;
      }
      case 8: {
        // A value sent as nested containers inside the line: one cell of compact JSON.
        json_spirit::Value v;
        const std::string s = in.ConsumeRandomLengthString(120);
        if (!json_spirit::loads_json(s, v, 0) || !sendable(v)) v = json_spirit::Value(json_spirit::Array());
        if (v.type() != json_spirit::obj_type && v.type() != json_spirit::array_type) {
          json_spirit::Array a;
          a.push_back(v);
          v = json_spirit::Value(a);
        }
        if (kind == XML && !filled(v)) v = json_spirit::Value(json_spirit::Array(1, json_spirit::Value(1)));
        emit(p, v, col, name);
        if (kind == XML) {
          // Nested elements: every scalar is a leaf, in document order.
          flatten(v, key);
          break;
        }
        Expect e;
        e.kind = Expect::JSON;
        e.json = v;
        expected.push_back(e);
        keys.push_back(key);
        break;
      }
      default: {
        const std::string s = in.ConsumeRandomLengthString(80);
        json_spirit::Value v;
        if (!json_spirit::loads_json(s, v, 0)) v = json_spirit::Value(s);
        p.print_json(col, name, v);
        const std::string dump = json_spirit::JSON_Dump(v, false).str();
        std::string cell = dump;
        if (kind == XML || kind == UOF) cell = xml_oracle(dump);
        expect_text(cell, key);
        break;
      }
    }
  }

  // Keys are C strings to the printers, and XML carries only some characters: a value whose
  // text would change on the way is not sent as containers.
  static bool sendable(const json_spirit::Value& v) {
    if (v.type() == json_spirit::str_type) return xml_oracle(v.get_str()) == v.get_str();
    if (v.type() == json_spirit::array_type) {
      for (const auto& e : v.get_array()) {
        if (!sendable(e)) return false;
      }
    }
    if (v.type() == json_spirit::obj_type) {
      for (const auto& m : v.get_obj()) {
        if (m.first.find('\0') != std::string::npos || xml_oracle(m.first) != m.first || !sendable(m.second)) return false;
      }
    }
    return true;
  }

  // XML: an empty container would be a leaf of its own (holding only layout), so none is sent.
  static bool filled(const json_spirit::Value& v) {
    if (v.type() == json_spirit::array_type) {
      if (v.get_array().empty()) return false;
      for (const auto& e : v.get_array()) {
        if (!filled(e)) return false;
      }
    }
    if (v.type() == json_spirit::obj_type) {
      if (v.get_obj().empty()) return false;
      for (const auto& m : v.get_obj()) {
        if (!filled(m.second)) return false;
      }
    }
    return true;
  }

  void flatten(const json_spirit::Value& v, const std::string& key) {
    switch (v.type()) {
      case json_spirit::obj_type:
        for (const auto& m : v.get_obj()) flatten(m.second, m.first);
        break;
      case json_spirit::array_type:
        // Elements of an array have no key of their own: they take the row name.
        for (const auto& e : v.get_array()) flatten(e, std::string());
        break;
      case json_spirit::str_type: expect_text(v.get_str(), key); break;
      case json_spirit::bool_type: expect_text(v.get_bool() ? "true" : "false", key); break;
      case json_spirit::int_type: expect_text(std::to_string(v.get_int64()), key); break;
      case json_spirit::uint_type: expect_text(std::to_string(v.get_uint64()), key); break;
      case json_spirit::real_type: {
        Expect e;
        if (round_trip) {
          e.kind = Expect::DOUBLE;
          e.value = v.get_real();
        } else {
          e.text = format("%f", v.get_real());
        }
        expected.push_back(e);
        keys.push_back(key);
        break;
      }
      default: expect_text(std::string(), key); break;
    }
  }

  static void emit(Query_Result_Printer& p, const json_spirit::Value& v, int col, const char* name) {
    switch (v.type()) {
      case json_spirit::obj_type:
        p.start_map();
        for (const auto& m : v.get_obj()) {
          p.print_key(col, m.first.c_str());
          emit(p, m.second, col, name);
        }
        p.end_map();
        break;
      case json_spirit::array_type:
        p.start_array();
        for (const auto& e : v.get_array()) emit(p, e, col, name);
        p.end_array();
        break;
      case json_spirit::str_type:
        p.print_cstr(col, name, v.get_str().data(), v.get_str().size());
        break;
      case json_spirit::bool_type:
        p.print_bool(col, name, v.get_bool());
        break;
      case json_spirit::int_type:
        p.print_int(col, name, v.get_int64());
        break;
      case json_spirit::uint_type:
        p.print_uint(col, name, v.get_uint64());
        break;
      case json_spirit::real_type:
        p.print_double(col, name, v.get_real());
        break;
      default:
        p.print_null(col, name);
        break;
    }
  }

  void drive(Query_Result_Printer& p, FuzzedDataProvider& in) {
    p.start_array();
    const int cols = static_cast<int>(names.size());
    if (in.ConsumeBool() || kind != XML) {
      // The line of column names (cut at a NUL, as the printers read them).
      p.start_array();
      for (int c = 0; c < cols; ++c) {
        p.print_name(c, names[static_cast<std::size_t>(c)].c_str());
        expect_text(shown(names[static_cast<std::size_t>(c)], false));
      }
      p.end_array();
      line_cells.push_back(names.size());
    }
    const int rows = in.ConsumeIntegralInRange(0, 6);
    for (int r = 0; r < rows; ++r) {
      if (orm) {
        p.start_map();
        for (int c = 0; c < cols; ++c) {
          p.print_key(c, names[static_cast<std::size_t>(c)].c_str());
          value(p, in, c, names[static_cast<std::size_t>(c)]);
        }
        p.end_map();
      } else {
        p.start_array();
        for (int c = 0; c < cols; ++c) value(p, in, c, std::string());
        p.end_array();
      }
      line_cells.push_back(names.size());
    }
    p.end_array();
  }
};

bool same_double(const std::string& text, double v) {
  char* end = nullptr;
  const double got = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return false;
  if (std::isnan(v)) return std::isnan(got);
  return got == v && std::signbit(got) == std::signbit(v);
}

void compare(const Run& run, const std::vector<std::string>& got, const std::string& doc) {
  // The details are built only for a failure: they copy the whole document.
  if (got.size() != run.expected.size()) {
    fuzz::fail("a reader gets another number of values",
               std::to_string(got.size()) + " for " + std::to_string(run.expected.size()) + "\n" + doc);
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Expect& e = run.expected[i];
    bool ok = got[i] == e.text;
    if (e.kind == Expect::DOUBLE) ok = same_double(got[i], e.value);
    if (e.kind == Expect::JSON) {
      json_spirit::Value read;
      ok = json_spirit::loads_json(got[i], read, 0) && read == e.json;
    }
    if (!ok) {
      fuzz::fail("a value does not come back",
                 "value " + std::to_string(i) + ": got hex " + hex(got[i]) + ", expected hex " +
                     hex(e.kind == Expect::DOUBLE ? format("%.17g", e.value)
                         : e.kind == Expect::JSON ? json_spirit::JSON_Dump(e.json, false).str()
                                                  : e.text) + "\n" + doc);
    }
  }
}

// RFC 4180, strictly: a field is quoted (quotes inside doubled, nothing after the closing quote
// but the separator or the line end) or holds no quote, CR, LF or separator.
void read_csv(const std::string& doc, const std::string& sep, const std::vector<std::size_t>& line_cells,
              unsigned flags, std::vector<std::string>& cells) {
  const bool bom = (flags & database::sql::Query_Result_CSV_Printer::NO_BYTE_ORDER_MARK) == 0;
  if (bom) fuzz::check(doc.compare(0, 3, "\xef\xbb\xbf") == 0, "CSV without its byte order mark", doc);
  std::size_t pos = bom ? 3 : 0;
  for (std::size_t n : line_cells) {
    for (std::size_t k = 0; k < n; ++k) {
      std::string field;
      if (pos < doc.size() && doc[pos] == '"') {
        ++pos;
        for (;;) {
          const std::size_t q = doc.find('"', pos);
          fuzz::check(q != std::string::npos, "CSV: unterminated quoted field", doc);
          field.append(doc, pos, q - pos);
          pos = q + 1;
          if (pos < doc.size() && doc[pos] == '"') {
            field += '"';
            ++pos;
            continue;
          }
          break;
        }
      } else {
        std::size_t end = pos;
        while (end < doc.size() && doc[end] != '\n' && doc.compare(end, sep.size(), sep) != 0) ++end;
        field = doc.substr(pos, end - pos);
        fuzz::check(field.find_first_of("\"\r") == std::string::npos, "CSV: quote or CR in an unquoted field", doc);
        pos = end;
      }
      cells.push_back(field);
      if (k + 1 < n) {
        fuzz::check(doc.compare(pos, sep.size(), sep) == 0, "CSV: no separator after a field", doc);
        pos += sep.size();
      }
    }
    fuzz::check(pos < doc.size() && doc[pos] == '\n', "CSV: a line does not end where its cells do", doc);
    ++pos;
  }
  const bool end_line = (flags & database::sql::Query_Result_CSV_Printer::NO_DOCUMENT_END_LINE) == 0;
  fuzz::check(doc.compare(pos, std::string::npos, end_line ? "\n" : "") == 0, "CSV: bytes after the last line", doc);
}

std::string xml_errors;

void collect_error(void*, const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  xml_errors += buf;
}

std::string content(xmlNode* node) {
  xmlChar* text = xmlNodeGetContent(node);
  std::string out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return out;
}

bool has_element_child(xmlNode* node) {
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) return true;
  }
  return false;
}

// Leaves of XML (elements without element children, the root excepted) and text runs of UOF,
// in document order.
void leaves(xmlNode* node, bool uof, bool is_root, std::vector<std::string>& values, std::vector<std::string>& tags) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (uof) {
      static const char* const run = "\xe6\x96\x87\xe6\x9c\xac\xe4\xb8\xb2";
      if (std::strcmp(reinterpret_cast<const char*>(node->name), run) == 0 && node->ns != nullptr &&
          std::strcmp(reinterpret_cast<const char*>(node->ns->href), "http://schemas.uof.org/cn/2003/uof-wordproc") == 0) {
        values.push_back(content(node));
        continue;
      }
    } else if (!is_root && !has_element_child(node)) {
      values.push_back(content(node));
      tags.push_back(reinterpret_cast<const char*>(node->name));
      continue;
    }
    leaves(node->children, uof, false, values, tags);
  }
}

bool simple_name(const std::string& name) {
  if (name.empty()) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

void read_xml(const std::string& doc, const Run& run, std::vector<std::string>& values, const std::string& root_name) {
  xml_errors.clear();
  xmlDoc* tree = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "result.xml", nullptr, XML_PARSE_NONET);
  if (tree == nullptr) fuzz::fail("libxml2 refuses the document", xml_errors + "\n" + doc);
  xmlNode* root = xmlDocGetRootElement(tree);
  fuzz::check(root != nullptr, "the document has no root element", doc);
  std::vector<std::string> tags;
  leaves(root, run.kind == UOF, true, values, tags);
  if (run.kind == XML) {
    if (simple_name(root_name)) {
      fuzz::check(root_name == reinterpret_cast<const char*>(root->name), "the root element is not the root name", doc);
    }
    if (run.orm && tags.size() == run.keys.size()) {
      for (std::size_t i = 0; i < tags.size(); ++i) {
        if (simple_name(run.keys[i])) fuzz::check(tags[i] == run.keys[i], "an element is not named by its key", doc);
      }
    }
  }
  xmlFreeDoc(tree);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlInitParser();
  xmlSetGenericErrorFunc(nullptr, collect_error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::init_process();
  FuzzedDataProvider in(data, size);
  Run run;
  run.kind = static_cast<Printer_Kind>(in.ConsumeIntegralInRange(0, 2));
  run.round_trip = in.ConsumeBool();
  const int cols = in.ConsumeIntegralInRange(run.kind == XML ? 1 : 0, 6);
  for (int c = 0; c < cols; ++c) run.names.push_back(in.ConsumeRandomLengthString(24).c_str());

  plinth::Memory_IO io;
  if (run.kind == CSV) {
    static const char* const separators[] = {",", ";", "\t", "||", " :: "};
    static const char* const nulls[] = {"null", "", "\\N", "n,\"a\"\r\n"};
    const std::string sep = separators[in.ConsumeIntegralInRange(0, 4)];
    run.null_text = nulls[in.ConsumeIntegralInRange(0, 3)];
    run.csv_flags = in.ConsumeIntegralInRange(0u, 15u);
    {
      database::sql::Query_Result_CSV_Printer p(io, sep.c_str(), run.csv_flags);
      p.null_text(run.null_text);
      p.round_trip_doubles(run.round_trip);
      run.drive(p, in);
    }
    std::vector<std::string> cells;
    read_csv(io.data(), sep, run.line_cells, run.csv_flags, cells);
    compare(run, cells, io.data());
  } else if (run.kind == XML) {
    run.orm = in.ConsumeBool();
    const std::string root_name = in.ConsumeRandomLengthString(16).c_str();
    const std::string row_name = in.ConsumeRandomLengthString(16).c_str();
    const int indent = in.ConsumeIntegralInRange(0, 3);
    {
      database::sql::Query_Result_XML_Printer p(io, root_name.c_str(), row_name.c_str(), indent);
      p.round_trip_doubles(run.round_trip);
      run.drive(p, in);
    }
    std::vector<std::string> values;
    read_xml(io.data(), run, values, root_name);
    compare(run, values, io.data());
  } else {
    const int indent = in.ConsumeIntegralInRange(0, 2);
    {
      database::sql::Query_Result_UOF_Printer p(io, indent);
      p.round_trip_doubles(run.round_trip);
      run.drive(p, in);
    }
    std::vector<std::string> values;
    read_xml(io.data(), run, values, std::string());
    compare(run, values, io.data());
  }
  return 0;
}
