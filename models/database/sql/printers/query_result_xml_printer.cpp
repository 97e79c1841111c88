/*
 * Writes a result stream to io_ as XML. The declaration is written at construction, each map or
 * array becomes an element, and each value becomes an element holding its escaped text. key_ holds
 * the pending key: open pushes it onto keys_ and clears it, and close pops it back before the end
 * tag, so both tags are named by element() with the same key_. key_ starts as root_, so the first
 * container is named from the root name. Indentation is keys_.size() times indent_, and every
 * operation is assembled in buf_ and written by one flush.
 */
#include "models/database/sql/printers/query_result_xml_printer.h"

#include <cstring>
#include <utility>

#include "models/database/sql/printers/printer_text.h"
#include "platform/zudedoder/text_util.h"

namespace database {
namespace sql {

namespace {

const char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Assembly memory kept for the next element; a rare huge value does not pin its size for good.
constexpr std::size_t KEEP_CAPACITY = 1024 * 1024;

}  // namespace

Query_Result_XML_Printer::Query_Result_XML_Printer(plinth::IO_Base& io, const char* root_name,
                                                   const char* row_name, int indent)
    : indent_(indent),
      io_(&io),
      root_(printer_text::xml_name(root_name)),
      row_(printer_text::xml_name(row_name)) {
  key_ = root_;
  io_->write(XML_DECLARATION, sizeof XML_DECLARATION - 1);
}

// Each operation assembles its bytes and writes them at once: the outcome is the same as
// writing piece by piece (any refused byte fails the operation), for far fewer calls.
bool Query_Result_XML_Printer::flush() {
  bool ok = buf_.empty() || io_->write(buf_.data(), buf_.size());
  // Buffers above KEEP_CAPACITY are released by swapping with an empty string.
  if (buf_.capacity() > KEEP_CAPACITY) std::string().swap(buf_);
  return ok;
}

void Query_Result_XML_Printer::append_indent() {
  // Depth is keys_.size(): with indent 2, an element inside the root is indented 2 spaces, and one
  // inside that 4.
  if (indent_ > 0) buf_.append(keys_.size() * static_cast<std::size_t>(indent_), ' ');
}

bool Query_Result_XML_Printer::print_indent() {
  buf_.clear();
  append_indent();
  return flush();
}

bool Query_Result_XML_Printer::print_prefix(const char* name, bool line_break) {
  buf_.clear();
  append_indent();
  buf_.push_back('<');
  // A null name is passed on as length 0 to append_xml_name.
  printer_text::append_xml_name(buf_, name, name ? std::strlen(name) : 0);
  buf_.push_back('>');
  if (line_break && indent_ != 0) buf_.push_back('\n');
  return flush();
}

bool Query_Result_XML_Printer::print_suffix(const char* name, bool indent_first, bool line_break) {
  buf_.clear();
  if (indent_first) append_indent();
  buf_.append("</", 2);
  printer_text::append_xml_name(buf_, name, name ? std::strlen(name) : 0);
  buf_.push_back('>');
  if (line_break && indent_ != 0) buf_.push_back('\n');
  return flush();
}

bool Query_Result_XML_Printer::open() {
  buf_.clear();
  // Indented before the key is pushed, so the start tag sits at the container's own depth, the
  // same as its end tag, which close indents after popping.
  append_indent();
  buf_.push_back('<');
  buf_.append(element());
  buf_.push_back('>');
  if (indent_ != 0) buf_.push_back('\n');
  if (!flush()) return false;
  // The key is pushed only after the start tag was accepted, so a refused write leaves keys_ as it
  // was.
  keys_.push_back(std::move(key_));
  key_.clear();
  return true;
}

bool Query_Result_XML_Printer::close() {
  // Nothing open: there is no element to end, and writing one would break the document.
  if (keys_.empty()) return false;
  // key_ is restored before the end tag is named, so it again holds the key the start tag was
  // opened with, and it stays the pending key afterwards.
  key_ = std::move(keys_.back());
  keys_.pop_back();
  buf_.clear();
  append_indent();
  buf_.append("</", 2);
  buf_.append(element());
  buf_.push_back('>');
  if (indent_ != 0) buf_.push_back('\n');
  return flush();
}

void Query_Result_XML_Printer::begin_value() {
  // No line break follows the start tag, so the value's text and end tag stay on its line;
  // end_value writes all of it in one flush.
  buf_.clear();
  append_indent();
  buf_.push_back('<');
  buf_.append(element());
  buf_.push_back('>');
}

bool Query_Result_XML_Printer::end_value() {
  buf_.append("</", 2);
  buf_.append(element());
  buf_.push_back('>');
  if (indent_ != 0) buf_.push_back('\n');
  return flush();
}

bool Query_Result_XML_Printer::print_value(const char* text, std::size_t len) {
  begin_value();
  // append_xml_text escapes the text; a length of 0 gives an empty element.
  printer_text::append_xml_text(buf_, text, len);
  return end_value();
}

bool Query_Result_XML_Printer::start_map() { return open(); }
bool Query_Result_XML_Printer::end_map() { return close(); }
bool Query_Result_XML_Printer::start_array() { return open(); }
bool Query_Result_XML_Printer::end_array() { return close(); }

bool Query_Result_XML_Printer::print_key(int, const char* key) {
  // The key is stored in the form append_xml_name produces; a null or empty key leaves key_ empty.
  key_.clear();
  if (key && *key) printer_text::append_xml_name(key_, key, std::strlen(key));
  return true;
}

bool Query_Result_XML_Printer::print_name(int, const char* name) {
  return print_value(name, name ? std::strlen(name) : 0);
}

bool Query_Result_XML_Printer::print_int(int, const char*, long long value) {
  char buf[printer_text::NUMBER_BUFFER_SIZE];
  // format_int returns the end of its digits, so end minus start is their length.
  return print_value(buf, static_cast<std::size_t>(printer_text::format_int(buf, value) - buf));
}

bool Query_Result_XML_Printer::print_uint(int, const char*, unsigned long long value) {
  char buf[printer_text::NUMBER_BUFFER_SIZE];
  return print_value(buf, static_cast<std::size_t>(printer_text::format_uint(buf, value) - buf));
}

bool Query_Result_XML_Printer::print_double(int, const char*, double value) {
  char buf[printer_text::NUMBER_BUFFER_SIZE];
  // round_trip_ chooses six decimals or the shortest text that reads back to the same double.
  return print_value(buf, static_cast<std::size_t>(printer_text::format_double(buf, value, round_trip_) - buf));
}

bool Query_Result_XML_Printer::print_bool(int, const char*, bool value) {
  // Booleans are written as the words true and false.
  return value ? print_value("true", 4) : print_value("false", 5);
}

bool Query_Result_XML_Printer::print_null(int, const char*) {
  // A null is a self-closing element, so it is told apart from an empty string, which gives a
  // start and an end tag with nothing between.
  buf_.clear();
  append_indent();
  buf_.push_back('<');
  buf_.append(element());
  buf_.append(" />", 3);
  if (indent_ != 0) buf_.push_back('\n');
  return flush();
}

bool Query_Result_XML_Printer::print_cstr(int, const char*, const char* str, unsigned long long len) {
  // A null str is written as an empty element, whatever len says.
  return print_value(str, str ? static_cast<std::size_t>(len) : 0);
}

bool Query_Result_XML_Printer::print_custr(int, const char*, const unsigned char* data, unsigned long long len) {
  // Hexadecimal digits need no escaping.
  begin_value();
  buf_.append("x'", 2);
  // Null data gives x'' with no digits.
  if (data) plinth::append_hex(buf_, data, static_cast<std::size_t>(len));
  buf_.push_back('\'');
  return end_value();
}

bool Query_Result_XML_Printer::print_json(int, const char*, const json_spirit::Value& value) {
  // The JSON is dumped to text and escaped as the element's content.
  json_spirit::JSON_Dump dump(value, false);
  return print_value(dump.c_str(), dump.size());
}

}  // namespace sql
}  // namespace database
