#ifndef TESTS_SUPPORT_REDIS_TEST_SUPPORT_H
#define TESTS_SUPPORT_REDIS_TEST_SUPPORT_H

// The Redis servers that scripts/servers.sh starts for the tests, and a raw client to look at
// (or break) what the connector did. The logical database number keeps test programs that run at
// the same time apart on the shared server.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "models/database/options.h"
#include "plugins/test_plugin_control.h"
#include "support/registry_fixture.h"

namespace test_support {

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Empty when the shared server is there; otherwise why not.
inline std::string redis_unavailable() {
  if (env_or_empty("TESSARK_TEST_REDIS_PORT").empty()) return "TESSARK_TEST_REDIS_PORT is not set (scripts/test starts the server)";
  return "";
}

inline unsigned int redis_port() { return static_cast<unsigned int>(std::atoi(env_or_empty("TESSARK_TEST_REDIS_PORT").c_str())); }
inline std::string redis_password() { return env_or_empty("TESSARK_TEST_REDIS_PASSWORD"); }

// The connector's record; `args` are its settings (--restore-transaction-keys N).
inline std::string redis_record(const std::string& args = "") {
  const char* dir = std::getenv("TESSARK_PLUGIN_DIR");
  return record("key", "redis", std::string(dir != nullptr ? dir : TESSARK_PLUGIN_DIR) + "/libdatabase_redis.so",
                "_make_Redis_Connector", args);
}

// Options of a database on logical database `number` of the server at `port`.
inline database::Options redis_options(const std::string& name, const std::string& prefix, int number,
                                       unsigned int port = redis_port()) {
  database::Options o(name);
  o.connector = "redis";
  o.host = "127.0.0.1";
  o.port = port;
  o.path = std::to_string(number);
  o.key_prefix = prefix;
  o.password = redis_password();
  o.connect_timeout = 2;
  o.set_flags(database::Options::PLAIN_PASSWORD);
  return o;
}

struct Redis_Reply_Free {
  void operator()(redisReply* r) const {
    if (r != nullptr) freeReplyObject(r);
  }
};
using Redis_Reply = std::unique_ptr<redisReply, Redis_Reply_Free>;

// A plain client, authenticated and on logical database `number`.
class Raw_Redis {
public:
  explicit Raw_Redis(int number, unsigned int port = redis_port(), const std::string& password = redis_password()) {
    ctx_ = redisConnect("127.0.0.1", static_cast<int>(port));
    if (ctx_ != nullptr && ctx_->err == 0) {
      if (!password.empty()) run({"AUTH", password});
      if (number >= 0) run({"SELECT", std::to_string(number)});
    }
  }
  ~Raw_Redis() {
    if (ctx_ != nullptr) redisFree(ctx_);
  }
  Raw_Redis(const Raw_Redis&) = delete;
  Raw_Redis& operator=(const Raw_Redis&) = delete;

  bool ok() const { return ctx_ != nullptr && ctx_->err == 0; }
  Redis_Reply run(const std::vector<std::string>& args) {
    if (!ok()) return nullptr;
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return Redis_Reply(static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data())));
  }
  // The reply as text: a string's bytes, an integer's digits, "(nil)", "(error) ...".
  std::string text(const std::vector<std::string>& args) {
    Redis_Reply r = run(args);
    if (!r) return "(no reply)";
    switch (r->type) {
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS:
        return std::string(r->str, r->len);
      case REDIS_REPLY_INTEGER:
        return std::to_string(r->integer);
      case REDIS_REPLY_NIL:
        return "(nil)";
      case REDIS_REPLY_ERROR:
        return "(error) " + std::string(r->str, r->len);
      default:
        return "(array)";
    }
  }
  // Closes, on the server's side, every connection that serves database `db_name` on logical
  // database `number`: what a lost link looks like to those connections.
  void kill_clients_of(const std::string& db_name, int number) {
    const std::string list = text({"CLIENT", "LIST"});
    const std::string name = " name=tessark:" + db_name + " ";
    const std::string db = " db=" + std::to_string(number) + " ";
    std::size_t at = 0;
    while (at < list.size()) {
      std::size_t end = list.find('\n', at);
      if (end == std::string::npos) end = list.size();
      const std::string line = " " + list.substr(at, end - at) + " ";
      if (line.find(name) != std::string::npos && line.find(db) != std::string::npos) {
        const std::size_t id = line.find(" id=");
        if (id != std::string::npos) run({"CLIENT", "KILL", "ID", line.substr(id + 4, line.find(' ', id + 4) - id - 4)});
      }
      at = end + 1;
    }
  }

private:
  redisContext* ctx_ = nullptr;
};

// The Sentinel set of scripts/servers.sh (sentinel_start): empty when it runs, else why not.
inline std::string sentinel_unavailable() {
  if (env_or_empty("TESSARK_TEST_SENTINEL_HOSTS").empty())
    return "TESSARK_TEST_SENTINEL_HOSTS is not set (scripts/test starts the Sentinel set)";
  return "";
}
inline std::string sentinel_redis_password() { return env_or_empty("TESSARK_TEST_SENTINEL_REDIS_PASSWORD"); }

// Options of a database on logical database `number` of the Sentinel set's master, found
// through the sentinels.
inline database::Options sentinel_options(const std::string& name, const std::string& prefix, int number) {
  database::Options o(name);
  o.connector = "redis";
  o.sentinels = env_or_empty("TESSARK_TEST_SENTINEL_HOSTS");
  o.master_name = env_or_empty("TESSARK_TEST_SENTINEL_MASTER_NAME");
  o.sentinel_password = env_or_empty("TESSARK_TEST_SENTINEL_PASSWORD");
  o.path = std::to_string(number);
  o.key_prefix = prefix;
  o.password = sentinel_redis_password();
  o.connect_timeout = 2;
  o.set_flags(database::Options::PLAIN_PASSWORD);
  return o;
}

// The port of the Sentinel set's master as the first sentinel that answers says; 0 when none does.
inline unsigned int sentinel_master_port() {
  const std::string hosts = env_or_empty("TESSARK_TEST_SENTINEL_HOSTS");
  std::size_t at = 0;
  while (at < hosts.size()) {
    std::size_t end = hosts.find(',', at);
    if (end == std::string::npos) end = hosts.size();
    const std::string entry = hosts.substr(at, end - at);
    at = end + 1;
    const unsigned int port = static_cast<unsigned int>(std::atoi(entry.substr(entry.rfind(':') + 1).c_str()));
    Raw_Redis sentinel(-1, port, env_or_empty("TESSARK_TEST_SENTINEL_PASSWORD"));
    Redis_Reply r = sentinel.run({"SENTINEL", "get-master-addr-by-name", env_or_empty("TESSARK_TEST_SENTINEL_MASTER_NAME")});
    if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2 && r->element[1]->type == REDIS_REPLY_STRING)
      return static_cast<unsigned int>(std::atoi(r->element[1]->str));
  }
  return 0;
}

// A plain client on logical database `number` of the Sentinel set's current master.
inline std::unique_ptr<Raw_Redis> sentinel_master(int number) {
  return std::unique_ptr<Raw_Redis>(new Raw_Redis(number, sentinel_master_port(), sentinel_redis_password()));
}

}  // namespace test_support

#endif
