// CSV printer: exact bytes of the documented forms, round trips through a strict CSV reader
// (Python's csv module, run as a subprocess), refused writes and arbitrary input.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/database/sql/printers/query_result_csv_printer.h"
#include "platform/zudedoder/io_base.h"
#include "support/printer_fixture.h"
#include "support/temp_dir.h"

using namespace database::sql;
using namespace test_support;
using json_spirit::Value;

namespace {

const std::string BOM = "\xEF\xBB\xBF";

// Reads a CSV document with Python's csv module in strict mode; every cell comes back as its
// exact bytes. False (with the reader's complaint in `error`) when the reader rejects it.
bool read_csv(const std::string& document, char delimiter, std::vector<std::vector<std::string>>& rows,
              std::string& error, bool bom = true) {
  test_support::Temp_Dir dir;
  std::string script = dir.write("read.py",
                                 "import csv, io, sys\n"
                                 "data = open(sys.argv[1], 'rb').read()\n"
                                 "bom = data.startswith(b'\\xef\\xbb\\xbf')\n"
                                 "assert bom == (sys.argv[3] == 'bom'), 'byte order mark'\n"
                                 "text = data[3 if bom else 0:].decode('utf-8', 'surrogateescape')\n"
                                 "for row in csv.reader(io.StringIO(text, newline=''), delimiter=sys.argv[2],"
                                 " strict=True):\n"
                                 "    print(' '.join('.' + c.encode('utf-8', 'surrogateescape').hex() for c in row))\n");
  std::string file = dir.write("doc.csv", document);
  int status = 0;
  std::string out = run_command("python3 " + script + " " + file + " '" + std::string(1, delimiter) + "' " +
                                (bom ? "bom" : "plain") + " 2>&1", status);
  if (status != 0) {
    error = out;
    return false;
  }
  rows.clear();
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      std::string bytes;
      for (std::size_t i = 1; i + 1 < word.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16)));
      cells.push_back(bytes);
    }
    rows.push_back(cells);
  }
  return true;
}

// What a reader gets back for a stored text: formula-like text with the guard's space in front.
std::string guarded(const std::string& text) {
  return Query_Result_CSV_Printer::starts_with_invalid(text.c_str()) ? " " + text : text;
}

std::string print_csv(const std::function<void(Query_Result_Printer&)>& body, const char* separator = nullptr,
                      unsigned flags = 0) {
  plinth::Memory_IO io;
  {
    Query_Result_CSV_Printer p(io, separator, flags);
    body(p);
  }
  return io.data();
}

}  // namespace

TEST(CSV_Printer, FreshPrinterWritesTheByteOrderMarkOnly) {
  EXPECT_EQ(print_csv([](Query_Result_Printer&) {}), BOM);
}

TEST(CSV_Printer, RowsWithColumnNames) {
  Table t{{"id", "name"}, {{Cell::integer(1), Cell::text("a")}, {Cell::integer(2), Cell::text("=x")}}};
  EXPECT_EQ(print_csv([&](Query_Result_Printer& p) {
              Printer_Array_Guard guard(p);
              EXPECT_TRUE(gen_rows_with_col_names(p, t));
            }),
            BOM + "id,name\n1,a\n2,\" =x\"\n\n");
  EXPECT_EQ(print_csv([&](Query_Result_Printer& p) { EXPECT_TRUE(gen_rows_with_col_names(p, t)); }),
            BOM + "id,name\n1,a\n2,\" =x\"\n");
}

TEST(CSV_Printer, MapRowsBecomeLinesOfValuesWithoutNames) {
  Table t{{"id", "name"}, {{Cell::integer(1), Cell::text("a")}, {Cell::integer(2), Cell::null()}}};
  EXPECT_EQ(print_csv([&](Query_Result_Printer& p) {
              Printer_Array_Guard guard(p);
              EXPECT_TRUE(gen_rows(p, t, true));
            }),
            BOM + "1,a\n2,null\n\n");
}

TEST(CSV_Printer, SeparatorGoesWholeBetweenCellsOnly) {
  for (const char* sep : {",", "\t", ";", " | "}) {
    EXPECT_EQ(print_csv(
                  [](Query_Result_Printer& p) {
                    for (int line = 0; line < 2; ++line) {
                      p.start_array();
                      p.print_int(0, "i", line);
                      p.print_cstr(1, "s", "", 0);
                      p.print_null(2, "n");
                      p.end_array();
                    }
                  },
                  sep),
              BOM + "0" + sep + sep + "null\n1" + sep + sep + "null\n")
        << sep;
  }
}

TEST(CSV_Printer, CellForms) {
  const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
  struct Case {
    std::function<bool(Query_Result_Printer&)> cell;
    std::string expected;
  } cases[] = {
      {[](auto& p) { return p.print_int(0, "n", -5); }, "-5"},
      {[](auto& p) { return p.print_int(0, "n", LLONG_MIN); }, "-9223372036854775808"},
      {[](auto& p) { return p.print_uint(0, "n", ULLONG_MAX); }, "18446744073709551615"},
      {[](auto& p) { return p.print_double(0, "n", 1.5); }, "1.500000"},
      {[](auto& p) { return p.print_double(0, "n", -1e20); }, "-100000000000000000000.000000"},
      {[](auto& p) { return p.print_double(0, "n", -std::numeric_limits<double>::infinity()); }, "-inf"},
      {[](auto& p) { return p.print_bool(0, "n", true); }, "true"},
      {[](auto& p) { return p.print_bool(0, "n", false); }, "false"},
      {[](auto& p) { return p.print_null(0, "n"); }, "null"},
      {[](auto& p) { return p.print_cstr(0, "s", "plain text", 10); }, "plain text"},
      {[](auto& p) { return p.print_cstr(0, "s", "名字", 6); }, "名字"},
      {[](auto& p) { return p.print_cstr(0, "s", "abc", 0); }, ""},
      {[](auto& p) { return p.print_cstr(0, "s", nullptr, 3); }, ""},
      {[](auto& p) { return p.print_str(0, "s", std::string("a\0b", 3)); }, std::string("a\0b", 3)},
      // Texts a strict reader would split or misread are quoted, inner quotes doubled.
      {[](auto& p) { return p.print_cstr(0, "s", "a,b", 3); }, "\"a,b\""},
      {[](auto& p) { return p.print_cstr(0, "s", "say \"hi\"", 8); }, "\"say \"\"hi\"\"\""},
      {[](auto& p) { return p.print_cstr(0, "s", "l1\nl2", 5); }, "\"l1\nl2\""},
      {[](auto& p) { return p.print_cstr(0, "s", "cr\r", 3); }, "\"cr\r\""},
      {[](auto& p) { return p.print_cstr(0, "s", "it's", 4); }, "it's"},
      // The formula guard: a space in front, inner double quotes doubled, all else kept.
      {[](auto& p) { return p.print_cstr(0, "s", "-5", 2); }, "\" -5\""},
      {[](auto& p) { return p.print_cstr(0, "s", "+1", 2); }, "\" +1\""},
      {[](auto& p) { return p.print_cstr(0, "s", "@sum", 4); }, "\" @sum\""},
      {[](auto& p) { return p.print_cstr(0, "s", "=x''y", 5); }, "\" =x''y\""},
      {[](auto& p) { return p.print_cstr(0, "s", "=a'\"'b\"", 7); }, "\" =a'\"\"'b\"\"\""},
      {[](auto& p) { return p.print_cstr(0, "s", "=1,2\n3", 6); }, "\" =1,2\n3\""},
      // Numbers given as text are numbers: never guarded; text that is not a number is text.
      {[](auto& p) { return p.print_number(0, "m", "-0.5", 4); }, "-0.5"},
      {[](auto& p) { return p.print_number(0, "m", "-1e+10", 6); }, "-1e+10"},
      {[](auto& p) { return p.print_number(0, "m", "-x,y", 4); }, "\" -x,y\""},
      {[&](auto& p) { return p.print_custr(0, "b", bytes, 0); }, "x''"},
      {[&](auto& p) { return p.print_custr(0, "b", bytes, 3); }, "x'00abff'"},
      // JSON cells follow the quoting rule of text.
      {[](auto& p) { return p.print_json(0, "j", Value(json_spirit::Object{{"a", Value(1)}})); }, "\"{\"\"a\"\":1}\""},
      {[](auto& p) { return p.print_json(0, "j", Value(json_spirit::Array{Value(1), Value(2)})); }, "\"[1,2]\""},
      {[](auto& p) { return p.print_json(0, "j", Value(json_spirit::Array{})); }, "[]"},
      {[](auto& p) { return p.print_json(0, "j", Value(42)); }, "42"},
      // Names are quoted like text but never guarded.
      {[](auto& p) { return p.print_name(0, "a,b"); }, "\"a,b\""},
      {[](auto& p) { return p.print_name(0, "=x"); }, "=x"},
      {[](auto& p) { return p.print_name(0, nullptr); }, ""},
  };
  for (const Case& c : cases) {
    // After a first cell (separator due) and at the start of a line.
    EXPECT_EQ(print_csv([&](Query_Result_Printer& p) {
                p.start_array();
                EXPECT_TRUE(p.print_int(0, "first", 0));
                EXPECT_TRUE(c.cell(p));
                p.end_array();
                p.start_array();
                EXPECT_TRUE(c.cell(p));
                p.end_array();
              }),
              BOM + "0," + c.expected + "\n" + c.expected + "\n");
  }
}

TEST(CSV_Printer, SeparatorCharactersInTextAreQuoted) {
  EXPECT_EQ(print_csv([](Query_Result_Printer& p) {
              p.start_array();
              p.print_cstr(0, "s", "a,b", 3);
              p.print_cstr(1, "s", "a;b", 3);
              p.end_array();
            }, ";"),
            BOM + "a,b;\"a;b\"\n");
  // A separator of several characters: any of its characters would blur the cell boundary.
  EXPECT_EQ(print_csv([](Query_Result_Printer& p) {
              p.start_array();
              p.print_cstr(0, "s", "a|", 2);
              p.print_cstr(1, "s", "b", 1);
              p.end_array();
            }, "||"),
            BOM + "\"a|\"||b\n");
}

TEST(CSV_Printer, NestedContainersBecomeOneJSONCell) {
  EXPECT_EQ(print_csv([](Query_Result_Printer& p) {
              Printer_Array_Guard doc(p);
              p.start_array();
              EXPECT_TRUE(p.print_int(0, "id", 1));
              EXPECT_TRUE(p.start_map());
              EXPECT_TRUE(p.print_key(-1, "a"));
              EXPECT_TRUE(p.print_int(-1, "a", 1));
              EXPECT_TRUE(p.print_key(-1, "b"));
              EXPECT_TRUE(p.start_array());
              EXPECT_TRUE(p.print_cstr(-1, "b", "x,\"y", 4));
              EXPECT_TRUE(p.print_null(-1, "b"));
              EXPECT_TRUE(p.end_array());
              EXPECT_TRUE(p.end_map());
              EXPECT_TRUE(p.print_int(1, "n", 2));
              EXPECT_TRUE(p.start_array());
              EXPECT_TRUE(p.end_array());
              p.end_array();
            }),
            BOM + "1,\"{\"\"a\"\":1,\"\"b\"\":[\"\"x,\\\"\"y\"\",null]}\",2,[]\n\n");
}

TEST(CSV_Printer, StrictReaderReadsEveryCellBack) {
  std::vector<std::string> texts = {
      "plain", "a,b", "say \"hi\"", "\"", "\"\"", "line1\nline2", "crlf\r\n", "lone\rcr", " lead", "trail ",
      "名字,“引号”", "tab\there", "", "'single'", "\xff\xfe not UTF-8", "a\"b,c\nd", ";", "\"a\"", "x\n"};
  std::mt19937 rng(7);
  const std::string alphabet = ",\"\n\r a'\t;\xc3\xa9\xff-=+@";
  for (int i = 0; i < 200; ++i) {
    std::string s;
    std::size_t len = rng() % 12;
    for (std::size_t k = 0; k < len; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
    texts.push_back(s);
  }
  Table t{{"id", "text, with comma", "q\"uote", "bin"}, {}};
  for (std::size_t i = 0; i < texts.size(); ++i)
    t.rows.push_back({Cell::integer(static_cast<long long>(i)), Cell::text(texts[i]),
                      Cell::text(texts[texts.size() - 1 - i]), Cell::binary(texts[i])});
  for (const char* sep : {",", ";", "\t"}) {
    std::string doc = print_csv([&](Query_Result_Printer& p) {
      Printer_Array_Guard guard(p);
      ASSERT_TRUE(gen_rows_with_col_names(p, t));
    }, sep);
    std::vector<std::vector<std::string>> rows;
    std::string error;
    ASSERT_TRUE(read_csv(doc, sep[0], rows, error)) << error;
    ASSERT_EQ(rows.size(), t.rows.size() + 2);  // names, rows, the guard's empty line
    EXPECT_EQ(rows[0], t.names);
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
      ASSERT_EQ(rows[i + 1].size(), 4u) << i;
      EXPECT_EQ(rows[i + 1][0], std::to_string(i));
      EXPECT_EQ(rows[i + 1][1], guarded(texts[i])) << i;
      EXPECT_EQ(rows[i + 1][2], guarded(texts[texts.size() - 1 - i])) << i;
      EXPECT_EQ(rows[i + 1][3], "x'" + to_hex(texts[i]) + "'") << i;
    }
    EXPECT_TRUE(rows.back().empty());
  }
}

TEST(CSV_Printer, StrictReaderReadsGuardedCellsBackWithOnlyTheSpaceAdded) {
  // Every guard character, quotes of both kinds alone and in runs, separators and line breaks
  // inside: the reader gets " " + the text, every other byte as stored.
  const std::string texts[] = {
      "=1+1", "-2", "+3", "@x", "-it's", "-a''b", "=\"", "=\"\"", "-\"\"\"x\"", "@x'y\"z", "+''\"\"'",
      "=a,b\nc\rd", "-\r\n", "=HYPERLINK(\"http://x\",\"y\")", "-;\t;", "=\xc3\xa9\xff", "-", "@'",
  };
  Table t{{"v", "w"}, {}};
  for (const std::string& text : texts) t.rows.push_back({Cell::text(text), Cell::integer(1)});
  for (const char* sep : {",", ";", "\t"}) {
    std::string doc = print_csv([&](Query_Result_Printer& p) { ASSERT_TRUE(gen_rows(p, t, false)); }, sep);
    std::vector<std::vector<std::string>> rows;
    std::string error;
    ASSERT_TRUE(read_csv(doc, sep[0], rows, error)) << error;
    ASSERT_EQ(rows.size(), std::size(texts));
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(rows[i], (std::vector<std::string>{" " + texts[i], "1"})) << sep << " " << i;
  }
}

TEST(CSV_Printer, StrictReaderReadsJSONCellsBackAsCompactJSON) {
  const Value values[] = {
      Value(json_spirit::Object{{"a", Value(1)}, {"b,c", Value("x\"y")}}),
      Value(json_spirit::Array{Value("line\nbreak\r"), Value(), Value(true), Value("semi;colon\ttab")}),
      Value("a,b"),
      Value(json_spirit::Array{}),
      Value(-1.5),
  };
  for (const char* sep : {",", ";", "\t"}) {
    // Each value twice: sent whole, and streamed inside a map opened at line level.
    std::string doc = print_csv([&](Query_Result_Printer& p) {
      Printer_Array_Guard document(p);
      for (const Value& v : values) {
        Printer_Array_Guard line(p);
        ASSERT_TRUE(p.print_json(0, "j", v));
        ASSERT_TRUE(p.start_map());
        ASSERT_TRUE(p.print_key(-1, "v"));
        ASSERT_TRUE(p.print_json(-1, "v", v));
        ASSERT_TRUE(p.end_map());
      }
    }, sep);
    std::vector<std::vector<std::string>> rows;
    std::string error;
    ASSERT_TRUE(read_csv(doc, sep[0], rows, error)) << error;
    ASSERT_EQ(rows.size(), std::size(values) + 1);  // the document's close ends an empty line
    for (std::size_t i = 0; i < std::size(values); ++i) {
      std::string json = json_spirit::JSON_Dump(values[i], false).str();
      EXPECT_EQ(rows[i], (std::vector<std::string>{json, "{\"v\":" + json + "}"})) << sep << " " << i;
    }
  }
}

TEST(CSV_Printer, RefusedWritesStopGeneration) {
  Table t{{"id", "name", "x"},
          {{Cell::integer(1), Cell::text("a,b"), Cell::real(0.5)},
           {Cell::integer(2), Cell::text("=x'"), Cell::binary("\x01\x02")},
           {Cell::null(), Cell::text(""), Cell::text("plain")}}};
  auto run = [&](Query_Result_Printer& p) {
    Printer_Array_Guard doc(p);
    if (!gen_rows_with_col_names(p, t)) return false;
    // A row carrying JSON, the way a result handler's translations send it. The streamed cell
    // comes last, so its close is the only call that can report its bytes refused.
    p.start_array();
    if (!p.print_int(0, "id", 3)) return false;
    if (!p.print_json(1, "j", Value(json_spirit::Object{{"a", Value(1)}}))) return false;
    if (!p.print_name(2, "name")) return false;
    if (!p.start_map()) return false;
    if (!p.print_key(-1, "k")) return false;
    if (!p.print_cstr(-1, "k", "v,w", 3)) return false;
    if (!p.end_map()) return false;
    p.end_array();
    return true;
  };
  std::string full = print_csv(run);
  // Every write is checked by the call making it or, once the stream refuses everything, by
  // the next checked one; only the line ends of the last row and of the document are not.
  const std::size_t needed = full.size() - 2;
  for (std::size_t limit = 0; limit <= full.size(); ++limit) {
    Limited_IO io(limit);
    bool ok;
    {
      Query_Result_CSV_Printer p(io);
      ok = run(p);
    }
    EXPECT_EQ(ok, limit >= needed) << "limit " << limit;
    EXPECT_EQ(io.data(), full.substr(0, io.data().size())) << "limit " << limit;
  }
}

TEST(CSV_Printer, RefusedJSONCellIsReportedByItsClose) {
  const std::string cell = "\"{\"\"a\"\":[1]}\"";
  for (std::size_t room : {cell.size(), cell.size() - 1}) {
    Limited_IO io(BOM.size() + 2 + room);
    Query_Result_CSV_Printer p(io);
    p.start_array();
    p.start_array();
    EXPECT_TRUE(p.print_int(0, "id", 0));
    EXPECT_TRUE(p.start_map());
    EXPECT_TRUE(p.print_key(-1, "a"));
    EXPECT_TRUE(p.start_array());
    EXPECT_TRUE(p.print_int(-1, "a", 1));
    EXPECT_TRUE(p.end_array());
    EXPECT_FALSE(p.print_int(-1, "b", 2));  // the generator's status: a key is due
    // Only the separator has gone out; the cell waits for its close and goes in one piece.
    EXPECT_EQ(io.data(), BOM + "0,");
    EXPECT_EQ(p.end_map(), room == cell.size()) << room;
    EXPECT_EQ(io.data(), BOM + "0," + (room == cell.size() ? cell : "")) << room;
  }
}

TEST(CSV_Printer, AnyBytesGiveADocumentTheStrictReaderAccepts) {
  std::mt19937 rng(99);
  Table t;
  for (int c = 0; c < 3; ++c) t.names.push_back(random_bytes(rng, 8));
  for (int r = 0; r < 300; ++r) t.rows.push_back({Cell::text(random_bytes(rng, 16)), Cell::binary(random_bytes(rng, 8)), Cell::text(random_bytes(rng, 4))});
  std::string doc = print_csv([&](Query_Result_Printer& p) {
    Printer_Array_Guard guard(p);
    ASSERT_TRUE(gen_rows_with_col_names(p, t));
  });
  std::vector<std::vector<std::string>> rows;
  std::string error;
  ASSERT_TRUE(read_csv(doc, ',', rows, error)) << error;
  ASSERT_EQ(rows.size(), t.rows.size() + 2);
  for (std::size_t c = 0; c < 3; ++c) {
    std::string name = t.names[c].c_str();  // a name ends at its first NUL
    EXPECT_EQ(rows[0][c], name);
  }
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    ASSERT_EQ(rows[r + 1].size(), 3u) << r;
    for (std::size_t c : {0u, 2u}) EXPECT_EQ(rows[r + 1][c], guarded(t.rows[r][c].s)) << r << " " << c;
    EXPECT_EQ(rows[r + 1][1], "x'" + to_hex(t.rows[r][1].s) + "'");
  }
}

// The text of a null cell is the caller's: quoted only when the separator, a quote or a line end
// would split it, never formula-guarded; inside a JSON cell a null stays a JSON null.
TEST(CSV_Printer, NullTextIsTheCallersCell) {
  struct Case {
    const char* text;
    std::string cell;
  } cases[] = {{"null", "null"}, {"", ""}, {"NULL", "NULL"}, {"-", "-"}, {"a,b", "\"a,b\""}, {"say \"x\"", "\"say \"\"x\"\"\""}};
  for (const Case& c : cases) {
    plinth::Memory_IO io;
    {
      Query_Result_CSV_Printer p(io);
      p.null_text(c.text);
      Printer_Array_Guard doc(p);
      p.start_array();
      EXPECT_TRUE(p.print_null(0, "a"));
      EXPECT_TRUE(p.print_int(1, "b", 1));
      EXPECT_TRUE(p.start_array());
      EXPECT_TRUE(p.print_null(-1, "c"));
      EXPECT_TRUE(p.end_array());
      p.end_array();
    }
    EXPECT_EQ(io.data(), BOM + c.cell + ",1,[null]\n\n") << c.text;
  }
}

// The forms for programs rather than spreadsheets: no byte order mark, texts as stored.
TEST(CSV_Printer, PlainFlagsDropTheByteOrderMarkAndTheGuard) {
  using P = Query_Result_CSV_Printer;
  auto line = [](Query_Result_Printer& p) {
    Printer_Array_Guard row(p);
    p.print_cstr(0, "a", "-5", 2);
    p.print_cstr(1, "b", "=a,\"b\"", 6);
    p.print_cstr(2, "c", "", 0);
    p.print_name(3, "");
    p.print_cstr(4, "d", "a b", 3);
  };
  EXPECT_EQ(print_csv([](Query_Result_Printer&) {}, nullptr, P::NO_BYTE_ORDER_MARK), "");
  EXPECT_EQ(print_csv(line, nullptr, P::NO_BYTE_ORDER_MARK), "\" -5\",\" =a,\"\"b\"\"\",,,a b\n");
  EXPECT_EQ(print_csv(line, nullptr, P::NO_FORMULA_GUARD), BOM + "-5,\"=a,\"\"b\"\"\",,,a b\n");
  EXPECT_EQ(print_csv(line, nullptr, P::NO_BYTE_ORDER_MARK | P::NO_FORMULA_GUARD | P::QUOTE_WIDELY),
            "-5,\"=a,\"\"b\"\"\",\"\",\"\",\"a b\"\n");
  // The close of a document adds no empty line; the close of a line sent without a document
  // still ends it.
  auto document = [&](Query_Result_Printer& p) {
    Printer_Array_Guard doc(p);
    line(p);
    line(p);
  };
  const std::string cells = "\" -5\",\" =a,\"\"b\"\"\",,,a b\n";
  EXPECT_EQ(print_csv(document, nullptr, P::NO_BYTE_ORDER_MARK), cells + cells + "\n");
  EXPECT_EQ(print_csv(document, nullptr, P::NO_BYTE_ORDER_MARK | P::NO_DOCUMENT_END_LINE), cells + cells);
  EXPECT_EQ(print_csv(line, nullptr, P::NO_BYTE_ORDER_MARK | P::NO_DOCUMENT_END_LINE), cells);
  EXPECT_EQ(print_csv([](Query_Result_Printer& p) { Printer_Array_Guard doc(p); }, nullptr,
                      P::NO_BYTE_ORDER_MARK | P::NO_DOCUMENT_END_LINE),
            "\n");
}

// With all the flags, an empty null text and round-trip doubles the bytes are those of the
// sqlite3 shell's CSV mode with a header, for the same rows read from a real database file.
TEST(CSV_Printer, PlainFormMatchesTheSqlite3ShellsCSV) {
  const std::string texts[] = {"plain", "a b", " lead", "it's", "say \"hi\"", "a,b", "l1\nl2", "cr\r\n", "tab\tx",
                               "", "-5", "=1+1", "@x", "+1", "\xc3\xa9t\xc3\xa9", "\xff\xfe", "del\x7f", "semi;colon",
                               "\"", "''", "x"};
  Table t{{"id", "text value", "\xe5\x90\x8d", "r"}, {}};
  std::string sql = "CREATE TABLE t(id INTEGER, a TEXT, b TEXT, r REAL);\n";
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const std::string& other = texts[std::size(texts) - 1 - i];
    const double real = i % 3 == 0 ? 1.5 : i % 3 == 1 ? -0.25 : 1024.125;
    const long long id = i == 0 ? LLONG_MIN : static_cast<long long>(i) - 5;
    t.rows.push_back({Cell::integer(id), Cell::text(texts[i]), i % 4 == 1 ? Cell::null() : Cell::text(other), Cell::real(real)});
    sql += "INSERT INTO t VALUES(" + (i == 0 ? std::string("-9223372036854775808") : std::to_string(id)) + ", CAST(X'" +
           to_hex(texts[i]) + "' AS TEXT), " + (i % 4 == 1 ? std::string("NULL") : "CAST(X'" + to_hex(other) + "' AS TEXT)") +
           ", " + (i % 3 == 0 ? "1.5" : i % 3 == 1 ? "-0.25" : "1024.125") + ");\n";
  }
  test_support::Temp_Dir dir;
  std::string script = dir.write("fill.sql", sql);
  int status = 0;
  run_command("sqlite3 " + dir.file("t.db") + " < " + script, status);
  ASSERT_EQ(status, 0);
  std::string expected = run_command("sqlite3 -csv -header " + dir.file("t.db") +
                                         " 'SELECT id, a AS \"text value\", b AS \"\xe5\x90\x8d\", r FROM t ORDER BY rowid'",
                                     status);
  ASSERT_EQ(status, 0);
  for (const char* sep : {",", ";"}) {
    plinth::Memory_IO io;
    {
      Query_Result_CSV_Printer p(io, sep, Query_Result_CSV_Printer::NO_BYTE_ORDER_MARK | Query_Result_CSV_Printer::NO_FORMULA_GUARD |
                                              Query_Result_CSV_Printer::QUOTE_WIDELY |
                                              Query_Result_CSV_Printer::NO_DOCUMENT_END_LINE);
      p.null_text("");
      p.round_trip_doubles(true);
      Printer_Array_Guard document(p);
      ASSERT_TRUE(gen_rows_with_col_names(p, t));
    }
    if (std::string(sep) == ",") {
      EXPECT_EQ(io.data(), expected);
    } else {
      std::string semi = run_command("sqlite3 -csv -header -separator ';' " + dir.file("t.db") +
                                         " 'SELECT id, a AS \"text value\", b AS \"\xe5\x90\x8d\", r FROM t ORDER BY rowid'",
                                     status);
      EXPECT_EQ(io.data(), semi);
    }
    // And a strict reader gets every text back as stored.
    std::vector<std::vector<std::string>> rows;
    std::string error;
    ASSERT_TRUE(read_csv(io.data(), sep[0], rows, error, false)) << error;
    ASSERT_EQ(rows.size(), t.rows.size() + 1);
    for (std::size_t i = 0; i < t.rows.size(); ++i) EXPECT_EQ(rows[i + 1][1], texts[i]) << i;
  }
}
