#include "models/database/database.h"
#include "tools/dbhost/cli.h"
#include "tools/dbhost/command_support.h"
#include "tools/dbhost/commands.h"

// The key-value commands, on databases whose type is of the key-value kind.

namespace dbhost {

using database::Database;

int cmd_kv(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("kv", args, from, {{"ttl", 0, true}}, parsed);
  if (early >= 0) return early;
  const std::vector<std::string>& p = parsed.positionals;
  if (p.size() < 2) return usage_error("kv", "kv needs a database NAME and a command (get, set, del or scan)");
  const std::string& name = p[0];
  const std::string& op = p[1];
  std::size_t want;
  if (op == "get" || op == "del") {
    want = 3;
  } else if (op == "set") {
    want = 4;
  } else if (op == "scan") {
    want = 3;
  } else {
    return usage_error("kv", "unknown kv command '" + op + "' (get, set, del or scan)");
  }
  if (p.size() != want) {
    const char* shape = op == "set" ? "KEY VALUE" : op == "scan" ? "PATTERN" : "KEY";
    return usage_error("kv", "kv " + op + " takes " + shape);
  }
  if (parsed.has("ttl")) {
    long long ttl = 0;
    if (op != "set") return usage_error("kv", "--ttl is for kv set");
    if (!parse_integer(parsed.value("ttl"), ttl) || ttl <= 0) return usage_error("kv", "--ttl takes a positive number of seconds");
  }

  int status = ctx.start(false);
  if (status != EXIT_OK) return status;
  const Database* db = find_database(name, status);
  if (db == nullptr) return status;
  if (db->kind() != Database::KIND_KEY_VALUE) {
    return fail(EXIT_FAILED, "database '" + name + "' is not a key-value database (type " + type_name(db->type()) + ")");
  }
  return fail(EXIT_FAILED, "database '" + name + "' is a key-value database, but this build has no key-value connector");
}

}  // namespace dbhost
