#include "models/database/sql/metadata.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include <ace/Log_Msg.h>

#include "models/database/database.h"
#include "models/database/dialect.h"
#include "models/database/options.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/query.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/file_util.h"

namespace database {
namespace sql {

namespace {

const char* errmsg_of(Connection& conn) {
  const char* msg = conn.errmsg();
  return msg != nullptr ? msg : "";
}

bool empty_text(const char* text) { return text == nullptr || *text == '\0'; }

// The back end refused a CREATE because what it makes exists already (the dialect's
// exists_error: the MySQL family's "Table '...' already exists" and "Duplicate key name"). Where a
// step is one transaction nothing of a failed creation stays, and nothing is dropped either.
bool exists_error(Connection& conn) {
  const Dialect& dialect = Dialect::of(conn.db());
  return dialect.exists_error != nullptr && dialect.exists_error(conn.errnum());
}

}  // namespace

Metadata::Metadata(const char* name, long long revision, unsigned long long flags)
    : database::Metadata(name, revision, flags) {}

Metadata::~Metadata() = default;

bool Metadata::update_i(Connection&, long long) const { return true; }

Table* Metadata::add_table(const std::string& name) {
  if (tables_.find(name) != tables_.end()) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Table '%s' of '%s' existed.\n"), name.c_str(), this->name().c_str()));
    return nullptr;
  }
  Table* table = new (std::nothrow) Table(name);
  if (table == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  tables_.emplace(name, std::unique_ptr<Table>(table));
  table_order_.push_back(name);
  return table;
}

Index* Metadata::add_index(const std::string& name) {
  if (indexes_.find(name) != indexes_.end()) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Index '%s' of '%s' existed.\n"), name.c_str(), this->name().c_str()));
    return nullptr;
  }
  Index* index = new (std::nothrow) Index(name);
  if (index == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  indexes_.emplace(name, std::unique_ptr<Index>(index));
  index_order_.push_back(name);
  return index;
}

bool Metadata::add_index(const char* name, const char* columns, const char* table, bool unique) {
  if (empty_text(name)) {
    ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, name is NULL or \"\":\n%?\n")), false);
  }
  if (empty_text(table)) {
    ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, table is NULL or \"\":\n%?\n")), false);
  }
  if (empty_text(columns)) {
    ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, columns is NULL or \"\":\n%?\n")), false);
  }
  Index* idx = add_index(std::string(name));
  if (idx == nullptr) {
    ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, idx is NULL:\n%?\n")), false);
  }
  idx->table(table);
  idx->unique(unique);
  idx->add_columns(columns, false);
  return true;
}

Metadata::Template* Metadata::template_entry(const std::string& template_name) {
  std::unique_ptr<Template>& entry = templates_[template_name];
  if (!entry) entry.reset(new (std::nothrow) Template);
  if (!entry) {
    templates_.erase(template_name);
    errno = ENOMEM;
    return nullptr;
  }
  return entry.get();
}

Table* Metadata::add_template_table(const std::string& template_name) {
  Template* entry = template_entry(template_name);
  return entry != nullptr ? &entry->table : nullptr;
}

Index* Metadata::add_template_index(const std::string& template_name, const std::string& key) {
  Template* entry = template_entry(template_name);
  if (entry == nullptr) return nullptr;
  std::unique_ptr<Index>& index = entry->indexes[key];
  if (!index) index.reset(new (std::nothrow) Index);
  if (!index) {
    entry->indexes.erase(key);
    errno = ENOMEM;
    return nullptr;
  }
  return index.get();
}

Table* Metadata::get_table(const std::string& name) {
  auto it = tables_.find(name);
  return it != tables_.end() ? it->second.get() : nullptr;
}

const Table* Metadata::get_table(const std::string& name) const {
  auto it = tables_.find(name);
  return it != tables_.end() ? it->second.get() : nullptr;
}

Index* Metadata::get_index(const std::string& name) {
  auto it = indexes_.find(name);
  return it != indexes_.end() ? it->second.get() : nullptr;
}

const Index* Metadata::get_index(const std::string& name) const {
  auto it = indexes_.find(name);
  return it != indexes_.end() ? it->second.get() : nullptr;
}

std::string Metadata::get_create_script(const Database& db) const {
  std::ostringstream os;
  for (const std::string& name : table_order_) {
    const Table* table = get_table(name);
    if (table != nullptr) table->get_sql(db, os);
  }
  for (const std::string& name : index_order_) {
    const Index* index = get_index(name);
    if (index != nullptr) index->get_sql(db, os);
  }
  get_template_create_sql(db, os);
  std::string script = os.str();
  filter_dialect_comments(db, script);
  return script;
}

std::string Metadata::get_drop_script(const Database& db) const {
  std::ostringstream os;
  get_template_drop_sql(db, os);
  // Tables that others reference were added first, so they go last.
  for (auto it = table_order_.rbegin(); it != table_order_.rend(); ++it) {
    const Table* table = get_table(*it);
    if (table != nullptr) table->get_drop_sql(db, os);
  }
  return os.str();
}

std::vector<std::string> Metadata::created_table_names(const Database& db) const {
  std::vector<std::string> names(table_order_);
  const auto& mapped = db.table_names();
  for (const auto& i : templates_) {
    auto actual = mapped.find(i.first);
    if (actual != mapped.end() && !actual->second.empty()) names.push_back(actual->second);
  }
  return names;
}

void Metadata::get_template_create_sql(const Database& db, std::ostringstream& os) const {
  const auto& names = db.table_names();
  for (const auto& i : templates_) {
    auto mapped = names.find(i.first);
    if (mapped == names.end()) continue;
    i.second->table.get_template_sql(db, mapped->second, os);
    for (const auto& j : i.second->indexes) {
      if (!j.second) {
        ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, j.second is NULL:\n%?\n")));
        return;
      }
      j.second->get_template_sql(db, mapped->second, os);
    }
  }
}

void Metadata::get_template_drop_sql(const Database& db, std::ostringstream& os) const {
  const auto& names = db.table_names();
  for (const auto& i : templates_) {
    auto mapped = names.find(i.first);
    if (mapped == names.end()) continue;
    os << "DROP TABLE IF EXISTS `" << mapped->second << "`;";
  }
}

bool Metadata::get_template_table_sql(const Database& db, const std::string& template_name,
                                      const std::string& table_name, std::ostringstream& os) const {
  if (template_name.empty() || table_name.empty()) {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("'template_name' or 'table_name' cannot be empty.")), false);
  }
  auto found = templates_.find(template_name);
  if (found == templates_.end()) {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Template '%s' does not exist."), template_name.c_str()), false);
  }
  // Written to a local stream first, so that a failure leaves the caller's stream untouched.
  std::ostringstream out;
  found->second->table.get_template_sql(db, table_name, out);
  for (const auto& i : found->second->indexes) {
    if (!i.second) {
      ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, i.second is NULL:\n%?\n")), false);
    }
    i.second->get_template_sql(db, table_name, out);
  }
  os << out.str();
  return true;
}

std::string Metadata::update_dir() const {
  std::string dir = common() ? "$APPDATA/korvane/tessark/common/conf/schema_updates"
                             : "$APPDATA/korvane/tessark/$COMPONENT/conf/schema_updates";
  plinth::expand_environment_strings(dir);
  return dir;
}

bool Metadata::update(Connection& conn, long long revision) const {
  const std::string base = update_dir();

  // Read again for every step: the steps of one connect are few, and this keeps no state.
  json_spirit::Value index;
  if (!json_spirit::load_json(plinth::join_path(base, "index.json"), index) ||
      index.type() != json_spirit::obj_type) {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to load schema index for metadata '%s'.\n"), name().c_str()),
                     false);
  }

  char pointer[64];
  std::snprintf(pointer, sizeof pointer, "/%" PRId64 "/name", static_cast<int64_t>(revision));
  const json_spirit::Value* step = json_spirit::JSON_Pointer(pointer).get(index);
  if (step == nullptr || step->type() != json_spirit::str_type) {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to get schema index for revision %q on metadata '%s'.\n"),
                      revision, name().c_str()),
                     false);
  }

  const std::string dir = plinth::join_path(base, step->get_str());
  bool executed = false;
  std::string path = plinth::join_path(dir, "common.sql");
  if (!run_update_script(conn, path, executed)) return false;

  const char* type_name = Database::type_value_to_name(conn.db().type());
  if (type_name != nullptr) {
    path = plinth::join_path(dir, std::string(type_name) + ".sql");
    if (!run_update_script(conn, path, executed)) return false;
  }

  if (executed) return update_i(conn, revision);

  // errno still holds the reason the last script could not be read.
  int err = errno;
  ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Database metadata update script '%s' is not executed, errno=%d, %m\n"),
                    path.c_str(), err),
                   false);
}

bool run_update_script(Connection& conn, const std::string& path, bool& executed) {
  std::string text;
  if (!plinth::read_all(path, text)) {
    int err = errno;
    // A step may bring only one of its two scripts.
    if (err == ENOENT) return true;
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to open metadata update script '%s', errno=%d, %s\n"),
                      path.c_str(), err, plinth::read_all_error(err)),
                     false);
  }
  filter_dialect_comments(conn.db(), text);
  expand_table_names(conn.db(), text);
  Connection::Statement_Report report;
  if (!conn.execute_counted(text, report)) {
    // The back end's reason first: without it the line below says only that something failed.
    if (report.failed > 0) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Metadata update script '%s' failed at statement %q (%s) after %q statements: %s\n"),
                 path.c_str(), report.failed, report.statement.c_str(), report.completed, errmsg_of(conn)));
    } else {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Metadata update script '%s' failed: %s\n"), path.c_str(), errmsg_of(conn)));
    }
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to execute metadata update script '%s'.\n"), path.c_str()), false);
  }
  executed = true;
  return true;
}

namespace {

// On a back end whose DDL commits statement by statement, a creation cut off half-way (the
// process killed, the connection lost) leaves some of the schema's tables and no revision: from
// the tables alone that cannot be told from a database whose revision record was lost, which
// must never be touched. So the creation marks itself first, in the revision record under a key
// of its own holding the revision being created, and clears the mark when the schema's revision
// is stored: a later connect that finds the mark knows the tables are its own unfinished work.
std::string creation_mark(const std::string& key) { return key + "#creating"; }

// 1 when `table` holds a row, 0 when it holds none, -1 when that cannot be read.
int holds_rows(Connection& conn, const std::string& table) {
  // Names of the schema's tables come from the descriptor or are checked at registration
  // (letters, digits, '_'); both dialects read the backquoted form.
  std::unique_ptr<Query> q(
      conn.create_query("SELECT 1 FROM `" + table + "` LIMIT 1", static_cast<const std::vector<Binding_Value>*>(nullptr), 0));
  if (!q) return -1;
  int result = 0;
  {
    Query_Iterator it = q->begin();
    const Query_Iterator end = q->end();
    if (it && it != end) {
      result = 1;
    } else if (it.errnum() != 0 || !it.generator()) {
      result = -1;
    }
  }
  return result;
}

// Takes away what an interrupted creation made: every table the create script makes that exists,
// as long as none of them holds a row (nothing but the creation itself can have used them; a row
// means someone did, and that is for a person to look at). Tables the schema does not create are
// never looked at.
bool undo_interrupted_creation(Connection& conn, const Database& db, const Metadata& meta, const std::string& key) {
  ACE_ERROR((LM_WARNING,
             ACE_TEXT("The creation of metadata(%s) in database '%s' was interrupted; dropping the tables it made and "
                      "creating the schema again.\n"),
             key.c_str(), db.name().c_str()));
  for (const std::string& table : meta.created_table_names(conn.db())) {
    if (!conn.table_exists(table)) {
      if (conn.errnum() == 0) continue;
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to look for table '%s' in database '%s': %s\n"), table.c_str(),
                        db.name().c_str(), errmsg_of(conn)),
                       false);
    }
    const int rows = holds_rows(conn, table);
    if (rows != 0) {
      ACE_ERROR_RETURN((LM_ERROR,
                        ACE_TEXT("Database '%s' holds table '%s' of an interrupted creation of metadata(%s) %s; the "
                                 "schema is not created over it.\n"),
                        db.name().c_str(), table.c_str(), key.c_str(),
                        rows > 0 ? "with rows in it" : "that cannot be read"),
                       false);
    }
  }
  const std::string drop = meta.get_drop_script(conn.db());
  if (!drop.empty() && !conn.execute(drop)) {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to drop tables in database '%s' generated by metadata(%s): %s\n"),
                      db.name().c_str(), key.c_str(), errmsg_of(conn)),
                     false);
  }
  return true;
}

// Stores the schema's revision and clears the creation's mark, in one transaction where the back
// end has them (the revision record is a table of its own): either both or neither.
bool store_created_revision(Connection& conn, const Database& db, const std::string& key, long long rev) {
  const bool in_transaction = conn.begin(false);
  const bool stored = conn.revision(key, rev);
  bool cleared = stored && conn.revision(creation_mark(key), 0);
  if (in_transaction) {
    if (stored && cleared) {
      cleared = conn.commit();
    } else {
      conn.rollback();
    }
    if (!cleared) {
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to update metadata(%s) revision in database '%s' to %q\n"),
                        key.c_str(), db.name().c_str(), rev),
                       false);
    }
    return true;
  }
  if (!stored) {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to update metadata(%s) revision in database '%s' to %q\n"),
                      key.c_str(), db.name().c_str(), rev),
                     false);
  }
  // The schema is complete and says so; a mark left beside a revision is never read.
  if (!cleared) {
    ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to clear the creation mark of metadata(%s) in database '%s': %s\n"),
               key.c_str(), db.name().c_str(), errmsg_of(conn)));
  }
  return true;
}

bool create_schema(Connection& conn, const Database& db, const Metadata& meta, const std::string& key) {
  const std::string script = meta.get_create_script(conn.db());
  if (script.empty()) {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to generate metadata(%s) SQL for database '%s': %s\n"),
                      key.c_str(), db.name().c_str(), errmsg_of(conn)),
                     false);
  }
  // Where the step is atomic, an interrupted creation left nothing and needs no mark.
  const bool atomic = conn.schema_steps_atomic();
  const std::string mark = creation_mark(key);
  if (!atomic) {
    const long long started = conn.revision(mark);
    if (started < 0) {
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to get revision of database '%s': %s\n"), db.name().c_str(),
                        errmsg_of(conn)),
                       false);
    }
    if (started > 0 && !undo_interrupted_creation(conn, db, meta, key)) return false;
  }
  // No revision but tables of the schema: the revision record was lost, or an older copy came
  // back. The create script would fail on that table, and the drop script after it would take
  // every table of the schema with it, data and all.
  for (const std::string& table : meta.created_table_names(conn.db())) {
    if (conn.table_exists(table)) {
      ACE_ERROR_RETURN((LM_ERROR,
                        ACE_TEXT("Database '%s' stores no revision of metadata(%s) but already holds its table "
                                 "'%s'; the schema is not created over it.\n"),
                        db.name().c_str(), key.c_str(), table.c_str()),
                       false);
    }
  }
  const long long rev = meta.revision();
  // Marked before the first table is made: from here on, whatever stops the creation leaves the
  // mark behind with the tables.
  if (!atomic && !conn.revision(mark, rev)) {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to mark the creation of metadata(%s) in database '%s': %s\n"),
                      key.c_str(), db.name().c_str(), errmsg_of(conn)),
                     false);
  }
  if (!conn.execute(script)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to add metadata(%s) to database '%s': %s\n"), key.c_str(),
               db.name().c_str(), errmsg_of(conn)));
    // Where the step is atomic, ending it undoes this attempt. Elsewhere the drop script does:
    // none of its tables existed before (checked above, and the step keeps other processes out),
    // so it drops only what this attempt made, and the next connect starts from the start. Should
    // the drop fail too, the mark stays, and the next connect drops them.
    //
    // Except when a table "already exists": it appeared after the check above, so something the
    // step's lock did not keep out is making it, and the drop script would take that one's
    // tables with this attempt's. Nothing is dropped, and the mark goes, so that no later connect
    // takes them for this attempt's either: the next connect finds the schema complete (the
    // other creator's), or refuses to create over what is there.
    if (!atomic && exists_error(conn)) {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("A table of metadata(%s) appeared in database '%s' while it was being created; nothing is "
                          "dropped.\n"),
                 key.c_str(), db.name().c_str()));
      conn.revision(mark, 0);
    } else if (!atomic) {
      const std::string drop = meta.get_drop_script(conn.db());
      if (!drop.empty() && !conn.execute(drop)) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to drop tables in database '%s' generated by metadata(%s): %s\n"),
                   db.name().c_str(), key.c_str(), errmsg_of(conn)));
      } else {
        conn.revision(mark, 0);
      }
    }
    return false;
  }
  if (!atomic) return store_created_revision(conn, db, key, rev);
  if (!conn.revision(key, rev)) {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to update metadata(%s) revision in database '%s' to %q\n"),
                      key.c_str(), db.name().c_str(), rev),
                     false);
  }
  return true;
}

// Ends a schema step, keeping it when `ok`. False when the step failed or could not be kept.
bool end_step(Connection& conn, const Database& db, const std::string& key, bool ok) {
  if (conn.end_schema_step(key, ok)) return ok;
  if (ok) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to commit the schema step of metadata(%s) in database '%s': %s\n"),
               key.c_str(), db.name().c_str(), errmsg_of(conn)));
  } else {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to undo the failed schema step of metadata(%s) in database '%s': %s\n"),
               key.c_str(), db.name().c_str(), errmsg_of(conn)));
  }
  return false;
}

bool init_metadata_i(Connection& conn, const Database& db) {
  const Metadata* meta = dynamic_cast<const Metadata*>(db.metadata());
  if (meta == nullptr) return true;

  const std::string& key = db.options().is_set(Options::USE_DATABASE_NAME) ? db.name() : meta->name();

  // Most connects find the schema current: they read the revision without taking the step's
  // lock (a write lock on SQLite), so that opening a connection never waits for another
  // process's long transaction. Revisions only go forward, so a current one stays current.
  const long long current = conn.revision(key);
  if (current < 0) {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to get revision of database '%s': %s\n"), db.name().c_str(),
                      errmsg_of(conn)),
                     false);
  }
  if (current > 0 && meta->revision() <= current) return true;

  // The stored revision is the only progress record. Each step reads it again inside the step,
  // so that a step another process finished meanwhile is not run twice, and stores the new one
  // inside the same step: a step is either done with its revision or, where the back end can
  // undo it, not done at all.
  for (;;) {
    if (!conn.begin_schema_step(key)) {
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to start the schema step of metadata(%s) in database '%s': %s\n"),
                        key.c_str(), db.name().c_str(), errmsg_of(conn)),
                       false);
    }
    const long long rev = conn.revision(key);
    if (rev < 0) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get revision of database '%s': %s\n"), db.name().c_str(),
                 errmsg_of(conn)));
      return end_step(conn, db, key, false);
    }
    if (rev == 0) return end_step(conn, db, key, create_schema(conn, db, *meta, key));
    if (meta->revision() <= rev) return end_step(conn, db, key, true);

    const long long next = rev + 1;
    if (!meta->update(conn, rev)) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to update metadata(%s) in database '%s' to revision %q.\n"), key.c_str(),
                 db.name().c_str(), next));
      return end_step(conn, db, key, false);
    }
    if (!conn.revision(key, next)) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to update metadata(%s) revision in database '%s' to %q.\n"),
                 key.c_str(), db.name().c_str(), next));
      return end_step(conn, db, key, false);
    }
    if (!end_step(conn, db, key, true)) return false;
    ACE_DEBUG((LM_INFO, ACE_TEXT("Metadata(%s) in database '%s' updated from revision %q to %q.\n"), key.c_str(),
               db.name().c_str(), rev, next));
  }
}

}  // namespace

bool init_metadata(Connection& conn, const Database& db) {
  if (!conn.foreign_restriction(false)) {
    ACE_ERROR_RETURN(
        (LM_ERROR, ACE_TEXT("Failed to disable foreign restriction on database '%s'.\n"), db.name().c_str()), false);
  }
  const bool result = init_metadata_i(conn, db);
  if (!conn.foreign_restriction(true)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to enable foreign restriction on database '%s'.\n"), db.name().c_str()));
  }
  return result;
}

}  // namespace sql
}  // namespace database
