#ifndef MODELS_DATABASE_SQL_CONNECTION_H
#define MODELS_DATABASE_SQL_CONNECTION_H

#include <map>
#include <string>
#include <vector>

#include <ace/Intrusive_Auto_Ptr.h>

#include "models/database/connection.h"
#include "models/database/sql/query.h"
#include "platform/vevaded/sql.h"

namespace database {
namespace sql {

class Query_Result_Printer;
class Query_Result_Handler;

using vevaded::Binding_Value;

// A connection of the SQL layer. Back ends implement the pure operations; the generation members
// below stream a result set, value by value, through an optional handler into a printer and work
// for every back end. The virtual slot order is part of the plug-in contract; do not reorder.
class Connection : public database::Connection {
public:
  // Shape of the output of query().
  enum Gen_Mode : int {
    GEN_ROWS_WITH_COL_NAMES = 1,
    GEN_COL_NAMES = 2,
    GEN_FIRST_ROW = 3,
    GEN_FIRST_COL = 4,
    GEN_FIRST_VALUE = 5,
    GEN_ORM_FIRST_ROW = 6,
    GEN_ROWS = 7,
    GEN_ORM_ROWS = 8,
  };

  // What Query_Result_Handler::handle_key() answers for a column name.
  enum Key_Action : int {
    KEY_KEEP = 0,    // print under the column's own name
    KEY_SKIP = 1,    // print nothing; the value goes to the handler's skip_* hook
    KEY_RENAME = 2,  // handle again under the new name
    KEY_COPY = 3,    // print under the own name, then handle again under the new name
  };

  explicit Connection(const Database& db);
  ~Connection() override;

  // Only Cursor::SQL; null (errno ENOMEM) when the cursor cannot be allocated.
  database::Cursor* create_cursor(database::Cursor::Type type) override;
  void destroy_cursor(database::Cursor* cursor) override;

  // The back end's operations (slots 16 to 27). Each sets errnum()/errmsg() as the base class
  // says: 0 after a success, the back end's code and text after a failure.
  //
  // Slot 16. Prepares the one statement `sql` with named bindings (null: none). Parameters are
  // written ":name" in the text; map keys may be written with or without the mark. Every
  // parameter must be bound (extra keys are ignored) and values are bound, never spliced into
  // the text. The query belongs to the caller (delete it, or hold it in a unique_ptr) and must
  // go before the connection. Null on failure: bad SQL, an unbound parameter, more than one
  // statement in the text, a closed connection.
  virtual Query* create_query(const std::string& sql, const std::map<std::string, Binding_Value>* binds,
                              unsigned long long flags) = 0;
  // Slot 17. The same with positional bindings ("?"), whose count must match the text's.
  virtual Query* create_query(const std::string& sql, const std::vector<Binding_Value>* binds,
                              unsigned long long flags) = 0;
  // Slot 18. Runs SQL text whose results are not read; the text may hold several statements,
  // run in order until the first that fails (those before it stay done). False on failure.
  virtual bool execute(const std::string& sql) = 0;
  // Slot 19. The key the store gave the row last inserted on this connection; -1 when closed.
  virtual long long last_insert_id() = 0;
  // Slot 20. Rows changed by the last statement that ran to its end; -1 when closed.
  virtual long long affected_rows() = 0;
  // Slot 21. Renders the SQL object in this back end's dialect, binds its values and runs it;
  // false when it cannot be built or fails.
  virtual bool execute(const vevaded::SQL& sql) = 0;
  // Slot 22. True when the store answers a trivial statement; clears errnum() when it does.
  virtual bool ping() = 0;
  // Slot 23. The version text of the server or engine; never empty for an open connection.
  virtual std::string server_version() = 0;
  // Slot 24. True when a table or a view of that exact name exists; false when not, or on
  // failure (errnum() tells which). Names are compared as the store compares them.
  virtual bool table_exists(const std::string& table) = 0;
  // Slot 25. True between a successful begin() and its commit() or rollback().
  virtual bool in_transaction() = 0;
  // Slot 26. `text` as a complete string literal of this dialect, quotes included
  // ("it's" -> 'it''s' for SQLite), that reads back as `text`. Text after a NUL byte is dropped.
  // Prefer bindings; this is for statements that cannot take them.
  virtual std::string quote_string(const std::string& text) = 0;
  // Slot 27. Rows changed by every statement since the connection opened; -1 when closed.
  virtual long long total_changes() = 0;

  // Appended slots with defaults, so back ends written before them keep working.

  // What execute_counted() tells about a text of several statements.
  struct Statement_Report {
    long long completed = 0;  // statements that ran to their end
    long long failed = 0;     // number (from 1) of the statement that failed; 0: none, or not known
    std::string statement;    // the failed statement's text, when known
  };
  // Runs SQL text like execute(string) and says how far it got. Statements before a failed one
  // stay applied unless a transaction around them is rolled back. The default runs execute()
  // and cannot tell the statements apart.
  virtual bool execute_counted(const std::string& sql, Statement_Report& report);

  // A schema step (creating the schema at revision 0, or one update step with its revision
  // record) runs between begin_schema_step() and end_schema_step(), from reading the stored
  // revision on. The back end makes the step one unit towards other processes here: SQLite
  // opens an immediate transaction, so a second process waits and then reads the finished
  // step; a MySQL-family server takes a named lock (GET_LOCK) over `key`. `keep` false undoes
  // what can be undone: the step failed. The defaults coordinate nothing and always succeed.
  virtual bool begin_schema_step(const std::string& key);
  virtual bool end_schema_step(const std::string& key, bool keep);
  // True when end_schema_step(key, false) undoes every statement of the step, DDL included.
  // Otherwise a failed creation is cleaned up by the schema's drop script.
  virtual bool schema_steps_atomic();

  // Statement entry points: prepare, generate in `mode`, delete the query.
  bool query(const std::string& sql, const std::map<std::string, Binding_Value>* binds,
             Query_Result_Printer& printer, Gen_Mode mode, Query_Result_Handler* handler = nullptr,
             long long* count = nullptr);
  bool query(const std::string& sql, const std::vector<Binding_Value>* binds, Query_Result_Printer& printer,
             Gen_Mode mode, Query_Result_Handler* handler = nullptr, long long* count = nullptr);
  bool query(Query* q, Query_Result_Printer& printer, Gen_Mode mode, Query_Result_Handler* handler = nullptr,
             long long* count = nullptr);
  // The dispatcher: resets *count to 0, then runs the mode's generation.
  bool query(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer, Gen_Mode mode,
             Query_Result_Handler* handler = nullptr, long long* count = nullptr);

  bool gen_first_row(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler = nullptr);
  bool gen_first_row(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                     Query_Result_Handler* handler = nullptr);
  bool gen_first_col(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler = nullptr);
  bool gen_first_col(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                     Query_Result_Handler* handler = nullptr);
  bool gen_first_value(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler = nullptr);
  bool gen_first_value(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                       Query_Result_Handler* handler = nullptr);
  bool gen_orm_first_row(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler = nullptr);
  bool gen_orm_first_row(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                         Query_Result_Handler* handler = nullptr);
  bool gen_rows(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler = nullptr,
                long long* count = nullptr);
  bool gen_rows(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                Query_Result_Handler* handler = nullptr, long long* count = nullptr);
  bool gen_rows_with_col_names(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler = nullptr,
                               long long* count = nullptr);
  bool gen_rows_with_col_names(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                               Query_Result_Handler* handler = nullptr, long long* count = nullptr);
  bool gen_orm_rows(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler = nullptr,
                    long long* count = nullptr);
  bool gen_orm_rows(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                    Query_Result_Handler* handler = nullptr, long long* count = nullptr);
  bool gen_col_names(const Query_Iterator& it, Query_Result_Printer& printer, Query_Result_Handler* handler = nullptr);

  // The current row only, as values (or key/value pairs with `with_keys`): no container, no
  // end-of-row hook, no advance.
  bool query_one(const Query_Iterator& it, Query_Result_Printer& printer, Query_Result_Handler* handler,
                 bool with_keys);

  // Building blocks of the modes above.
  bool gen_cols_ii(Query_Iterator& it, int col, const Query_Iterator& end, const char* name,
                   Query_Result_Printer& printer, Query_Result_Handler* handler);
  bool handle_name(Query_Result_Printer& printer, Query_Result_Handler* handler, int col, const char* name,
                   bool preview);
  bool handle_row_val(Query_Result_Printer& printer, Query_Result_Handler* handler, const char* name,
                      const Query_Iterator& it, int col, bool with_keys);
  bool gen_val_from_grid(const char* name, const Query_Iterator& it, int col, Query_Result_Handler* handler,
                         Query_Result_Printer& printer, bool skip);

private:
  bool gen_rows_i(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                  Query_Result_Handler* handler, long long* count, bool orm);
  bool gen_first_row_i(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                       Query_Result_Handler* handler, bool orm);
};

// The SQL view of a connection handle: null for an empty handle or a connection of another layer
// (a key-value database). The handle must outlive the pointer.
Connection* connection_of(const ACE_Intrusive_Auto_Ptr<database::Connection>& conn);

}  // namespace sql
}  // namespace database

#endif
