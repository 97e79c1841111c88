/*
 * Writes a result stream to io_ as a spreadsheet document in the XML tags named below. The
 * constructor writes the declaration and four enclosing elements. After that, name_ names the next
 * structural element: the first container opens the worksheet content, the second opens a row, and
 * any later one becomes a cell holding JSON. Scalars at row level each become one whole cell in a
 * single write, numbered by column_, which restarts at 1 after a structural element closes. Inside
 * a JSON cell, json_depth_ counts nesting and calls go to the YAJL base generator, whose text
 * reaches io_ escaped through json_io_. elements_ records every open element so end tags and the
 * destructor close them in order.
 */
#include "models/database/sql/printers/query_result_uof_printer.h"

#include <cstring>
#include <utility>

#include <ace/Log_Msg.h>

#include "models/database/sql/printers/printer_text.h"

#include "platform/zudedoder/text_util.h"

namespace database {
namespace sql {

// Escapes the bytes into buf_ and forwards the escaped text in one write. With no target set it
// refuses everything; input that escapes to nothing counts as written.
bool Query_Result_UOF_Printer::XML_Text_IO::write(const void* data, unsigned long long len) {
  if (!target_) return false;
  // buf_ is reused across calls, so each write starts from an empty buffer but keeps its memory.
  buf_.clear();
  printer_text::append_xml_text(buf_, static_cast<const char*>(data), static_cast<std::size_t>(len));
  return buf_.empty() || target_->write(buf_.data(), buf_.size());
}

namespace {

const char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

const char DOCUMENT[] = "uof:UOF";
const char DOCUMENT_ATTRIBUTES[] =
    "xmlns:uof=\"http://schemas.uof.org/cn/2003/uof\" "
    "xmlns:字=\"http://schemas.uof.org/cn/2003/uof-wordproc\" "
    "xmlns:表=\"http://schemas.uof.org/cn/2003/uof-spreadsheet\" "
    "uof:mimetype=\"vnd.uof.spreadsheet\"";
const char SPREADSHEET[] = "uof:电子表格";
const char BODY[] = "表:主体";
const char WORKSHEET[] = "表:工作表";
const char CONTENT[] = "表:工作表内容";
const char ROW[] = "表:行";
const char CELL[] = "表:单元格";
const char CELL_DATA[] = "表:数据";
const char SENTENCE[] = "字:句";
const char TEXT_RUN[] = "字:文本串";
const char CELL_ATTRIBUTES[] = "uof:attrList=\"列号\" 表:列号=\"";

// Assembly memory kept for the next cell; a rare huge value does not pin its size for good.
constexpr std::size_t KEEP_CAPACITY = 1024 * 1024;

// N counts the literal's terminating NUL, so N - 1 appends exactly the visible characters without
// a strlen; it takes only character arrays whose size is known at compile time.
template <std::size_t N>
void append(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

// Logs and returns false, so print_prefix and print_suffix write nothing for a null name.
bool null_name() {
  ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, name is NULL:\n%?\n")));
  return false;
}

}  // namespace

Query_Result_UOF_Printer::Query_Result_UOF_Printer(plinth::IO_Base& io, int indent)
    : Query_Result_YAJL_Printer(nullptr), indent_(indent), io_(&io) {
  // The JSON text of cells is escaped into the same stream as the tags.
  json_io_.target(io_);
  io_->write(XML_DECLARATION, sizeof XML_DECLARATION - 1);
  // Each start tag is written before its name is pushed, so it is indented by the number of
  // elements already open: document at 0 levels, spreadsheet at 1, body at 2, worksheet at 3.
  print_prefix(DOCUMENT, DOCUMENT_ATTRIBUTES, true);
  elements_.emplace_back(DOCUMENT);
  print_prefix(SPREADSHEET, nullptr, true);
  elements_.emplace_back(SPREADSHEET);
  print_prefix(BODY, nullptr, true);
  elements_.emplace_back(BODY);
  print_prefix(WORKSHEET, nullptr, true);
  elements_.emplace_back(WORKSHEET);
  // The first container of the stream therefore opens the worksheet content rather than a cell.
  name_ = CONTENT;
}

Query_Result_UOF_Printer::~Query_Result_UOF_Printer() {
  // An unfinished JSON cell's generator is released without completing its JSON; only the XML end
  // tags follow.
  free_yajl();
  // A JSON cell left unfinished still gets its text run ended, so the document stays whole.
  if (run_open_) print_suffix(TEXT_RUN, false, true);
  while (!elements_.empty()) {
    // Each name is popped before its end tag is written, so the tag gets the depth its start tag
    // had. With four elements open, the worksheet closes at 3 levels and the document at 0.
    std::string name = std::move(elements_.back());
    elements_.pop_back();
    print_suffix(name.c_str(), true, true);
  }
}

// Operations assemble their bytes and write them at once: the outcome is the same as writing
// piece by piece (any refused byte fails the operation), for far fewer calls.
bool Query_Result_UOF_Printer::flush() {
  bool ok = buf_.empty() || io_->write(buf_.data(), buf_.size());
  // Memory beyond KEEP_CAPACITY is given back by swapping with an empty string; smaller buffers
  // keep their capacity for the next operation.
  if (buf_.capacity() > KEEP_CAPACITY) std::string().swap(buf_);
  return ok;
}

void Query_Result_UOF_Printer::append_indent(std::size_t levels) {
  // A zero or negative indent adds no spaces; indent 2 at 3 levels gives 6 spaces.
  if (indent_ > 0) buf_.append(levels * static_cast<std::size_t>(indent_), ' ');
}

bool Query_Result_UOF_Printer::print_indent() {
  buf_.clear();
  append_indent(elements_.size());
  return flush();
}

bool Query_Result_UOF_Printer::print_prefix(const char* name, const char* attributes, bool line_break) {
  if (!name) return null_name();
  buf_.clear();
  append_indent(elements_.size());
  buf_.push_back('<');
  buf_.append(name);
  if (attributes) {
    buf_.push_back(' ');
    buf_.append(attributes);
  }
  buf_.push_back('>');
  // Line breaks need indent_ nonzero while spaces need it positive, so a negative indent gives
  // line breaks without indentation.
  if (line_break && indent_ != 0) buf_.push_back('\n');
  return flush();
}

bool Query_Result_UOF_Printer::print_suffix(const char* name, bool indent_first, bool line_break) {
  if (!name) return null_name();
  buf_.clear();
  if (indent_first) append_indent(elements_.size());
  buf_.append("</", 2);
  buf_.append(name);
  buf_.push_back('>');
  if (line_break && indent_ != 0) buf_.push_back('\n');
  return flush();
}

void Query_Result_UOF_Printer::append_unit_prefix() {
  // level is the depth of the cell itself. Its data, sentence and text run are each one level
  // deeper, though none of them is pushed here.
  std::size_t level = elements_.size();
  append_indent(level);
  buf_.push_back('<');
  append(buf_, CELL);
  buf_.push_back(' ');
  append(buf_, CELL_ATTRIBUTES);
  char number[printer_text::NUMBER_BUFFER_SIZE];
  // format_uint returns the end of the digits it wrote, so end minus start is their length; the
  // column number fills the attribute that CELL_ATTRIBUTES opens.
  buf_.append(number, static_cast<std::size_t>(printer_text::format_uint(number, column_) - number));
  buf_.append("\">", 2);
  if (indent_ != 0) buf_.push_back('\n');
  append_indent(level + 1);
  buf_.push_back('<');
  append(buf_, CELL_DATA);
  buf_.push_back('>');
  if (indent_ != 0) buf_.push_back('\n');
  append_indent(level + 2);
  buf_.push_back('<');
  append(buf_, SENTENCE);
  buf_.push_back('>');
  if (indent_ != 0) buf_.push_back('\n');
  // The text run's start tag ends the prefix with no line break after it, so the cell's text
  // follows it directly on the same line.
  append_indent(level + 3);
  buf_.push_back('<');
  append(buf_, TEXT_RUN);
  buf_.push_back('>');
}

// The text run's end, then the end tags of the open elements from the innermost down to the
// cell at `cell_level`.
void Query_Result_UOF_Printer::append_unit_suffix(std::size_t cell_level) {
  // The text run's end tag is not indented, as it follows the cell text on the same line.
  buf_.append("</", 2);
  append(buf_, TEXT_RUN);
  buf_.push_back('>');
  if (indent_ != 0) buf_.push_back('\n');
  // The condition i-- > cell_level visits indices from size - 1 down to cell_level inclusive, and
  // each end tag is indented by its own index. Example: document, spreadsheet, body, worksheet,
  // content, row, cell, data and sentence give size 9 and cell_level 6, closing sentence, data and
  // cell.
  for (std::size_t i = elements_.size(); i-- > cell_level;) {
    append_indent(i);
    buf_.append("</", 2);
    buf_.append(elements_[i]);
    buf_.push_back('>');
    if (indent_ != 0) buf_.push_back('\n');
  }
}

bool Query_Result_UOF_Printer::print_unit_prefix() {
  // The whole opening is written before anything is pushed; if the write is refused, elements_ and
  // run_open_ stay unchanged.
  buf_.clear();
  append_unit_prefix();
  if (!flush()) return false;
  elements_.emplace_back(CELL);
  elements_.emplace_back(CELL_DATA);
  elements_.emplace_back(SENTENCE);
  // The text run itself is not on elements_; run_open_ tells the destructor to end it.
  run_open_ = true;
  return true;
}

bool Query_Result_UOF_Printer::print_unit_suffix() {
  // Searches from the innermost element outwards for the cell; on success, cell is the count up to
  // and including it, so its index is cell - 1.
  std::size_t cell = elements_.size();
  while (cell > 0 && elements_[cell - 1] != CELL) --cell;
  // No cell open: ending one would unbalance the document.
  if (cell == 0) return false;
  buf_.clear();
  append_unit_suffix(cell - 1);
  if (!flush()) return false;
  // Drops the cell and everything opened inside it, but only after its end tags were accepted.
  elements_.resize(cell - 1);
  run_open_ = false;
  // The next cell of the row gets the next column number.
  ++column_;
  return true;
}

// A value's cell is opened and closed in one write, so the element stack never holds a half
// cell: a refused write leaves the document as it was before the value.
void Query_Result_UOF_Printer::begin_unit() {
  // Starts buf_ with the cell's opening; the caller appends the cell text, and end_unit completes
  // and writes the whole cell.
  buf_.clear();
  append_unit_prefix();
}

bool Query_Result_UOF_Printer::end_unit() {
  // begin_unit pushed nothing, so the current depth is the cell's level, and the inner end tags
  // sit one and two levels deeper, matching append_unit_prefix.
  std::size_t level = elements_.size();
  buf_.append("</", 2);
  append(buf_, TEXT_RUN);
  buf_.push_back('>');
  if (indent_ != 0) buf_.push_back('\n');
  append_indent(level + 2);
  buf_.append("</", 2);
  append(buf_, SENTENCE);
  buf_.push_back('>');
  if (indent_ != 0) buf_.push_back('\n');
  append_indent(level + 1);
  buf_.append("</", 2);
  append(buf_, CELL_DATA);
  buf_.push_back('>');
  if (indent_ != 0) buf_.push_back('\n');
  append_indent(level);
  buf_.append("</", 2);
  append(buf_, CELL);
  buf_.push_back('>');
  if (indent_ != 0) buf_.push_back('\n');
  if (!flush()) return false;
  // The column advances only if the cell was written.
  ++column_;
  return true;
}

bool Query_Result_UOF_Printer::print_val(const char* text, unsigned long long len) {
  begin_unit();
  // A null text or a zero length still makes a cell with an empty text run and advances the
  // column.
  if (text && len != 0) printer_text::append_xml_text(buf_, text, static_cast<std::size_t>(len));
  return end_unit();
}

bool Query_Result_UOF_Printer::init_yajl() {
  // Any generator from an earlier cell is released, and the escaping stream's failure flag is
  // reset, so a refusal in an earlier cell does not fail this one.
  free_yajl();
  json_io_.clear_failed();
  // A null allocator gives YAJL's default allocation. The print callback then receives json_io_
  // cast to IO_Base* before void*, so the callback's cast back yields the base subobject it
  // expects.
  gen_ = yajl_gen_alloc(nullptr);
  if (!gen_) return false;
  // JSON text may hold < and &, so it goes out through the escaping stream, never raw.
  yajl_gen_config(gen_, yajl_gen_print_callback, &plinth::IO_Base::yajl_print,
                  static_cast<void*>(static_cast<plinth::IO_Base*>(&json_io_)));
  return true;
}

void Query_Result_UOF_Printer::free_yajl() {
  if (gen_) {
    yajl_gen_free(gen_);
    gen_ = nullptr;
  }
}

// At depth 0, name_ decides what opens: CONTENT or ROW opens that structural element, and an empty
// name_ starts a JSON cell. Example: start_array opens content, a second start_array opens a row,
// and a start_map inside that row opens a cell whose JSON begins with the map.
bool Query_Result_UOF_Printer::open_container(bool map) {
  if (json_depth_ == 0) {
    if (name_ == CONTENT || name_ == ROW) {
      if (!print_prefix(name_.c_str(), nullptr, true)) return false;
      // name_ is moved into elements_, so the check reads elements_.back(). After content the next
      // container is a row; after a row name_ is empty, and the next container becomes a JSON
      // cell.
      elements_.push_back(std::move(name_));
      if (elements_.back() == CONTENT) name_ = ROW;
      else name_.clear();
      return true;
    }
    // The cell and its text run are written before the generator exists, so they are in place when
    // the first JSON bytes arrive.
    if (!print_unit_prefix()) return false;
    json_depth_ = 1;
    init_yajl();
  } else {
    ++json_depth_;
  }
  // Both a new JSON cell and a nested level pass the start to the YAJL base; json_ok also fails
  // the call if the escaping stream refused any bytes.
  return json_ok(map ? Query_Result_YAJL_Printer::start_map() : Query_Result_YAJL_Printer::start_array());
}

bool Query_Result_UOF_Printer::close_container(bool map) {
  if (json_depth_ > 0) {
    // Only when the outermost JSON container closes is the generator freed and the cell ended,
    // which moves on to the next column.
    if (!json_ok(map ? Query_Result_YAJL_Printer::end_map() : Query_Result_YAJL_Printer::end_array())) return false;
    if (--json_depth_ > 0) return true;
    free_yajl();
    return print_unit_suffix();
  }
  // With no element open there is nothing to end, and false stops generation.
  if (elements_.empty()) return false;
  // The closed element's name is kept in name_, so the next container at that level opens the same
  // element again: after a row another row, after the content another content.
  name_ = std::move(elements_.back());
  elements_.pop_back();
  // The name is popped before its end tag is written, so the tag is indented to the depth of its
  // start tag.
  if (!print_suffix(name_.c_str(), true, true)) return false;
  // A new row's cells start again at column 1.
  column_ = 1;
  return true;
}

bool Query_Result_UOF_Printer::start_map() { return open_container(true); }
bool Query_Result_UOF_Printer::end_map() { return close_container(true); }
bool Query_Result_UOF_Printer::start_array() { return open_container(false); }
bool Query_Result_UOF_Printer::end_array() { return close_container(false); }

bool Query_Result_UOF_Printer::print_key(int index, const char* key) {
  if (json_depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_key(index, key));
  return false;
}

bool Query_Result_UOF_Printer::print_name(int, const char* name) {
  // A column name becomes a cell of its own; a null name gives an empty cell.
  return print_val(name, name ? std::strlen(name) : 0);
}

bool Query_Result_UOF_Printer::print_int(int index, const char* name, long long value) {
  // Inside a JSON cell the value goes to the generator; otherwise its decimal digits form one
  // cell.
  if (json_depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_int(index, name, value));
  begin_unit();
  char number[printer_text::NUMBER_BUFFER_SIZE];
  buf_.append(number, static_cast<std::size_t>(printer_text::format_int(number, value) - number));
  return end_unit();
}

bool Query_Result_UOF_Printer::print_uint(int index, const char* name, unsigned long long value) {
  if (json_depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_uint(index, name, value));
  begin_unit();
  char number[printer_text::NUMBER_BUFFER_SIZE];
  buf_.append(number, static_cast<std::size_t>(printer_text::format_uint(number, value) - number));
  return end_unit();
}

bool Query_Result_UOF_Printer::print_double(int index, const char* name, double value) {
  if (json_depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_double(index, name, value));
  begin_unit();
  char number[printer_text::NUMBER_BUFFER_SIZE];
  // round_trip_ selects six decimals or the shortest text that reads back to the same double.
  buf_.append(number, static_cast<std::size_t>(printer_text::format_double(number, value, round_trip_) - number));
  return end_unit();
}

bool Query_Result_UOF_Printer::print_bool(int index, const char* name, bool value) {
  if (json_depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_bool(index, name, value));
  // Outside a JSON cell, a bool is written as the word true or false.
  return value ? print_val("true", 4) : print_val("false", 5);
}

bool Query_Result_UOF_Printer::print_null(int index, const char* name) {
  if (json_depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_null(index, name));
  // A null is the text null in its cell, so it is told apart from an empty string, whose cell is
  // empty.
  return print_val("null", 4);
}

bool Query_Result_UOF_Printer::print_cstr(int index, const char* name, const char* str, unsigned long long len) {
  if (json_depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_cstr(index, name, str, len));
  // print_val escapes the string, so bytes such as < and & cannot break the document.
  return print_val(str, len);
}

bool Query_Result_UOF_Printer::print_custr(int index, const char* name, const unsigned char* data,
                                           unsigned long long len) {
  if (json_depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_custr(index, name, data, len));
  begin_unit();
  // Bytes are written as x' followed by their hex digits and a closing quote; null data gives x''.
  buf_.append("x'", 2);
  if (data) plinth::append_hex(buf_, data, static_cast<std::size_t>(len));
  buf_.push_back('\'');
  return end_unit();
}

bool Query_Result_UOF_Printer::print_json(int index, const char* name, const json_spirit::Value& value) {
  if (json_depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_json(index, name, value));
  // A JSON value passed whole outside a JSON cell is dumped to text and escaped into one cell.
  json_spirit::JSON_Dump dump(value, false);
  return print_val(dump.c_str(), dump.size());
}

bool Query_Result_UOF_Printer::print_number(int index, const char* name, const char* text, unsigned long long len) {
  if (json_depth_ > 0) return json_ok(Query_Result_YAJL_Printer::print_number(index, name, text, len));
  // A cell holds the number's text, as for print_int.
  return print_val(text, len);
}

}  // namespace sql
}  // namespace database
