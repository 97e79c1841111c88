#ifndef TOOLS_DBHOST_TABLE_PRINTER_H
#define TOOLS_DBHOST_TABLE_PRINTER_H

#include <cstddef>
#include <string>
#include <vector>

#include "models/database/sql/printers/query_result_printer.h"
#include "platform/zudedoder/io_base.h"

namespace dbhost {

// Lays out a result of names followed by rows (the cursor's names-and-rows generation) as an
// aligned table for a person at a terminal: a header line, a rule, one line per row, numbers to
// the right, and "(N rows)" at the end. The whole result is kept until finish(), since every
// width depends on every row.
//
// Cells are shown, not quoted: control characters come out as backslash escapes (\n, \t, \r,
// \xHH), so no value can move the cursor or change the terminal. With a `width` above 0, the
// widest columns are narrowed until a line fits it, and text cut short ends with "…". Widths
// count code points, which is right for the scripts of most data.
class Table_Printer : public database::sql::Query_Result_Printer {
public:
  Table_Printer(std::string null_text, std::size_t width) : null_text_(std::move(null_text)), width_(width) {}

  // Writes the table; false when `io` refused it.
  bool finish(plinth::IO_Base& io);
  // The text of the table (what finish writes).
  std::string render() const;

  bool start_map() override { return open(); }
  bool end_map() override { return close(); }
  bool start_array() override { return open(); }
  bool end_array() override { return close(); }
  bool print_key(int, const char*) override { return true; }
  bool print_name(int index, const char* name) override;
  bool print_int(int index, const char* name, long long value) override;
  bool print_uint(int index, const char* name, unsigned long long value) override;
  bool print_null(int index, const char* name) override;
  bool print_double(int index, const char* name, double value) override;
  bool print_bool(int index, const char* name, bool value) override;
  bool print_cstr(int index, const char* name, const char* str, unsigned long long len) override;
  bool print_custr(int index, const char* name, const unsigned char* data, unsigned long long len) override;
  bool print_json(int index, const char* name, const json_spirit::Value& value) override;
  bool print_number(int index, const char* name, const char* text, unsigned long long len) override;

  struct Cell {
    std::string text;  // shown form (escaped)
    bool number = false;
  };

private:
  bool open();
  bool close();
  bool add(std::string text, bool number);

  std::string null_text_;
  std::size_t width_;
  int depth_ = 0;  // 1 in the document, 2 in a line
  bool names_done_ = false;
  std::vector<std::string> names_;
  std::vector<std::vector<Cell>> rows_;
};

// Display width of UTF-8 `text` (code points), and `text` cut to at most `width` of them with a
// trailing "…" when it was longer.
std::size_t display_width(const std::string& text);
std::string cut_to_width(const std::string& text, std::size_t width);

// The width of the terminal: $COLUMNS when it is a positive number, else the size of the
// terminal on `fd`, else 0 (no limit).
std::size_t terminal_width(int fd);

}  // namespace dbhost

#endif
