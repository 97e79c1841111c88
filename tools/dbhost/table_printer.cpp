/*
 * Collects a query result's header names and rows, then renders them as one aligned text table.
 * The result printer's calls arrive in order: open() and close() track nesting depth, the first
 * line at depth 2 fills names_, and each later depth-2 line starts a new row that add() fills with
 * escaped cells. render() runs only after the whole result is in, because each column's width
 * comes from every row. It then sizes the columns, narrows the widest to fit width_, and writes a
 * header, a dashed rule, the rows and a row count.
 */
#include "tools/dbhost/table_printer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <yajl/yajl_gen.h>

#include "platform/zudedoder/text_util.h"

namespace dbhost {

namespace {

const char ELLIPSIS[] = "\xe2\x80\xa6";  // U+2026, one column
const std::size_t MIN_WIDTH = 3;         // a cut column still shows two characters and the ellipsis
const char GAP[] = "  ";

// A UTF-8 continuation byte has the form 10xxxxxx; skipping these counts each code point once.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of 0x80 and above pass through unchanged, so multibyte UTF-8 text survives and is still
// counted by display_width.
std::string shown(const char* text, std::size_t len) {
  std::string out;
  out.reserve(len);
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// yajl print callback: ctx is the std::string that print_json passes to yajl_gen_config, and each
// generated piece is appended to it.
void json_text(void* ctx, const char* s, std::size_t len) { static_cast<std::string*>(ctx)->append(s, len); }

}  // namespace

std::size_t display_width(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if (!continuation(c)) ++n;
  }
  return n;
}

// The loop stops on the lead byte of code point number `width`, so a multibyte character is never
// split. Example: "abcdef" at width 4 keeps "abc" and adds the ellipsis, giving 4 columns.
std::string cut_to_width(const std::string& text, std::size_t width) {
  if (display_width(text) <= width) return text;
  if (width == 0) return std::string();
  // Keep width - 1 code points, then the ellipsis.
  std::size_t kept = 0, i = 0;
  for (; i < text.size(); ++i) {
    if (!continuation(static_cast<unsigned char>(text[i]))) {
      if (kept == width - 1) break;
      ++kept;
    }
  }
  return text.substr(0, i) + ELLIPSIS;
}

std::size_t terminal_width(int fd) {
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(columns, &end, 10);
    // The whole value must parse as a positive number: "80" is taken, but "80x", "0" or "" fall
    // through to the terminal.
    if (end != columns && *end == '\0' && v > 0) return static_cast<std::size_t>(v);
  }
  struct winsize ws;
  if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

bool Table_Printer::open() {
  ++depth_;
  // A depth-2 open starts a new row only once the names line has closed. Deeper containers add no
  // row, so their values join the current row.
  if (depth_ == 2 && names_done_) rows_.emplace_back();
  return true;
}

bool Table_Printer::close() {
  if (depth_ == 2) names_done_ = true;
  --depth_;
  return true;
}

bool Table_Printer::add(std::string text, bool number) {
  // A value outside a line (a lone value) makes a one-cell row.
  if (depth_ < 2) {
    names_done_ = true;
    rows_.emplace_back();
  }
  // Keeps back() valid when a non-name value arrives in the names line before any row exists.
  if (rows_.empty()) rows_.emplace_back();
  rows_.back().push_back(Cell{std::move(text), number});
  return true;
}

bool Table_Printer::print_name(int, const char* name) {
  std::string text = name ? shown(name, std::char_traits<char>::length(name)) : std::string();
  // Names go to the header until the first line closes; after that a name is an ordinary text
  // cell.
  if (!names_done_) {
    names_.push_back(std::move(text));
    return true;
  }
  return add(std::move(text), false);
}

bool Table_Printer::print_int(int, const char*, long long value) {
  char buf[32];
  // 32 bytes holds any 64-bit integer (at most 20 digits plus a sign), and r.ptr marks the end of
  // the digits.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return add(std::string(buf, r.ptr), true);
}

bool Table_Printer::print_uint(int, const char*, unsigned long long value) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return add(std::string(buf, r.ptr), true);
}

bool Table_Printer::print_double(int, const char*, double value) {
  // The shortest text that reads back as the same number: a person sees every digit that counts.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return add(std::string(buf, r.ptr), true);
}

bool Table_Printer::print_number(int, const char*, const char* text, unsigned long long len) {
  // Every digit, aligned as a number; the text is shown escaped like any text.
  return add(text ? shown(text, static_cast<std::size_t>(len)) : std::string(), true);
}

bool Table_Printer::print_null(int, const char*) { return add(null_text_, false); }

bool Table_Printer::print_bool(int, const char*, bool value) { return add(value ? "true" : "false", false); }

bool Table_Printer::print_cstr(int, const char*, const char* str, unsigned long long len) {
  return add(str ? shown(str, static_cast<std::size_t>(len)) : std::string(), false);
}

bool Table_Printer::print_custr(int, const char*, const unsigned char* data, unsigned long long len) {
  std::string text = "x'";
  if (data) plinth::append_hex(text, data, static_cast<std::size_t>(len));
  return add(text + "'", false);
}

bool Table_Printer::print_json(int, const char*, const json_spirit::Value& value) {
  std::string text;
  yajl_gen g = yajl_gen_alloc(nullptr);
  // When generation fails, no cell is added and false stops the printer.
  if (g == nullptr) return false;
  yajl_gen_config(g, yajl_gen_print_callback, &json_text, &text);
  bool ok = json_spirit::yajl_gen_value(g, value) == yajl_gen_status_ok;
  yajl_gen_free(g);
  return ok && add(shown(text.data(), text.size()), false);
}

std::string Table_Printer::render() const {
  std::size_t columns = names_.size();
  for (const auto& row : rows_) columns = std::max(columns, row.size());
  std::vector<std::size_t> widths(columns, 0);
  // A column is aligned right if any of its cells is a number; its header follows the same
  // alignment.
  std::vector<bool> numeric(columns, false);
  for (std::size_t c = 0; c < names_.size(); ++c) widths[c] = display_width(names_[c]);
  for (const auto& row : rows_) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      widths[c] = std::max(widths[c], display_width(row[c].text));
      if (row[c].number) numeric[c] = true;
    }
  }

  // Narrow the widest columns to one common cap, the largest that lets a line fit.
  std::size_t gaps = columns > 0 ? (columns - 1) * (sizeof GAP - 1) : 0;
  auto total = [&](std::size_t cap) {
    std::size_t sum = gaps;
    for (std::size_t w : widths) sum += std::min(w, std::max(cap, MIN_WIDTH));
    return sum;
  };
  std::size_t widest = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
  // Example: widths {10, 30, 5}, width_ 40, gaps 4. total(30) is 49, so the search finds cap 21
  // (10+21+5+4 = 40; cap 22 gives 41), and the widths become {10, 21, 5}.
  if (width_ > 0 && total(widest) > width_) {
    std::size_t lo = MIN_WIDTH, hi = widest;
    while (lo < hi) {
      // Rounding mid up makes lo = mid always progress, so the loop ends. If even MIN_WIDTH does
      // not fit, lo stays MIN_WIDTH and lines run past width_.
      std::size_t mid = (lo + hi + 1) / 2;
      if (total(mid) <= width_) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    for (std::size_t& w : widths) w = std::min(w, lo);
  }

  std::string out;
  auto line = [&](const std::vector<std::string>& cells, const std::vector<bool>& right) {
    std::string text;
    for (std::size_t c = 0; c < columns; ++c) {
      std::string cell = c < cells.size() ? cut_to_width(cells[c], widths[c]) : std::string();
      // cut_to_width never returns more than widths[c] code points, so this subtraction cannot
      // wrap. Missing cells in a short row are empty and padded to width.
      std::size_t pad = widths[c] - display_width(cell);
      if (c > 0) text += GAP;
      if (right[c]) text.append(pad, ' ');
      text += cell;
      if (!right[c]) text.append(pad, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  };
  if (columns > 0) {
    std::vector<bool> header_right(numeric);
    line(names_, header_right);
    std::vector<std::string> rule;
    for (std::size_t w : widths) rule.emplace_back(w, '-');
    line(rule, std::vector<bool>(columns, false));
    for (const auto& row : rows_) {
      std::vector<std::string> cells;
      for (const Cell& cell : row) cells.push_back(cell.text);
      line(cells, numeric);
    }
  }
  // The count line is written even when there are no columns, for example "(0 rows)".
  out += "(" + std::to_string(rows_.size()) + (rows_.size() == 1 ? " row)\n" : " rows)\n");
  return out;
}

bool Table_Printer::finish(plinth::IO_Base& io) {
  std::string text = render();
  return io.write(text.data(), text.size());
}

}  // namespace dbhost
