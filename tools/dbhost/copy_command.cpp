/*
 * Copies tables between two registered databases by planning every table up front and then
 * streaming rows. Row_Sink turns the library's result printer callbacks into one vector of bound
 * values per row, and each_row runs a query through it. list_tables and table_columns build the
 * plan from the source dialect's listing queries. cmd_copy then checks the plan, makes the missing
 * tables, and feeds each table's SELECT into a Multi_Rows_Inserter. A shared undo step is called
 * on every failure after the first write: it rolls back and drops the tables made.
 */
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "models/database/database.h"
#include "models/database/dialect.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/multi_rows_inserter.h"
#include "models/database/sql/printers/query_result_printer.h"
#include "models/database/sql/table.h"
#include "platform/vevaded/sql.h"
#include "tools/dbhost/cli.h"
#include "tools/dbhost/command_support.h"
#include "tools/dbhost/commands.h"

// dbhost copy: tables, with their columns and rows, from one registered SQL database to another.
//
// Every table is planned before anything is written: its columns' declared types are mapped to
// integer, real, text or blob (dates and times as text), and a type that has no such mapping
// refuses the copy, as does a destination table that is missing without --create. Tables
// --create makes are made first; then the rows of every table are streamed from a query on the
// source into the multi-row inserter on the destination inside one transaction on the
// destination, so a copy that fails leaves the destination's tables as they were (and drops
// the tables it made). Where CREATE TABLE is transactional the tables are made inside that
// transaction too, so that even a copy killed half-way leaves none behind.

namespace dbhost {

namespace {

using database::Database;
using vevaded::Binding_Value;

// Caps the values in one INSERT, so a table's rows per statement shrink as its column count grows.
constexpr unsigned VALUES_PER_STATEMENT = 30000;

// Receives a result row by row: the values of each row, as bound values, go to `row`.
class Row_Sink : public database::sql::Query_Result_Printer {
public:
  using Take = std::function<bool(std::vector<Binding_Value>&)>;
  // Keeps only `take`; the sink itself holds just the row being built.
  explicit Row_Sink(Take take) : take_(std::move(take)) {}

  const std::string& error() const { return error_; }

  // Every row comes as a top-level array of scalars, so an object anywhere is refused and ends the
  // query.
  bool start_map() override { return refuse("a nested value"); }
  bool end_map() override { return refuse("a nested value"); }
  bool start_array() override {
    ++depth_;
    // Depth 1 is the row itself; an array inside a row is refused.
    return depth_ == 1 || refuse("a nested value");
  }
  bool end_array() override {
    // Only closing the row's own array hands the values over; they are cleared afterwards, so
    // `take` may move from them.
    if (--depth_ != 0) return true;
    bool ok = take_(values_);
    values_.clear();
    return ok;
  }
  bool print_key(int, const char*) override { return true; }
  bool print_name(int, const char*) override { return true; }
  bool print_int(int, const char*, long long v) override { return put(Binding_Value(v)); }
  bool print_uint(int, const char*, unsigned long long v) override {
    // Values that do not fit a signed 64-bit integer stop the copy rather than wrap.
    if (v > static_cast<unsigned long long>(LLONG_MAX)) return refuse("an unsigned integer above the signed 64-bit range");
    return put(Binding_Value(static_cast<long long>(v)));
  }
  bool print_null(int, const char*) override { return put(Binding_Value::null()); }
  bool print_double(int, const char*, double v) override { return put(Binding_Value(v)); }
  // Booleans become the integers 1 and 0, as there is no boolean kind.
  bool print_bool(int, const char*, bool v) override { return put(Binding_Value(v ? 1 : 0)); }
  bool print_cstr(int, const char*, const char* s, unsigned long long len) override {
    // A null pointer becomes an empty string, not SQL NULL.
    return put(Binding_Value(std::string(s != nullptr ? s : "", s != nullptr ? static_cast<std::size_t>(len) : 0)));
  }
  bool print_custr(int, const char*, const unsigned char* data, unsigned long long len) override {
    return put(Binding_Value::blob(data, static_cast<std::size_t>(len)));
  }
  bool print_json(int, const char*, const json_spirit::Value&) override { return refuse("a JSON value"); }
  bool print_number(int, const char*, const char* text, unsigned long long len) override {
    std::string s(text, static_cast<std::size_t>(len));
    long long v = 0;
    // An exact number is kept only when parse_integer accepts its text as an integer; any other
    // text refuses the copy.
    if (!parse_integer(s, v)) return refuse("the exact number " + s);
    return put(Binding_Value(v));
  }

private:
  bool put(Binding_Value v) {
    values_.push_back(std::move(v));
    return true;
  }
  bool refuse(const std::string& what) {
    // Only the first refusal is kept, since later callbacks can refuse too.
    if (error_.empty()) error_ = "the source gave " + what + ", which has no column type here";
    return false;
  }

  Take take_;
  int depth_ = 0;
  std::vector<Binding_Value> values_;
  std::string error_;
};

// Runs `sql` on `conn` and hands each row to `take`; false with `error` set on failure.
bool each_row(database::sql::Connection& conn, const std::string& sql, const std::map<std::string, Binding_Value>& binds,
              const Row_Sink::Take& take, std::string& error) {
  Row_Sink sink(take);
  // GEN_ROWS makes the result arrive as per-row arrays, which the sink depends on.
  if (conn.query(sql, &binds, sink, database::sql::Connection::GEN_ROWS)) return true;
  // A refusal by the sink explains the failure better than the back end, so it wins; otherwise a
  // message already in `error` is kept.
  if (!sink.error().empty()) {
    error = sink.error();
  } else if (error.empty()) {
    error = "the query failed" + backend_reason(conn);
  }
  return false;
}

struct Column_Plan {
  std::string name;
  std::string declared;
  std::string kind;  // integer, real, text or blob
};

struct Table_Plan {
  std::string name;
  std::vector<Column_Plan> columns;
  bool exists = false;
};

// integer, real, text or blob for a declared type ("varchar(128)", "BIGINT UNSIGNED",
// "datetime"); empty when it has none of them. The classification is the library's, one for
// every back end.
std::string kind_of(const std::string& declared) {
  database::Dialect::Column_Kind kind;
  return database::Dialect::column_kind(declared, kind) ? database::Dialect::column_kind_name(kind) : std::string();
}

bool list_tables(database::sql::Connection& conn, std::vector<std::string>& out, std::string& error) {
  // A dialect without a listing query yields null, which is reported rather than run.
  const char* sql = database::Dialect::of(conn.db()).list_tables_sql;
  if (sql == nullptr) {
    error = "the back end cannot list its tables";
    return false;
  }
  return each_row(conn, sql, {}, [&out](std::vector<Binding_Value>& row) {
    // The first column of each row is the table name; empty rows add nothing.
    if (!row.empty()) out.push_back(row[0].text());
    return true;
  }, error);
}

bool table_columns(database::sql::Connection& conn, const std::string& table, std::vector<Column_Plan>& out,
                   std::string& error) {
  const char* sql = database::Dialect::of(conn.db()).table_columns_sql;
  if (sql == nullptr) {
    error = "the back end cannot list the columns of a table";
    return false;
  }
  return each_row(conn, sql, {{"t", Binding_Value(table)}}, [&out](std::vector<Binding_Value>& row) {
    // Rows with fewer than two columns (name, declared type) are skipped; a NULL type is planned
    // as an empty declared type.
    if (row.size() < 2) return true;
    Column_Plan c;
    c.name = row[0].text();
    c.declared = row[1].is_null() ? std::string() : row[1].text();
    c.kind = kind_of(c.declared);
    out.push_back(std::move(c));
    return true;
  }, error);
}

// The type word a column of `kind` gets in the destination's dialect (text for any other word).
const char* dialect_type(Database::Type db, const std::string& kind) {
  database::Dialect::Column_Kind k = database::Dialect::TEXT_COLUMN;
  // The returned flag is ignored, so `k` stays TEXT_COLUMN when the name is not recognised.
  database::Dialect::column_kind_of_name(kind, k);
  return database::Dialect::of(db).column_type(k);
}

std::string inner(const std::string& name) {
  // Keeps any escaping quote_identifier does inside the name but drops its first and last
  // characters, the outer quotes.
  std::string q = vevaded::SQL::quote_identifier(name);
  return q.substr(1, q.size() - 2);
}

}  // namespace

int cmd_copy(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("copy", args, from,
                            {{"table", 't', true}, {"create", 0, false}, {"replace", 0, false}, {"quiet", 'q', false}},
                            parsed);
  // A non-negative status means the parser already answered (help or a usage error).
  if (early >= 0) return early;
  if (parsed.positionals.size() != 2) {
    return usage_error("copy", parsed.positionals.size() < 2 ? "copy needs a source database SRC and a destination DST"
                                                             : "unexpected argument '" + parsed.positionals[2] + "'");
  }
  const std::string& src_name = parsed.positionals[0];
  const std::string& dst_name = parsed.positionals[1];
  // Copying a database onto itself would read and write the same tables in one transaction, so it
  // is refused.
  if (src_name == dst_name) return usage_error("copy", "the source and the destination are the same database");
  const bool create = parsed.has("create");
  const bool replace = parsed.has("replace");
  const bool quiet = parsed.has("quiet");
  std::vector<std::string> wanted = parsed.values("table");
  // Empty --table names are rejected before the library is started.
  for (const std::string& t : wanted) {
    if (t.empty()) return usage_error("copy", "--table needs a name");
  }

  int status = EXIT_OK;
  // Each call opens just the named database and hands over its schema key, so two calls open both
  // ends.
  if ((status = ctx.start(Open::NAMED, src_name)) != EXIT_OK) return status;
  if ((status = ctx.start(Open::NAMED, dst_name)) != EXIT_OK) return status;
  ACE_Intrusive_Auto_Ptr<database::sql::Connection> src = sql_connection(src_name, status);
  if (src.get() == nullptr) return status;
  ACE_Intrusive_Auto_Ptr<database::sql::Connection> dst = sql_connection(dst_name, status);
  if (dst.get() == nullptr) return status;
  const std::string failed = "copy from '" + src_name + "' to '" + dst_name + "' failed";

  // The plan: every table and column mapped, every destination table there or to be made.
  std::string error;
  std::vector<std::string> names;
  if (!list_tables(*src, names, error)) return fail_explained(EXIT_FAILED, failed + ": cannot list the tables: " + error);
  // Every --table name must be in the source's listing; the tables are then copied in the order
  // given.
  if (!wanted.empty()) {
    std::set<std::string> have(names.begin(), names.end());
    for (const std::string& t : wanted) {
      if (have.count(t) == 0) return fail(EXIT_FAILED, failed + ": '" + src_name + "' has no table '" + t + "'; nothing was copied");
    }
    names = wanted;
  }
  std::vector<Table_Plan> plan;
  for (const std::string& t : names) {
    Table_Plan p;
    p.name = t;
    if (!table_columns(*src, t, p.columns, error)) {
      return fail_explained(EXIT_FAILED, failed + ": cannot read the columns of '" + t + "': " + error);
    }
    for (const Column_Plan& c : p.columns) {
      if (c.kind.empty()) {
        return fail(EXIT_FAILED, failed + ": column '" + t + "." + c.name + "' has the type '" + c.declared +
                                     "', which has no integer, real, text or blob form; nothing was copied");
      }
    }
    // A false answer with a non-zero errnum is a failed lookup, not a missing table.
    p.exists = dst->table_exists(t);
    if (!p.exists && dst->errnum() != 0) {
      return fail_explained(EXIT_FAILED, failed + ": cannot look for table '" + t + "'" + backend_reason(*dst));
    }
    if (!p.exists && !create) {
      return fail(EXIT_FAILED, failed + ": '" + dst_name + "' has no table '" + t + "' (--create makes it); nothing was copied");
    }
    plan.push_back(std::move(p));
  }

  std::vector<std::string> made;
  // Rolls back first, so a DELETE or inserted rows are undone before the made tables are dropped;
  // where DDL is transactional the rollback has already removed them, and IF EXISTS keeps the DROP
  // harmless.
  auto undo = [&]() {
    if (dst->in_transaction()) dst->rollback();
    for (const std::string& t : made) dst->execute("DROP TABLE IF EXISTS " + vevaded::SQL::quote_identifier(t));
  };
  // Where the tables made take part in the transaction, they go with it even when the process
  // dies half-way; elsewhere (a CREATE ends the open transaction) they are made before it.
  const bool ddl_in_transaction = database::Dialect::of(dst->db()).transactional_ddl;
  // A failure here also undoes the tables already made outside the transaction.
  auto begin = [&]() {
    if (dst->begin(false)) return true;
    std::string reason = backend_reason(*dst);
    undo();
    fail_explained(EXIT_FAILED, failed + ": cannot start a transaction" + reason);
    return false;
  };
  // With transactional DDL the transaction starts before any CREATE; otherwise it starts after all
  // of them.
  if (ddl_in_transaction && !begin()) return EXIT_FAILED;
  for (const Table_Plan& p : plan) {
    if (p.exists) continue;
    std::vector<std::string> column_names;
    for (const Column_Plan& c : p.columns) column_names.push_back(inner(c.name));
    database::sql::Table table(inner(p.name));
    for (std::size_t i = 0; i < p.columns.size(); ++i) {
      // Each column gets the destination dialect's word for its planned kind.
      table.add_column(column_names[i].c_str(), dialect_type(dst->db().type(), p.columns[i].kind), nullptr);
    }
    std::ostringstream ddl;
    table.get_sql(dst->db(), ddl);
    if (!dst->execute(ddl.str())) {
      std::string reason = backend_reason(*dst);
      undo();
      return fail_explained(EXIT_FAILED, failed + ": cannot create table '" + p.name + "'" + reason + "; nothing was copied");
    }
    made.push_back(p.name);
  }

  // Progress lines carry carriage returns, so they are drawn only when stderr is a terminal.
  const bool progress = !quiet && isatty(STDERR_FILENO) == 1;
  const auto started = std::chrono::steady_clock::now();
  long long total = 0;
  if (!ddl_in_transaction && !begin()) return EXIT_FAILED;
  for (const Table_Plan& p : plan) {
    // --replace empties only tables that already existed (made ones start empty), inside the
    // transaction, so a later failure brings their rows back.
    if (replace && p.exists && !dst->execute("DELETE FROM " + vevaded::SQL::quote_identifier(p.name))) {
      std::string reason = backend_reason(*dst);
      undo();
      return fail_explained(EXIT_FAILED, failed + ": cannot empty table '" + p.name + "'" + reason + "; nothing was copied");
    }
    const std::size_t ncols = p.columns.size();
    // A table with no columns is created or emptied but has nothing to select.
    if (ncols == 0) continue;
    // For example, 7 columns give 30000 / 7 = 4285 rows, capped further by the dialect's
    // insert_rows; a table of over 30000 columns still gets 1 row.
    long long rows_per = std::min<long long>(database::Dialect::of(dst->db()).insert_rows,
                                             std::max<long long>(1, VALUES_PER_STATEMENT / ncols));
    // Room for one row more than a full batch, in values.
    database::sql::Multi_Rows_Inserter ins(*dst, p.name.c_str(), static_cast<unsigned>((rows_per + 1) * ncols));
    std::string select = "SELECT ";
    for (std::size_t i = 0; i < ncols; ++i) select += (i ? "," : "") + vevaded::SQL::quote_identifier(p.columns[i].name);
    select += " FROM " + vevaded::SQL::quote_identifier(p.name);
    long long rows = 0;
    auto shown = std::chrono::steady_clock::now();
    std::string why;
    std::size_t statement_bytes = 0;
    bool ok = each_row(*src, select, {}, [&](std::vector<Binding_Value>& row) {
      std::size_t bytes = 0;
      for (const Binding_Value& v : row) bytes += insert_value_bytes(v);
      // Pending rows are sent before a row that would push the statement past
      // INSERT_STATEMENT_BYTES; an empty batch still takes one oversized row.
      if (!ins.empty() && statement_bytes + bytes > INSERT_STATEMENT_BYTES) {
        if (!dst->execute(ins)) {
          why = "the destination refused rows" + backend_reason(*dst);
          return false;
        }
        ins.clear_entries();
        statement_bytes = 0;
      }
      const std::size_t before = ins.entries().size();
      if (!ins.new_row()) {
        why = "the destination refused rows" + backend_reason(*dst);
        return false;
      }
      // If new_row emptied the pending rows, the earlier rows no longer count, so the byte tally
      // restarts with this row.
      if (before > 0 && ins.entries().empty()) statement_bytes = 0;
      statement_bytes += bytes;
      // Values are matched to columns by position and set by name; extra values are ignored.
      for (std::size_t i = 0; i < ncols && i < row.size(); ++i) ins.set(p.columns[i].name, std::move(row[i]));
      ++rows;
      // Checked only every 1000 rows, and redrawn at most every 200 ms.
      if (progress && rows % 1000 == 0) {
        auto now = std::chrono::steady_clock::now();
        if (now - shown > std::chrono::milliseconds(200)) {
          shown = now;
          std::fprintf(stderr, "\rcopying %s: %lld rows", p.name.c_str(), rows);
        }
      }
      return true;
    }, error);
    // Sends the last, partly filled batch.
    if (ok && !ins.empty() && !dst->execute(ins)) {
      ok = false;
      why = "the destination refused rows" + backend_reason(*dst);
    }
    if (!ok) {
      if (progress) std::fprintf(stderr, "\n");
      undo();
      // No destination reason means the source read failed, so the reader's error explains it.
      if (why.empty()) why = "cannot read the rows: " + error;
      return fail_explained(EXIT_FAILED, failed + ": table '" + p.name + "': " + why + "; nothing was copied");
    }
    total += rows;
    if (progress) std::fprintf(stderr, "\rcopied %s: %lld row%s\n", p.name.c_str(), rows, rows == 1 ? "" : "s");
  }
  // Nothing is visible in the destination until this commit; a failed commit still undoes the
  // tables made.
  if (!dst->commit()) {
    std::string reason = backend_reason(*dst);
    undo();
    return fail_explained(EXIT_FAILED, failed + ": cannot commit" + reason + "; nothing was copied");
  }
  // The summary is printed even when stderr is not a terminal, unless --quiet.
  if (!quiet) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "copied %zu table%s, %lld row%s, from '%s' to '%s' in %.2f s\n", plan.size(),
                 plan.size() == 1 ? "" : "s", total, total == 1 ? "" : "s", src_name.c_str(), dst_name.c_str(), seconds);
  }
  return EXIT_OK;
}

}  // namespace dbhost
