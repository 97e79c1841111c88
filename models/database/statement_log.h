#ifndef MODELS_DATABASE_STATEMENT_LOG_H
#define MODELS_DATABASE_STATEMENT_LOG_H

#include <chrono>
#include <cstddef>
#include <string>

#include "models/database/connection.h"
#include "platform/vevaded/sql.h"

namespace database {

// What operators see of the statements a connector runs. Connectors call it where a statement
// actually runs, once per run:
//   - the debug line (ACE's LM_DEBUG enabled for the calling thread): the text, then its bound
//     values ("-- :name = 'value', ..."), the database's name, the time and the rows returned
//     or changed;
//   - the slow-statement warning (the database's slow-statement-ms, off by default): text and
//     time, the values only when debug is on as well;
//   - the pool's counters (Pool_Metrics::sql_statements, kv_commands and their time).
// Values are never written when they look like secrets: bound with Binding_Value::password(), or
// bound to a name on the database's log-redact list (by default, names containing "password",
// "secret", "token" or "key", in any case). Text values are cut at 200 bytes, blobs shown as
// their size.
//
// With none of the three wanted (pool metrics off, no threshold, no debug) a statement costs
// the tests in Statement_Watch::start() and nothing else.

// True when the calling thread logs at debug priority.
bool statement_debug();

// The values of a statement as the debug line writes them, starting with " -- "; empty when
// there are none. Call only when the line will be written (it formats every value).
std::string describe_values(const Database& db, const vevaded::Named_Binds* binds);
std::string describe_values(const Database& db, const vevaded::Positional_Binds* binds);
// A statement object: a multi-row insert row by row under its column names, so that a column
// on the redaction list is hidden whatever the parameters are called; anything else by the
// names it binds.
std::string describe_values(const Database& db, const vevaded::SQL& sql, vevaded::SQL::Database_Type type);

// True when `name` (a parameter or column name, with or without its ':') is one whose values the
// log never writes, for database `db`.
bool redacted_name(const Database& db, const std::string& name);

// One run of one statement, from start() to finish(); a default-constructed watch is idle.
class Statement_Watch {
public:
  // Reads the clock when anything wants the run: the database's counters, its slow-statement
  // threshold or the debug log. Otherwise the watch stays idle and finish() is never due.
  void start(const Connection& conn) {
    const Database& db = conn.db();
    if (db.pool_metrics() || db.options().slow_statement_ms > 0 || statement_debug()) start_ = now();
  }
  // The same for a key-value command, which only the counters want (its arguments are values:
  // there is no command log).
  void start_command(const Connection& conn) {
    if (conn.db().pool_metrics()) start_ = now();
  }
  // True between a start() that was wanted and its finish().
  bool running() const { return start_ != 0; }
  // Ends the run. `text`/`length`: the statement; `values`: describe_values() of its values,
  // or empty; `rows`: returned by a statement that produces rows (`returned`), else changed
  // (-1: not known). Counts it, warns when slow, writes the debug line; the watch is idle again.
  void finish(const Connection& conn, const char* text, std::size_t length, const std::string& values, long long rows,
              bool returned);
  void finish(const Connection& conn, const std::string& text, const std::string& values, long long rows,
              bool returned) {
    finish(conn, text.data(), text.size(), values, rows, returned);
  }
  // Ends the run of a key-value command: counted only.
  void finish_command(const Connection& conn);

private:
  static long long now() {
    // Never 0, which marks an idle watch.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() |
           1;
  }
  long long start_ = 0;  // steady clock in ns; 0 while idle
};

}  // namespace database

#endif
