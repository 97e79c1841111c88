#ifndef MODELS_DATABASE_SQL_METADATA_H
#define MODELS_DATABASE_SQL_METADATA_H

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/database/metadata.h"
#include "models/database/sql/index.h"
#include "models/database/sql/script_filter.h"
#include "models/database/sql/table.h"

namespace database {

class Database;

namespace sql {

class Connection;

// The schema descriptor of a SQL database: named tables, indexes and table templates, the
// scripts that create and drop them, and the revision updates run when a connection is made.
// Built once by its plug-in, then only read (from any thread).
class Metadata : public database::Metadata {
public:
  Metadata(const char* name, long long revision, unsigned long long flags);
  ~Metadata() override;
  Metadata(const Metadata&) = delete;
  Metadata& operator=(const Metadata&) = delete;

  std::string get_create_script(const Database& db) const override;
  std::string get_drop_script(const Database& db) const override;
  bool get_template_table_sql(const Database& db, const std::string& template_name,
                              const std::string& table_name, std::ostringstream& os) const override;
  // Work of one update step that scripts cannot do; runs after the step's scripts.
  virtual bool update_i(Connection& conn, long long revision) const;

  // Null (and an error logged) when the name is taken; null with errno ENOMEM when out of memory.
  Table* add_table(const std::string& name);
  Index* add_index(const std::string& name);
  // An index over the column text `columns` (kept, not copied) of `table`.
  bool add_index(const char* name, const char* columns, const char* table, bool unique);
  // The template's table (and index under `key`), made on first use; null only when out of memory.
  Table* add_template_table(const std::string& template_name);
  Index* add_template_index(const std::string& template_name, const std::string& key);

  Table* get_table(const std::string& name);
  const Table* get_table(const std::string& name) const;
  Index* get_index(const std::string& name);
  const Index* get_index(const std::string& name) const;
  const std::vector<std::string>& get_table_names() const { return table_order_; }

  // The tables the create script makes for `db`: every table, then every template table that
  // `db` maps to an actual name (under that name).
  std::vector<std::string> created_table_names(const Database& db) const;

  void get_template_create_sql(const Database& db, std::ostringstream& os) const;
  void get_template_drop_sql(const Database& db, std::ostringstream& os) const;

  // Runs the update step that moves a database from `revision` to `revision` + 1.
  bool update(Connection& conn, long long revision) const;

  // The expanded directory holding "index.json" and the step directories.
  std::string update_dir() const;

private:
  struct Template {
    Table table;
    std::map<std::string, std::unique_ptr<Index>> indexes;
  };

  // The template of that name, made on first use; null with errno ENOMEM when out of memory.
  Template* template_entry(const std::string& template_name);

  std::vector<std::string> table_order_;
  std::map<std::string, std::unique_ptr<Table>> tables_;
  std::vector<std::string> index_order_;
  std::map<std::string, std::unique_ptr<Index>> indexes_;
  std::unordered_map<std::string, std::unique_ptr<Template>> templates_;
};

// Creates or updates the schema of `db`'s descriptor on a freshly opened connection, with
// foreign-key enforcement off for the duration. True when the schema is at the descriptor's
// revision (or above it) afterwards, or when the database has no SQL descriptor.
//
// Each step (the creation, or one update with its new revision) runs between the connection's
// begin_schema_step() and end_schema_step(), which read the stored revision afresh: a second
// process waits for the first one's step and then sees it done. On a back end whose steps are
// atomic (SQLite) a failed step leaves nothing behind. A database that stores no revision but
// already holds one of the schema's tables is left alone (the failure names the table): the
// create script would fail on it, and cleaning up after that must never touch tables this
// attempt did not make.
bool init_metadata(Connection& conn, const Database& db);

// Runs one update script through both text filters. A missing file is no error and leaves
// `executed` alone; `executed` is set once the script ran. A rejected script is logged with the
// back end's message and, where the back end tells, the statement that failed.
bool run_update_script(Connection& conn, const std::string& path, bool& executed);

}  // namespace sql
}  // namespace database

#endif
