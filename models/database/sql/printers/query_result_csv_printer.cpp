#include "models/database/sql/printers/query_result_csv_printer.h"

#include <algorithm>
#include <cstring>

#include "models/database/sql/printers/printer_text.h"
#include "platform/zudedoder/text_util.h"

namespace database {
namespace sql {

namespace {

// Cells written in one piece up to this size; larger ones skip the copy and go out in two
// writes (separator, then the bytes).
constexpr std::size_t SMALL_CELL = 256;
constexpr std::size_t LARGE_CELL = 64 * 1024;
constexpr std::size_t SMALL_SEPARATOR = 16;
// Assembly memory kept for the next cell; a rare huge cell does not pin its size for good.
constexpr std::size_t KEEP_CAPACITY = 1024 * 1024;

// Puts `text` in double quotes and doubles its inner ones where it stands: filling from the back
// moves every byte once and needs no second buffer.
void quote_in_place(std::string& text) {
  std::size_t len = text.size();
  std::size_t out = len + static_cast<std::size_t>(std::count(text.begin(), text.end(), '"')) + 2;
  text.resize(out);
  char* p = &text[0];
  p[--out] = '"';
  for (std::size_t i = len; i-- > 0;) {
    p[--out] = p[i];
    if (p[i] == '"') p[--out] = '"';
  }
  p[--out] = '"';
}

}  // namespace

Query_Result_CSV_Printer::Query_Result_CSV_Printer(plinth::IO_Base& io, const char* separator)
    : Query_Result_CSV_Printer(io, separator, 0) {}

Query_Result_CSV_Printer::Query_Result_CSV_Printer(plinth::IO_Base& io, const char* separator, unsigned flags)
    : Query_Result_YAJL_Printer(nullptr),
      io_(&io),
      separator_(separator ? separator : ","),
      separator_len_(std::strlen(separator_)),
      guard_((flags & NO_FORMULA_GUARD) == 0),
      quote_empty_((flags & QUOTE_WIDELY) != 0),
      document_end_line_((flags & NO_DOCUMENT_END_LINE) == 0) {
  special_[static_cast<unsigned char>('"')] = true;
  special_[static_cast<unsigned char>('\r')] = true;
  special_[static_cast<unsigned char>('\n')] = true;
  if (flags & QUOTE_WIDELY) {
    for (int c = 0; c <= ' '; ++c) special_[c] = true;
    for (int c = 0x7f; c <= 0xff; ++c) special_[c] = true;
    special_[static_cast<unsigned char>('\'')] = true;
  }
  // Every byte of the separator, not just a whole occurrence: with a separator of several
  // characters, a cell ending in its first characters would otherwise run into the next one.
  for (std::size_t i = 0; i < separator_len_; ++i) special_[static_cast<unsigned char>(separator_[i])] = true;
  if ((flags & NO_BYTE_ORDER_MARK) == 0) io_->write(plinth::UTF8_BOM, sizeof plinth::UTF8_BOM);
}

Query_Result_CSV_Printer::~Query_Result_CSV_Printer() { free_yajl(); }

bool Query_Result_CSV_Printer::print_sep() {
  if (line_start_) {
    line_start_ = false;
    return true;
  }
  return separator_len_ == 0 || io_->write(separator_, separator_len_);
}

bool Query_Result_CSV_Printer::init_yajl() {
  free_yajl();
  json_.clear();
  json_.clear_failed();
  gen_ = yajl_gen_alloc(nullptr);
  if (!gen_) return false;
  yajl_gen_config(gen_, yajl_gen_print_callback, &plinth::IO_Base::yajl_print,
                  static_cast<void*>(static_cast<plinth::IO_Base*>(&json_)));
  return true;
}

void Query_Result_CSV_Printer::free_yajl() {
  if (gen_) {
    yajl_gen_free(gen_);
    gen_ = nullptr;
  }
}

bool Query_Result_CSV_Printer::starts_with_invalid(const char* text) {
  if (!text) return false;
  char c = text[0];
  return c == '-' || c == '+' || c == '=' || c == '@';
}

bool Query_Result_CSV_Printer::put_cell(const char* data, std::size_t len) {
  bool sep = !line_start_ && separator_len_ != 0;
  line_start_ = false;
  if (!sep) return len == 0 || io_->write(data, len);
  if (len == 0) return io_->write(separator_, separator_len_);
  if (len + separator_len_ <= SMALL_CELL) {
    char buf[SMALL_CELL];
    std::memcpy(buf, separator_, separator_len_);
    std::memcpy(buf + separator_len_, data, len);
    return io_->write(buf, separator_len_ + len);
  }
  if (len >= LARGE_CELL) return io_->write(separator_, separator_len_) && io_->write(data, len);
  cell_.assign(separator_, separator_len_);
  cell_.append(data, len);
  return flush_cell();
}

// Numbers are formatted straight behind the separator, so a number cell is one write with no
// copy.
template <class Format>
bool Query_Result_CSV_Printer::put_number(Format format) {
  char buf[SMALL_SEPARATOR + printer_text::NUMBER_BUFFER_SIZE];
  char* p = buf;
  bool sep = !line_start_ && separator_len_ != 0;
  line_start_ = false;
  if (sep) {
    if (separator_len_ <= SMALL_SEPARATOR) {
      std::memcpy(buf, separator_, separator_len_);
      p += separator_len_;
    } else if (!io_->write(separator_, separator_len_)) {
      return false;
    }
  }
  char* end = format(p);
  return io_->write(buf, static_cast<std::size_t>(end - buf));
}

void Query_Result_CSV_Printer::begin_cell() {
  cell_.clear();
  if (!line_start_) cell_.append(separator_, separator_len_);
  line_start_ = false;
}

bool Query_Result_CSV_Printer::flush_cell() {
  bool ok = cell_.empty() || io_->write(cell_.data(), cell_.size());
  if (cell_.capacity() > KEEP_CAPACITY) std::string().swap(cell_);
  return ok;
}

bool Query_Result_CSV_Printer::needs_quotes(const char* text, std::size_t len) const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + len;
  for (; p < end; ++p)
    if (special_[*p]) return true;
  return false;
}

// A text with a separator, quote or line break: the whole cell in double quotes, inner double
// quotes doubled, `prefix` (no quotes in it) inside the opening quote.
bool Query_Result_CSV_Printer::put_quoted(const char* text, std::size_t len, const char* prefix) {
  begin_cell();
  const std::size_t prefix_len = std::strlen(prefix);
  cell_.reserve(cell_.size() + len + prefix_len + 2);
  cell_.push_back('"');
  cell_.append(prefix, prefix_len);
  const char* end = text + len;
  while (text < end) {
    const char* q = static_cast<const char*>(std::memchr(text, '"', static_cast<std::size_t>(end - text)));
    if (!q) {
      cell_.append(text, static_cast<std::size_t>(end - text));
      break;
    }
    cell_.append(text, static_cast<std::size_t>(q - text) + 1);
    cell_.push_back('"');
    text = q + 1;
  }
  cell_.push_back('"');
  return flush_cell();
}

bool Query_Result_CSV_Printer::put_json_cell() {
  std::string& text = json_.data();
  if (needs_quotes(text.data(), text.size())) quote_in_place(text);
  bool ok = text.empty() || io_->write(text.data(), text.size());
  json_.clear();
  if (text.capacity() > KEEP_CAPACITY) std::string().swap(text);
  return ok;
}

bool Query_Result_CSV_Printer::open_container(bool map) {
  if (depth_ < 0) {
    // Whether the container now open at depth -1 is a document (lines in it) or a line of its own.
    lines_inside_ = depth_ == -1;
    ++depth_;
    return true;
  }
  if (depth_ == 0) {
    if (!print_sep()) return false;
    init_yajl();
    depth_ = 1;
  } else {
    ++depth_;
  }
  return json_ok(map ? Query_Result_YAJL_Printer::start_map() : Query_Result_YAJL_Printer::start_array());
}

bool Query_Result_CSV_Printer::close_container(bool map) {
  if (depth_ <= 0) {
    const bool document = depth_ == -1 && lines_inside_;
    // An unmatched close leaves the printer outside everything rather than below it.
    if (depth_ > -2) --depth_;
    line_start_ = true;
    if (document_end_line_ || !document) io_->write("\n", 1);
    return true;
  }
  if (map) Query_Result_YAJL_Printer::end_map();
  else Query_Result_YAJL_Printer::end_array();
  if (--depth_ > 0) return true;
  free_yajl();
  return put_json_cell();
}

bool Query_Result_CSV_Printer::start_map() { return open_container(true); }
bool Query_Result_CSV_Printer::end_map() { return close_container(true); }
bool Query_Result_CSV_Printer::start_array() { return open_container(false); }
bool Query_Result_CSV_Printer::end_array() { return close_container(false); }

bool Query_Result_CSV_Printer::print_key(int index, const char* key) {
  if (depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_key(index, key));
  return true;
}

bool Query_Result_CSV_Printer::print_name(int, const char* name) {
  std::size_t len = name ? std::strlen(name) : 0;
  if (len == 0) return quote_empty_ ? put_cell("\"\"", 2) : print_sep();
  // Names get the same quoting as text but no formula guard: they come from the query, not
  // from the stored data.
  if (needs_quotes(name, len)) return put_quoted(name, len);
  return put_cell(name, len);
}

bool Query_Result_CSV_Printer::print_int(int index, const char* name, long long value) {
  if (depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_int(index, name, value));
  return put_number([value](char* out) { return printer_text::format_int(out, value); });
}

bool Query_Result_CSV_Printer::print_uint(int index, const char* name, unsigned long long value) {
  if (depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_uint(index, name, value));
  return put_number([value](char* out) { return printer_text::format_uint(out, value); });
}

bool Query_Result_CSV_Printer::print_double(int index, const char* name, double value) {
  if (depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_double(index, name, value));
  const bool round_trip = round_trip_;
  return put_number([value, round_trip](char* out) { return printer_text::format_double(out, value, round_trip); });
}

bool Query_Result_CSV_Printer::print_bool(int index, const char* name, bool value) {
  if (depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_bool(index, name, value));
  return value ? put_cell("true", 4) : put_cell("false", 5);
}

bool Query_Result_CSV_Printer::print_null(int index, const char* name) {
  if (depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_null(index, name));
  if (null_text_.empty()) return print_sep();
  if (needs_quotes(null_text_.data(), null_text_.size())) return put_quoted(null_text_.data(), null_text_.size());
  return put_cell(null_text_.data(), null_text_.size());
}

bool Query_Result_CSV_Printer::print_cstr(int index, const char* name, const char* str, unsigned long long len) {
  if (depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_cstr(index, name, str, len));
  if (!str || len == 0) return quote_empty_ ? put_cell("\"\"", 2) : print_sep();
  std::size_t n = static_cast<std::size_t>(len);
  if (guard_ && starts_with_invalid(str)) {
    // The formula guard: a space in front of the text inside a quoted field, so a spreadsheet
    // takes the cell for text. Inside, every double quote is doubled and every other byte kept,
    // so a reader following RFC 4180 gets the text back with only the space added.
    return put_quoted(str, n, " ");
  }
  if (needs_quotes(str, n)) return put_quoted(str, n);
  return put_cell(str, n);
}

bool Query_Result_CSV_Printer::print_custr(int index, const char* name, const unsigned char* data,
                                           unsigned long long len) {
  if (depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_custr(index, name, data, len));
  begin_cell();
  cell_.append("x'", 2);
  if (data) plinth::append_hex(cell_, data, static_cast<std::size_t>(len));
  cell_.push_back('\'');
  return flush_cell();
}

bool Query_Result_CSV_Printer::print_json(int index, const char* name, const json_spirit::Value& value) {
  if (depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_json(index, name, value));
  // Goes the way of a JSON cell opened at line level, so both ways of sending a JSON value give
  // the same bytes.
  if (!print_sep()) return false;
  init_yajl();
  // A value the generator cannot write leaves an empty cell rather than a fragment.
  if (!Query_Result_YAJL_Printer::print_json(index, name, value)) json_.clear();
  free_yajl();
  return put_json_cell();
}

bool Query_Result_CSV_Printer::print_number(int index, const char* name, const char* text, unsigned long long len) {
  if (depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_number(index, name, text, len));
  // A number is not a formula: written as it is, like print_int's digits. Text that is not a
  // number goes the way of any text.
  if (!printer_text::is_number_text(text, static_cast<std::size_t>(len))) return print_cstr(index, name, text, len);
  return put_cell(text, static_cast<std::size_t>(len));
}

}  // namespace sql
}  // namespace database
