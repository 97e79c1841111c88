/*
 * Keeps the registry of back-end dialects and the shared column-type classification. Each back
 * end's static Dialect_Registration stores a pointer to its Dialect in its type's slot, at most
 * once. Dialect::of and registered read those slots. of falls back to a default-built neutral
 * dialect for an empty slot or a type outside the enumeration. The column_kind helpers map a
 * declared SQL type to one of four kinds, and kinds to and from their names.
 */
#include "models/database/dialect.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>

namespace database {

namespace {

// The registry: one slot per type, filled by the dialect files' registrations while the library
// loads and only read afterwards. Atomics all the same, so that a late registration never races a
// reader. Zero-initialised before any registration runs.
std::atomic<const Dialect*> g_dialects[Database::TYPE_COUNT] = {};

// A function-local static is built on first call, so it does not depend on the order other files'
// statics start in.
const Dialect& neutral() {
  static const Dialect dialect;
  return dialect;
}

// NONE (0) and TYPE_COUNT (4) are both out, so slot 0 of g_dialects is never filled or read;
// SQLITE (2) is in.
bool in_range(Database::Type type) { return type > Database::NONE && type < Database::TYPE_COUNT; }

// Indexed by Column_Kind: the order must match the values 0 to 3.
const char* const k_kind_names[Dialect::COLUMN_KINDS] = {"integer", "real", "text", "blob"};

}  // namespace

const Dialect& Dialect::of(Database::Type type) {
  if (!in_range(type)) return neutral();
  // Acquire pairs with the exchange in Dialect_Registration, so a reader that sees the pointer
  // also sees the dialect's fields.
  const Dialect* dialect = g_dialects[type].load(std::memory_order_acquire);
  return dialect != nullptr ? *dialect : neutral();
}

bool Dialect::registered(Database::Type type) {
  return in_range(type) && g_dialects[type].load(std::memory_order_acquire) != nullptr;
}

bool Dialect::column_kind(const std::string& type, Column_Kind& out) {
  // The declared type is normalised before the lookup. It is lower-cased, then cut at '(', then
  // cut at a sign word, then stripped of trailing blanks. For example, "BIGINT(20) UNSIGNED"
  // becomes "bigint", which gives INTEGER_COLUMN.
  std::string declared = type;
  for (char& c : declared) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t paren = declared.find('(');
  if (paren != std::string::npos) declared.erase(paren);
  // Each word is searched with its leading blank, and erase drops everything from it to the end.
  for (const char* word : {" unsigned", " zerofill", " signed"}) {
    std::size_t at = declared.find(word);
    if (at != std::string::npos) declared.erase(at);
  }
  while (!declared.empty() && declared.back() == ' ') declared.pop_back();
  static const std::map<std::string, Column_Kind> KINDS = {
      {"int", INTEGER_COLUMN},      {"integer", INTEGER_COLUMN},  {"tinyint", INTEGER_COLUMN},
      {"smallint", INTEGER_COLUMN}, {"mediumint", INTEGER_COLUMN}, {"bigint", INTEGER_COLUMN},
      {"bool", INTEGER_COLUMN},     {"boolean", INTEGER_COLUMN},  {"real", REAL_COLUMN},
      {"double", REAL_COLUMN},      {"double precision", REAL_COLUMN}, {"float", REAL_COLUMN},
      {"text", TEXT_COLUMN},        {"tinytext", TEXT_COLUMN},    {"mediumtext", TEXT_COLUMN},
      {"longtext", TEXT_COLUMN},    {"char", TEXT_COLUMN},        {"varchar", TEXT_COLUMN},
      {"nchar", TEXT_COLUMN},       {"nvarchar", TEXT_COLUMN},    {"character", TEXT_COLUMN},
      {"varying character", TEXT_COLUMN}, {"clob", TEXT_COLUMN},  {"date", TEXT_COLUMN},
      {"datetime", TEXT_COLUMN},    {"timestamp", TEXT_COLUMN},   {"time", TEXT_COLUMN},
      {"year", INTEGER_COLUMN},     {"blob", BLOB_COLUMN},        {"tinyblob", BLOB_COLUMN},
      {"mediumblob", BLOB_COLUMN},  {"longblob", BLOB_COLUMN},    {"binary", BLOB_COLUMN},
      {"varbinary", BLOB_COLUMN},
  };
  auto at = KINDS.find(declared);
  // An unknown type leaves out unchanged.
  if (at == KINDS.end()) return false;
  out = at->second;
  return true;
}

// A value outside the four kinds gets the text name, as column_type does.
const char* Dialect::column_kind_name(Column_Kind k) { return k_kind_names[k < COLUMN_KINDS ? k : TEXT_COLUMN]; }

bool Dialect::column_kind_of_name(const std::string& name, Column_Kind& out) {
  // Exact, case-sensitive match: "TEXT" returns false.
  for (int k = 0; k < COLUMN_KINDS; ++k) {
    if (name == k_kind_names[k]) {
      out = static_cast<Column_Kind>(k);
      return true;
    }
  }
  return false;
}

Dialect_Registration::Dialect_Registration(const Dialect& dialect) {
  const Database::Type type = dialect.type;
  // A refused dialect never touches the registry, and ok_ stays false.
  if (!in_range(type) || dialect.storage_part == nullptr) {
    // The library is still loading: the log may not be set up yet.
    std::fprintf(stderr, "Dialect of type %d refused: %s.\n", static_cast<int>(type),
                 in_range(type) ? "it has no storage identity" : "no such type");
    return;
  }
  const Dialect* none = nullptr;
  // The exchange stores only into an empty slot, so the first registration for a type wins and
  // later ones are reported and dropped.
  if (!g_dialects[type].compare_exchange_strong(none, &dialect, std::memory_order_acq_rel)) {
    std::fprintf(stderr, "Dialect of type %d refused: the type has one already.\n", static_cast<int>(type));
    return;
  }
  // The statement builder finds parameters by the rules the dialect gives for its number.
  if (dialect.kind == Database::KIND_SQL) {
    // Only SQL dialects hand their text rules to the statement builder, keyed by the type's
    // number.
    vevaded::SQL::define_text_rules(static_cast<vevaded::SQL::Database_Type>(type), &dialect.text_rules);
  }
  // ok() is true only for the dialect that of() returns for its type.
  ok_ = true;
}

}  // namespace database
