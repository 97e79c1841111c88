// Doubles through every output format: the round-trip form reads back bit-identical, the
// six-decimal form stays the printers' default, and NaN and the infinities get the same treatment
// in every run. Also: a refused write in the middle of a buffered JSON output stops generation.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <yajl/yajl_gen.h>

#include "models/database/sql/printers/query_result_csv_printer.h"
#include "models/database/sql/printers/query_result_pipe_printer.h"
#include "models/database/sql/printers/query_result_uof_printer.h"
#include "models/database/sql/printers/query_result_xml_printer.h"
#include "models/database/sql/printers/query_result_yajl_printer.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/io_base.h"
#include "support/printer_fixture.h"

using database::sql::Query_Result_CSV_Printer;
using database::sql::Query_Result_Printer;
using database::sql::Query_Result_UOF_Printer;
using database::sql::Query_Result_XML_Printer;
using database::sql::Query_Result_YAJL_Printer;

namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Values whose shortest text is easy to get wrong: a long fraction, tiny and huge magnitudes,
// negative zero, the ends of the normal and subnormal ranges, the last digit that matters.
const std::vector<double> AWKWARD = {
    0.1, 1.0 / 3, 2.0 / 3, 1e-9, 1e300, -1e-300, -0.0, 0.0, 100.0, 1e21, 1e22, 123456789012345680.0,
    DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, std::nextafter(DBL_MIN, 0.0), 5e-324, 0.30000000000000004,
    9007199254740993.0, 2.2250738585072011e-308, 1.7976931348623157e308, 4.35, 0.000001, 0.0000005,
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

double read_back(const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  EXPECT_EQ(*end, '\0') << "'" << text << "' is not one number";
  return v;
}

// Prints the values as one row (an array of doubles) and returns the texts the format gives them.
using Extract = std::vector<std::string> (*)(const std::string& output);

std::vector<std::string> all_matches(const std::string& text, const std::regex& re) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

std::vector<std::string> csv_cells(const std::string& out) {
  std::string line = out.substr(3);  // byte order mark
  while (!line.empty() && line.back() == '\n') line.pop_back();
  std::vector<std::string> cells;
  std::size_t start = 0;
  for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
    cells.push_back(line.substr(start, comma - start));
  }
  cells.push_back(line.substr(start));
  return cells;
}

std::vector<std::string> xml_values(const std::string& out) {
  static const std::regex re("<v>([^<]*)</v>");
  return all_matches(out, re);
}

std::vector<std::string> uof_values(const std::string& out) {
  static const std::regex re("<\xE5\xAD\x97:\xE6\x96\x87\xE6\x9C\xAC\xE4\xB8\xB2>([^<]*)</");  // text run
  return all_matches(out, re);
}

// One row of doubles through a stream printer; the texts the format gave them.
std::vector<std::string> print_row(const std::string& format, const std::vector<double>& values, bool round_trip) {
  plinth::Memory_IO io;
  {
    std::unique_ptr<Query_Result_Printer> p;
    if (format == "csv") {
      auto* csv = new Query_Result_CSV_Printer(io);
      csv->round_trip_doubles(round_trip);
      p.reset(csv);
    } else if (format == "xml") {
      auto* xml = new Query_Result_XML_Printer(io, "r", "v", 0);
      xml->round_trip_doubles(round_trip);
      p.reset(xml);
    } else {
      auto* uof = new Query_Result_UOF_Printer(io, 0);
      uof->round_trip_doubles(round_trip);
      p.reset(uof);
    }
    EXPECT_TRUE(p->start_array());  // the document (worksheet content)
    EXPECT_TRUE(p->start_array());  // the row
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(p->print_double(static_cast<int>(i), "d", values[i]));
    EXPECT_TRUE(p->end_array());
    EXPECT_TRUE(p->end_array());
  }
  if (format == "csv") return csv_cells(io.data());
  return format == "xml" ? xml_values(io.data()) : uof_values(io.data());
}

}  // namespace

TEST(Round_Trip_Doubles, StreamPrintersReadBackBitIdenticalAndSpellTheSpecialValues) {
  std::vector<double> values = AWKWARD;
  values.insert(values.end(), {INF, -INF, NaN});
  for (const char* format : {"csv", "xml", "uof"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> texts = print_row(format, values, true);
    ASSERT_EQ(texts.size(), values.size());
    for (std::size_t i = 0; i < AWKWARD.size(); ++i) {
      EXPECT_TRUE(same_bits(read_back(texts[i]), AWKWARD[i])) << texts[i];
    }
    // The special values keep the spelling of the six-decimal form (printf's).
    EXPECT_EQ(texts[AWKWARD.size()], "inf");
    EXPECT_EQ(texts[AWKWARD.size() + 1], "-inf");
    EXPECT_EQ(texts[AWKWARD.size() + 2], "nan");
    EXPECT_EQ(texts[0], "0.1");
  }
}

TEST(Round_Trip_Doubles, SixDecimalsStayTheStreamPrintersDefault) {
  for (const char* format : {"csv", "xml", "uof"}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(print_row(format, {1e-9, 0.1, -0.0, 1.0 / 3, INF, NaN}, false),
              (std::vector<std::string>{"0.000000", "0.100000", "-0.000000", "0.333333", "inf", "nan"}));
  }
}

TEST(Round_Trip_Doubles, JSONReadsBackBitIdenticalAndRefusesWhatItCannotSpell) {
  yajl_gen g = yajl_gen_alloc(nullptr);
  {
    Query_Result_YAJL_Printer p(g);
    ASSERT_TRUE(p.start_array());
    for (double v : AWKWARD) EXPECT_TRUE(p.print_double(0, "d", v)) << v;
    // JSON has no spelling for these: the printer refuses them rather than writing another
    // value, so generation stops and the caller reports it.
    for (double v : {INF, -INF, NaN}) EXPECT_FALSE(p.print_double(0, "d", v));
    ASSERT_TRUE(p.end_array());
  }
  const unsigned char* buf = nullptr;
  size_t len = 0;
  yajl_gen_get_buf(g, &buf, &len);
  const std::string text(reinterpret_cast<const char*>(buf), len);
  yajl_gen_free(g);

  // Read by the JSON library (a strict reader) and compared bit by bit; every value reads back
  // as a real, never as an integer.
  json_spirit::Value parsed;
  ASSERT_TRUE(json_spirit::loads_json(text, parsed)) << text;
  const json_spirit::Array& arr = parsed.get_array();
  ASSERT_EQ(arr.size(), AWKWARD.size());
  for (std::size_t i = 0; i < AWKWARD.size(); ++i) {
    ASSERT_EQ(arr[i].type(), json_spirit::real_type) << text;
    EXPECT_TRUE(same_bits(arr[i].get_real(), AWKWARD[i])) << AWKWARD[i];
  }
  EXPECT_EQ(text.substr(0, 25), "[0.1,0.3333333333333333,0");
}

TEST(Round_Trip_Doubles, JSONValuesWrittenByTheJSONLibraryReadBackBitIdentical) {
  json_spirit::Array arr;
  for (double v : AWKWARD) arr.push_back(json_spirit::Value(v));
  arr.push_back(json_spirit::Value(INF));
  arr.push_back(json_spirit::Value(NaN));
  const std::string text = json_spirit::JSON_Dump(json_spirit::Value(arr), false).str();
  json_spirit::Value parsed;
  ASSERT_TRUE(json_spirit::loads_json(text, parsed)) << text;
  const json_spirit::Array& back = parsed.get_array();
  ASSERT_EQ(back.size(), AWKWARD.size() + 2);
  for (std::size_t i = 0; i < AWKWARD.size(); ++i) {
    EXPECT_TRUE(same_bits(back[i].get_real(), AWKWARD[i])) << AWKWARD[i];
  }
  // A stored value (configuration, key-value data) is written whole: the special values, which
  // no JSON reader would take back, become null.
  EXPECT_EQ(back[AWKWARD.size()].type(), json_spirit::null_type);
  EXPECT_EQ(back[AWKWARD.size() + 1].type(), json_spirit::null_type);
}

TEST(JSON_Output, ARefusedWriteMidwayStopsTheGenerationWhereItHappens) {
  test_support::Table table{{"id", "x", "s"}, {}};
  for (int i = 0; i < 100000; ++i) {
    table.rows.push_back({test_support::Cell::integer(i), test_support::Cell::real(i / 3.0),
                          test_support::Cell::text("twenty bytes of text")});
  }
  // Counts the rows that went through before the refusal stopped the run.
  struct Counting_Printer : database::sql::Query_Result_Pipe_Printer {
    using Query_Result_Pipe_Printer::Query_Result_Pipe_Printer;
    bool end_array() override {
      ++closed;
      return Query_Result_Pipe_Printer::end_array();
    }
    int closed = 0;
  };
  // Through YAJL's print callback into the file stream, which gathers small writes; and with the
  // generator gathering its own text, which the printer writes in large pieces. Either way the
  // device refuses the first piece.
  for (bool callback : {true, false}) {
    SCOPED_TRACE(callback ? "print callback" : "generator buffer");
    plinth::File_IO io;
    ASSERT_TRUE(io.open_write("/dev/full"));
    yajl_gen g = yajl_gen_alloc(nullptr);
    if (callback) {
      yajl_gen_config(g, yajl_gen_print_callback, &plinth::IO_Base::yajl_print, static_cast<plinth::IO_Base*>(&io));
    }
    {
      Query_Result_YAJL_Printer p(g, &io);
      Counting_Printer counting(&p);
      ASSERT_TRUE(p.start_array());  // one document
      EXPECT_FALSE(test_support::gen_rows(counting, table, false));
      // A 64 KiB piece holds about a thousand rows; nothing near the whole table was made.
      EXPECT_GT(counting.closed, 100);
      EXPECT_LT(counting.closed, 5000);
      // Every later operation answers false as well, and so does the final flush.
      EXPECT_FALSE(p.print_int(0, "id", 1));
      EXPECT_FALSE(p.end_array());
      EXPECT_FALSE(p.flush());
    }
    yajl_gen_free(g);
    io.close();
  }
}

TEST(JSON_Output, GeneratorBufferModeWritesEverythingInLargePieces) {
  struct Counting_IO : plinth::Memory_IO {
    bool write(const void* data, unsigned long long len) override {
      ++writes;
      return Memory_IO::write(data, len);
    }
    int writes = 0;
  } io;
  yajl_gen g = yajl_gen_alloc(nullptr);
  {
    Query_Result_YAJL_Printer p(g, &io);
    ASSERT_TRUE(p.start_array());
    for (int i = 0; i < 50000; ++i) ASSERT_TRUE(p.print_int(0, "i", i));
    ASSERT_TRUE(p.end_array());
    EXPECT_TRUE(p.flush());
  }
  yajl_gen_free(g);
  json_spirit::Value parsed;
  ASSERT_TRUE(json_spirit::loads_json(io.data(), parsed));
  ASSERT_EQ(parsed.get_array().size(), 50000u);
  EXPECT_EQ(parsed.get_array()[49999].get_int64(), 49999);
  // About 340 KB of text in 64 KiB pieces.
  EXPECT_LE(io.writes, 7);
}

TEST(JSON_Output, WithoutAWatchedStreamOnlyTheGeneratorDecides) {
  test_support::Limited_IO io(4);
  yajl_gen g = yajl_gen_alloc(nullptr);
  yajl_gen_config(g, yajl_gen_print_callback, &plinth::IO_Base::yajl_print, static_cast<plinth::IO_Base*>(&io));
  {
    Query_Result_YAJL_Printer unwatched(g);
    EXPECT_TRUE(unwatched.start_array());
    EXPECT_TRUE(unwatched.print_cstr(0, "s", "longer than four bytes", 22));
  }
  EXPECT_TRUE(io.failed());
  {
    Query_Result_YAJL_Printer watched(g, &io);
    EXPECT_FALSE(watched.print_int(0, "i", 1));
  }
  yajl_gen_free(g);
}
