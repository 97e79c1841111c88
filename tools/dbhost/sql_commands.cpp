#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <yajl/yajl_gen.h>

#include "models/database/database.h"
#include "models/database/dialect.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/legacy_cursor.h"
#include "models/database/sql/legacy_manager.h"
#include "models/database/sql/printers/query_result_csv_printer.h"
#include "models/database/sql/printers/query_result_uof_printer.h"
#include "models/database/sql/printers/query_result_xml_printer.h"
#include "models/database/sql/printers/query_result_yajl_printer.h"
#include "platform/vevaded/sql.h"
#include "platform/zudedoder/io_base.h"
#include "tools/dbhost/cli.h"
#include "tools/dbhost/command_support.h"
#include "tools/dbhost/commands.h"
#include "tools/dbhost/table_printer.h"

// The SQL commands: query and exec, on databases whose type is of the SQL kind.

namespace dbhost {

using database::Database;
using database::sql::Legacy_Cursor;

// An SQL connection to `name`, with the reason when there is none.
ACE_Intrusive_Auto_Ptr<database::sql::Connection> sql_connection(const std::string& name, int& status) {
  ACE_Intrusive_Auto_Ptr<database::sql::Connection> conn;
  const Database* db = find_database(name, status);
  if (db == nullptr) return conn;
  if (db->kind() != Database::KIND_SQL) {
    status = fail(EXIT_FAILED, "database '" + name + "' is not an SQL database (type " + type_name(db->type()) + ")");
    return conn;
  }
  database::sql::Legacy_Manager* legacy = database::sql::Legacy_Manager::instance();
  if (legacy == nullptr) {
    status = fail(EXIT_FAILED, "cannot connect to database '" + name + "'");
    return conn;
  }
  conn = legacy->get_connection(name);
  if (conn.get() == nullptr) status = connect_failed(name);
  return conn;
}

// ": <the back end's message>", or empty when the back end reported no error (its kind is NONE:
// 0, or codes that only say a row or the end of the rows came).
std::string backend_reason(database::sql::Connection& conn) {
  const char* why = conn.errmsg();
  if (conn.error_kind() == database::Error_Kind::NONE || why == nullptr || *why == '\0') return std::string();
  return std::string(": ") + why;
}

std::size_t insert_value_bytes(const vevaded::Binding_Value& v) {
  return v.type() == vevaded::Binding_Value::TEXT || v.type() == vevaded::Binding_Value::BLOB ? v.text().size() + 4 : 8;
}

namespace {

// The statement text of `command`: the argument, or standard input for "-".
bool statement_text(const std::string& command, const std::string& arg, std::string& text, int& status) {
  if (arg != "-") {
    text = arg;
  } else if (!read_stdin(text)) {
    status = fail(EXIT_FAILED, std::string("cannot read the statement from standard input: ") + std::strerror(errno));
    return false;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    status = usage_error(command, "the SQL statement is empty");
    return false;
  }
  return true;
}

// --- query -----------------------------------------------------------------------------------

// NAME=VALUE, NAME:text=VALUE, NAME:int=N, NAME:real=X, NAME:blob=HEX, NAME:null.
bool parse_bind(const std::string& spec, std::string& name, vevaded::Binding_Value& value, std::string& error) {
  std::size_t eq = spec.find('=');
  std::string head = spec.substr(0, eq);
  std::string type = "text";
  std::size_t colon = head.find(':', head[0] == ':' ? 1 : 0);
  if (colon != std::string::npos) {
    type = head.substr(colon + 1);
    head.erase(colon);
  }
  if (!head.empty() && head[0] == ':') head.erase(0, 1);
  name = head;
  if (name.empty()) {
    error = "--bind '" + spec + "' has no parameter name";
    return false;
  }
  if (type == "null") {
    if (eq != std::string::npos) {
      error = "--bind '" + spec + "': a null takes no value";
      return false;
    }
    value = vevaded::Binding_Value::null();
    return true;
  }
  if (eq == std::string::npos) {
    error = "--bind '" + spec + "' needs NAME=VALUE";
    return false;
  }
  std::string text = spec.substr(eq + 1);
  if (type == "text") {
    value = vevaded::Binding_Value(text);
  } else if (type == "int") {
    long long v = 0;
    if (!parse_integer(text, v)) {
      error = "--bind '" + spec + "': '" + text + "' is not an integer";
      return false;
    }
    value = vevaded::Binding_Value(v);
  } else if (type == "real") {
    double v = 0;
    if (!parse_real(text, v)) {
      error = "--bind '" + spec + "': '" + text + "' is not a number";
      return false;
    }
    value = vevaded::Binding_Value(v);
  } else if (type == "blob") {
    std::string bytes;
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text.size() % 2 != 0) {
      error = "--bind '" + spec + "': hexadecimal bytes come in pairs of digits";
      return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
      int hi = hex(text[i]), lo = hex(text[i + 1]);
      if (hi < 0 || lo < 0) {
        error = "--bind '" + spec + "': '" + text + "' is not hexadecimal";
        return false;
      }
      bytes += static_cast<char>(hi * 16 + lo);
    }
    value = vevaded::Binding_Value::blob(std::move(bytes));
  } else {
    error = "--bind '" + spec + "': unknown type '" + type + "' (text, int, real, blob or null)";
    return false;
  }
  return true;
}

enum Format { FORMAT_JSON, FORMAT_CSV, FORMAT_XML, FORMAT_UOF, FORMAT_TABLE };

// The query command's arguments, checked against one another.
struct Query_Options {
  std::string name;       // the database
  std::string statement;  // the SQL argument: the statement, or "-" for standard input
  std::string mode_name;  // as given, for the messages
  Legacy_Cursor::Mode mode = Legacy_Cursor::MODE_ROWS;  // names-and-rows for a header line or a table
  std::string format_name;
  Format format = FORMAT_JSON;
  long long indent = 2;
  std::string separator;  // csv
  std::string root, row;  // xml
  unsigned csv_flags = 0;
  bool csv_plain = false;
  bool null_given = false;  // --null
  std::string null_text;    // --null's text, NULL without it
  bool round_trip = true;   // doubles that read back exactly (no --six-decimals)
  std::string out;          // --out; empty for standard output
  vevaded::Text_SQL sql;    // the --bind values; the text comes once it is read
};

bool generate_json(Legacy_Cursor& cursor, plinth::IO_Base& io, int indent) {
  yajl_gen g = yajl_gen_alloc(nullptr);
  if (g == nullptr) return false;
  std::string indent_text(static_cast<std::size_t>(indent), ' ');
  // No print callback: the generator gathers its text and the printer writes it in large
  // pieces, one write per piece rather than per token.
  if (indent > 0) {
    yajl_gen_config(g, yajl_gen_beautify, 1);
    yajl_gen_config(g, yajl_gen_indent_string, indent_text.c_str());
  }
  bool ok;
  {
    // A refused piece stops the generation at the operation that made it.
    database::sql::Query_Result_YAJL_Printer printer(g, &io);
    ok = cursor.generate(printer) && printer.flush();
  }
  yajl_gen_free(g);
  return ok;
}

// --format's value; false for an unknown one.
bool format_from_name(const std::string& name, Format& format) {
  if (name == "json") {
    format = FORMAT_JSON;
  } else if (name == "csv") {
    format = FORMAT_CSV;
  } else if (name == "xml") {
    format = FORMAT_XML;
  } else if (name == "uof") {
    format = FORMAT_UOF;
  } else if (name == "table") {
    format = FORMAT_TABLE;
  } else {
    return false;
  }
  return true;
}

// The options that shape the output, checked against the format and the mode: -1 to go on, else
// the usage error's status.
int parse_output_options(const Parsed_Args& parsed, Query_Options& opts) {
  const Format format = opts.format;
  if (parsed.has("indent") && (!parse_integer(parsed.value("indent"), opts.indent) || opts.indent < 0 || opts.indent > 16)) {
    return usage_error("query", "--indent takes a number from 0 to 16");
  }
  opts.separator = parsed.value("separator", ",");
  if (opts.separator == "\\t") opts.separator = "\t";
  if (opts.separator.empty()) return usage_error("query", "--separator must not be empty");
  opts.root = parsed.value("root", "result");
  opts.row = parsed.value("row", "row");
  if (opts.root.empty() || opts.row.empty()) return usage_error("query", "--root and --row must not be empty");
  if (format != FORMAT_CSV && parsed.has("separator")) return usage_error("query", "--separator is for --format csv");
  if (format != FORMAT_XML && (parsed.has("root") || parsed.has("row"))) {
    return usage_error("query", "--root and --row are for --format xml");
  }
  if (parsed.has("header") && format != FORMAT_CSV) return usage_error("query", "--header is for --format csv");
  for (const char* option : {"csv-plain", "no-bom", "no-formula-guard"}) {
    if (parsed.has(option) && format != FORMAT_CSV) return usage_error("query", std::string("--") + option + " is for --format csv");
  }
  // For programs rather than spreadsheets: no byte order mark, texts as stored, and with
  // --csv-plain the quoting and the empty null cell of the sqlite3 shell's CSV mode.
  opts.csv_plain = parsed.has("csv-plain");
  if (parsed.has("no-bom") || opts.csv_plain) opts.csv_flags |= database::sql::Query_Result_CSV_Printer::NO_BYTE_ORDER_MARK;
  if (parsed.has("no-formula-guard") || opts.csv_plain) opts.csv_flags |= database::sql::Query_Result_CSV_Printer::NO_FORMULA_GUARD;
  if (opts.csv_plain) {
    opts.csv_flags |= database::sql::Query_Result_CSV_Printer::QUOTE_WIDELY |
                      database::sql::Query_Result_CSV_Printer::NO_DOCUMENT_END_LINE;
  }
  opts.null_given = parsed.has("null");
  opts.null_text = parsed.value("null", "NULL");
  if (opts.null_given && format != FORMAT_CSV && format != FORMAT_TABLE) {
    return usage_error("query", "--null is for --format csv and table");
  }
  // A header line and a table both need the column names before the rows: the names-and-rows
  // generation of the rows mode.
  if (parsed.has("header") || format == FORMAT_TABLE) {
    if (opts.mode != Legacy_Cursor::MODE_ROWS) {
      return usage_error("query", std::string(format == FORMAT_TABLE ? "--format table" : "--header") +
                                      " lays out rows: use it with --mode rows");
    }
    opts.mode = Legacy_Cursor::MODE_NAME_ROWS;
  }
  // Doubles are written so that they read back exactly; the printers' own six-decimal form
  // (1e-9 becomes 0.000000) is there for whoever relies on it. JSON has only the exact form.
  opts.round_trip = !parsed.has("six-decimals");
  if ((format == FORMAT_JSON || format == FORMAT_TABLE) && !opts.round_trip) return usage_error("query", "--six-decimals is for csv, xml and uof");
  opts.out = parsed.value("out");
  return -1;
}

// The query command's arguments into `opts`: -1 to go on, else the status to exit with (help
// given, or a usage error).
int parse_query_args(const std::vector<std::string>& args, std::size_t from, Query_Options& opts) {
  Parsed_Args parsed;
  int early = parse_or_exit("query", args, from,
                            {{"mode", 0, true},
                             {"format", 'f', true},
                             {"bind", 'b', true},
                             {"separator", 0, true},
                             {"indent", 0, true},
                             {"root", 0, true},
                             {"row", 0, true},
                             {"out", 'o', true},
                             {"header", 0, false},
                             {"null", 0, true},
                             {"six-decimals", 0, false},
                             {"csv-plain", 0, false},
                             {"no-bom", 0, false},
                             {"no-formula-guard", 0, false}},
                            parsed);
  if (early >= 0) return early;
  if (parsed.positionals.size() < 2) return usage_error("query", "query needs a database NAME and an SQL statement");
  if (parsed.positionals.size() > 2) {
    return usage_error("query", "unexpected argument '" + parsed.positionals[2] + "' (quote the SQL statement)");
  }
  opts.name = parsed.positionals[0];
  opts.statement = parsed.positionals[1];

  opts.mode_name = parsed.value("mode", "rows");
  opts.mode = Legacy_Cursor::name_to_mode(opts.mode_name.c_str(), opts.mode_name.size());
  if (opts.mode == Legacy_Cursor::MODE_NONE) return usage_error("query", "unknown mode '" + opts.mode_name + "'");

  opts.format_name = parsed.value("format", "json");
  if (!format_from_name(opts.format_name, opts.format)) {
    return usage_error("query", "unknown format '" + opts.format_name + "' (json, csv, xml, uof or table)");
  }
  if ((early = parse_output_options(parsed, opts)) >= 0) return early;

  for (const std::string& spec : parsed.values("bind")) {
    std::string bind_name, error;
    vevaded::Binding_Value value;
    if (!parse_bind(spec, bind_name, value, error)) return usage_error("query", error);
    opts.sql.bind(bind_name, value);
  }
  return -1;
}

// "query on database '<name>' failed", then the reason (": ...") when there is one.
int query_failed(const std::string& name, const std::string& reason) {
  if (reason.empty()) return fail(EXIT_FAILED, "query on database '" + name + "' failed");
  return fail_explained(EXIT_FAILED, "query on database '" + name + "' failed" + reason);
}

// Why the statement did not run (": ..."); empty when nothing says.
std::string refusal_reason(database::sql::Connection& conn, Legacy_Cursor& cursor) {
  std::string reason = backend_reason(conn);
  if (reason.empty() && cursor.sql_text().empty()) {
    // The text could not be built: the cursor says which parameter has no value.
    const char* why = cursor.errnum() != 0 ? cursor.errmsg() : nullptr;
    reason = why != nullptr && *why != '\0' ? std::string(": ") + why + " (give it with --bind)"
                                            : ": the statement cannot be built (is every :parameter bound with --bind?)";
  }
  return reason;
}

// The output's set-up: the printer of the format, made from the options, then the generation
// through it; false when the generation stopped. The table only gathers the result.
bool generate_result(const Query_Options& opts, Legacy_Cursor& cursor, plinth::IO_Base& io, Table_Printer& table) {
  switch (opts.format) {
    case FORMAT_JSON:
      return generate_json(cursor, io, static_cast<int>(opts.indent));
    case FORMAT_CSV: {
      database::sql::Query_Result_CSV_Printer printer(io, opts.separator.c_str(), opts.csv_flags);
      if (opts.null_given) {
        printer.null_text(opts.null_text);
      } else if (opts.csv_plain) {
        printer.null_text("");
      }
      printer.round_trip_doubles(opts.round_trip);
      return cursor.generate(printer);
    }
    case FORMAT_XML: {
      database::sql::Query_Result_XML_Printer printer(io, opts.root.c_str(), opts.row.c_str(), static_cast<int>(opts.indent));
      printer.round_trip_doubles(opts.round_trip);
      return cursor.generate(printer);
    }
    case FORMAT_TABLE:
      // Written once the whole result is in and known to be complete.
      return cursor.generate(table);
    case FORMAT_UOF: {
      // The document's tail is written when the printer goes.
      database::sql::Query_Result_UOF_Printer printer(io, static_cast<int>(opts.indent));
      printer.round_trip_doubles(opts.round_trip);
      return cursor.generate(printer);
    }
  }
  return false;
}

// Why printing the result failed (": ..."); empty when nothing says.
std::string print_failure_reason(const Query_Options& opts, database::sql::Connection& conn, Legacy_Cursor& cursor,
                                 const plinth::IO_Base& io, bool cut_short) {
  std::string reason;
  if (io.failed()) {
    reason = ": cannot write the output";
  } else if (cut_short) {
    const char* why = cursor.errmsg();
    if (why != nullptr && *why != '\0') reason = std::string(": ") + why;
  } else if (!(reason = backend_reason(conn)).empty()) {
    // A statement of the mode's own that the back end refused (the row count of a total mode).
  } else if (opts.format == FORMAT_JSON) {
    // With the stream and the back end fine, the printer refused a value: JSON has no
    // spelling for NaN or an infinity.
    reason = ": the result holds a number JSON cannot carry (NaN or an infinity)";
  } else if (opts.format == FORMAT_UOF || opts.format == FORMAT_CSV) {
    reason = ": the " + opts.format_name + " format cannot lay out the result of mode '" + opts.mode_name +
             "' (use rows, first_row, first_col or names)";
  }
  return reason;
}

// Prints the result of the statement `cursor` ran where --out says; the exit status.
int print_query_result(const Query_Options& opts, database::sql::Connection& conn, Legacy_Cursor& cursor) {
  Output out;
  std::string error;
  if (!out.open(opts.out, error)) return fail(EXIT_FAILED, error);
  // Cut to the terminal only when the table goes to one (or COLUMNS says how wide).
  Table_Printer table(opts.null_text, terminal_width(out.path().empty() ? STDOUT_FILENO : -1));
  bool ok = generate_result(opts, cursor, out.io(), table);
  // Indented documents end with a line break of their own, and so do csv lines; a compact
  // document or a lone csv value gets one here.
  const bool single_value = opts.mode == Legacy_Cursor::MODE_FIRST_VAL || opts.mode == Legacy_Cursor::MODE_TOTAL;
  // The back end stopped the result (a code of kind NONE only says a row or the end came). A row
  // loop ends on a fetch error as on the end of data, so this is asked even when generation
  // succeeded: the rows printed so far are not the result.
  const bool cut_short = conn.error_kind(cursor.errnum(), cursor.errmsg()) != database::Error_Kind::NONE;
  if (cut_short) ok = false;
  if (ok && opts.format == FORMAT_TABLE) ok = table.finish(out.io());
  if (ok && opts.format != FORMAT_TABLE && (opts.format == FORMAT_CSV ? single_value : opts.indent == 0)) {
    ok = out.io().write("\n", 1);
  }
  if (!ok) return query_failed(opts.name, print_failure_reason(opts, conn, cursor, out.io(), cut_short));
  if (!out.finish()) return fail(EXIT_FAILED, "cannot write the result" + (out.path().empty() ? "" : " to '" + out.path() + "'"));
  return EXIT_OK;
}

// Connects, runs the statement and prints its result; the exit status.
int run_query(Context& ctx, const Query_Options& opts) {
  int status = ctx.start(Open::NAMED, opts.name);
  if (status != EXIT_OK) return status;
  ACE_Intrusive_Auto_Ptr<database::sql::Connection> conn = sql_connection(opts.name, status);
  if (conn.get() == nullptr) return status;

  Legacy_Cursor cursor(*conn, opts.sql, opts.mode);
  // The statement runs before any output is made, so that a statement the database refuses
  // leaves no half document behind.
  if (!cursor.init()) return query_failed(opts.name, refusal_reason(*conn, cursor));
  return print_query_result(opts, *conn, cursor);
}

}  // namespace

int cmd_query(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Query_Options opts;
  const int early = parse_query_args(args, from, opts);
  if (early >= 0) return early;
  int status = EXIT_OK;
  std::string text;
  if (!statement_text("query", opts.statement, text, status)) return status;
  opts.sql.text(text);
  return run_query(ctx, opts);
}

namespace {

// The back end rolled the transaction back whole because of a conflict with another one: a
// deadlock, or on a cluster a write that lost certification to another node's. Running it again
// is safe.
bool conflict(database::sql::Connection& conn) { return conn.error_kind() == database::Error_Kind::CONFLICT; }

std::string plural(long long n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

int cmd_exec(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("exec", args, from, {{"atomic", 0, false}}, parsed);
  if (early >= 0) return early;
  if (parsed.positionals.size() != 2) {
    return usage_error("exec", parsed.positionals.size() < 2 ? "exec needs a database NAME and SQL text"
                                                             : "unexpected argument '" + parsed.positionals[2] +
                                                                   "' (quote the SQL text)");
  }
  const std::string& name = parsed.positionals[0];
  const bool atomic = parsed.has("atomic");
  int status = EXIT_OK;
  std::string text;
  if (!statement_text("exec", parsed.positionals[1], text, status)) return status;

  if ((status = ctx.start(Open::NAMED, name)) != EXIT_OK) return status;
  ACE_Intrusive_Auto_Ptr<database::sql::Connection> conn = sql_connection(name, status);
  if (conn.get() == nullptr) return status;
  const std::string failed = "exec on database '" + name + "' failed";

  if (atomic && !conn->begin(false)) return fail(EXIT_FAILED, failed + ": cannot start a transaction" + backend_reason(*conn));
  long long before = conn->total_changes();
  database::sql::Connection::Statement_Report report;
  if (!conn->execute_counted(text, report)) {
    std::string message = failed;
    if (report.failed > 0) message += " at statement " + std::to_string(report.failed) + " (" + report.statement + ")";
    const std::string reason = backend_reason(*conn);
    message += reason;
    const bool lost_conflict = conflict(*conn);
    // Whatever transaction is open now (--atomic's, or one the text began) goes back: nothing of
    // it would be committed by anyone once this connection is released.
    const bool open = conn->in_transaction();
    if (open) conn->rollback();
    if (atomic) {
      message += lost_conflict ? "; nothing was applied: running the command again is safe"
                               : "; nothing was applied (rolled back)";
    } else if (lost_conflict) {
      message += "; the conflict rolled back the transaction that statement ran in (the statement alone when the text "
                 "opened none); " +
                 plural(report.completed, "statement") + " ran before it, and those outside that transaction stay applied";
    } else if (open) {
      message += "; " + plural(report.completed, "statement") + " ran before it, and the transaction left open was rolled back";
    } else if (report.failed > 0) {
      message += "; " + plural(report.completed, "statement") + " before it " + (report.completed == 1 ? "was" : "were") +
                 " applied";
    }
    return reason.empty() ? fail(EXIT_FAILED, message) : fail_explained(EXIT_FAILED, message);
  }
  if (atomic) {
    if (!conn->in_transaction()) {
      return fail(EXIT_FAILED, failed + ": the SQL text ended the --atomic transaction itself (COMMIT or ROLLBACK in it); "
                                        "what it committed stays");
    }
    if (!conn->commit()) {
      std::string reason = backend_reason(*conn);
      if (conn->in_transaction()) conn->rollback();
      return fail(EXIT_FAILED, failed + ": cannot commit" + reason + "; nothing was applied (rolled back)");
    }
  } else if (conn->in_transaction()) {
    // A BEGIN without its COMMIT: released as it is, the work would be rolled back unseen.
    conn->rollback();
    return fail(EXIT_FAILED, failed + ": the SQL text left a transaction open (BEGIN without COMMIT); it was rolled "
                                      "back, nothing after the BEGIN was applied");
  }
  long long changed = conn->total_changes() - before;
  std::printf("ok: %lld row%s changed in '%s'\n", changed, changed == 1 ? "" : "s", name.c_str());
  return EXIT_OK;
}

}  // namespace dbhost
