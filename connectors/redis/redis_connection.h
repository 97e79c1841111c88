#ifndef CONNECTORS_REDIS_REDIS_CONNECTION_H
#define CONNECTORS_REDIS_REDIS_CONNECTION_H

// A key-value connection on one Redis server link (hiredis, blocking).
//
// Every command goes out as an argument vector (redisCommandArgv / redisAppendCommandArgv), so
// keys, values, members and patterns travel as length-counted bytes and never become command
// text. What is refused, and how it fails:
// - A record that asks for TLS (any ssl-* option set) is refused at connect: the hiredis this
//   plug-in is built with has no TLS, and falling back to a clear-text link would be silent.
// - Once the link breaks (I/O error, end of stream, timeout, protocol error), every later
//   operation fails with a non-zero errnum() without touching the network, so the pool discards
//   the connection when it is released and the next request connects afresh.
// - An error reply of the server fails the operation (errnum() EPROTOTYPE for a key of another
//   kind, EINVAL for a value that is not an integer, ERANGE for an overflow, EIO otherwise); the
//   link stays usable, but the pool still discards the connection, as for every failure.
// - Between begin() and commit() the server queues commands instead of running them: operations
//   answer OK once queued and leave their outputs empty; commit() runs them all and fails when
//   any of them failed. Scans, backup, restore and remove_store are refused inside a transaction.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "models/database/kv/connection.h"
#include "models/database/kv/connector.h"

namespace database {
namespace redis {

struct Reply_Free {
  void operator()(redisReply* r) const {
    if (r != nullptr) freeReplyObject(r);
  }
};
using Reply = std::unique_ptr<redisReply, Reply_Free>;

// One argument of a command: bytes and their length, never NUL-terminated text.
struct Arg {
  Arg(const std::string& s) : data(s.data()), size(s.size()) {}  // NOLINT: implicit on purpose
  Arg(const char* s);                                            // NOLINT: literals
  Arg(const char* d, std::size_t n) : data(d), size(n) {}
  const char* data;
  std::size_t size;
};

class Connection : public kv::Connection {
public:
  Connection(const Database& db, redisContext* ctx);
  ~Connection() override;

  bool skip_metadata_init() override { return true; }
  long long revision(const std::string& name) override;
  bool revision(const std::string& name, long long rev) override;
  bool foreign_restriction(bool enable) override;
  bool remove_store() override;
  bool begin(bool flag) override;
  bool commit() override;
  bool rollback() override;
  bool backup(plinth::Client_IO& io, const Backup_Option& option, Backup_Set_Info& info) override;
  bool restore(plinth::Client_IO& io, const Backup_Set_Info& info) override;
  int errnum() override { return errnum_; }
  const char* errmsg() override { return errmsg_.c_str(); }

  kv::Result get(const kv::Key& key, std::string& value) override;
  kv::Result set(const kv::Key& key, const std::string& value) override;
  kv::Result set_if_absent(const kv::Key& key, const std::string& value) override;
  kv::Result get_json(const kv::Key& key, json_spirit::Value& value) override;
  kv::Result set_json(const kv::Key& key, const json_spirit::Value& value) override;
  kv::Result del(const kv::Key& key) override;
  kv::Result exists(const kv::Key& key) override;
  kv::Result expire(const kv::Key& key) override;
  kv::Result ttl(const kv::Key& key, long long& seconds) override;
  kv::Result incr(const kv::Key& key, long long by, long long& value) override;
  kv::Result sadd(const kv::Key& key, const std::string& member) override;
  kv::Result srem(const kv::Key& key, const std::string& member) override;
  kv::Result smembers(const kv::Key& key, kv::Set& members) override;
  kv::Result sismember(const kv::Key& key, const std::string& member) override;
  kv::Result zadd(const kv::Key& key, const kv::ZSet& nodes, unsigned int flags) override;
  kv::Result zrem(const kv::Key& key, const std::string& member) override;
  kv::Result zrange_by_score(const kv::Key& key, kv::ZSet& range) override;
  kv::Result zscore(const kv::Key& key, const std::string& member, double& score) override;
  kv::Result hset(const kv::Key& key, const std::string& field, const std::string& value) override;
  kv::Result hget(const kv::Key& key, const std::string& field, std::string& value) override;
  kv::Result hdel(const kv::Key& key, const std::string& field) override;
  kv::Result hgetall(const kv::Key& key, kv::Hashes_Map<std::string>& fields) override;
  kv::Result hgetall_json(const kv::Key& key, kv::Hashes_Map<json_spirit::Value>& fields) override;
  kv::Scan_Handle scan(kv::Scan_Option&& opt) override;
  bool ping() override;

  // --- Used by the scan and the backup of this plug-in. ---

  // A scan that yields each key once when `exact`; otherwise a key the server returns twice (when
  // its table shrinks during the walk) is yielded twice, and the walk keeps no memory of keys.
  kv::Scan_Handle walk(kv::Scan_Option&& opt, bool exact);
  // Clears the last error; false (errnum set) when the link is already broken.
  bool start();
  // Runs one command. Null on failure: errnum()/errmsg() say why (a lost link, or an error reply).
  Reply run(std::initializer_list<Arg> args);
  Reply run(const std::vector<Arg>& args);
  // Pipelining: queues a command (false when the link is broken or the buffer cannot grow), then
  // reads the replies in order. read_reply() yields error replies as they are (checked by the
  // caller with reply_failed), null only when the link broke.
  bool append(const std::vector<Arg>& args);
  Reply read_reply();
  // True (and the error recorded) when `r` is an error reply.
  bool reply_failed(const redisReply* r);
  kv::Result fail(int err, const std::string& msg);
  bool in_transaction() const { return in_multi_; }
  // The stored-name prefix of this database's keys ("prefix-"), empty when it has none.
  std::string key_prefix() const;
  // The scan pattern of every key of this database.
  std::string all_keys_pattern() const;

private:
  kv::Result link_failed();
  // Runs a command that answers an integer: OK when it is positive, NONE when 0.
  kv::Result run_count(std::initializer_list<Arg> args);
  // Runs a command that answers a bulk string or nil.
  kv::Result run_bulk(std::initializer_list<Arg> args, std::string& out);
  // Runs a command that answers an array; NONE for an empty one.
  kv::Result run_array(std::initializer_list<Arg> args, Reply& out);
  kv::Result store(const kv::Key& key, const std::string& value, bool only_if_absent);
  bool fail_base(int err, const std::string& msg);
  // The expiry of a key as argument text; false (EINVAL) when negative.
  bool check_expiry(const kv::Key& key);
  std::string revision_key() const;

  redisContext* ctx_;
  bool in_multi_ = false;
  int errnum_ = 0;
  std::string errmsg_;
};

// A reply that says the command was queued inside MULTI.
bool is_queued(const redisReply* r);

class Connector : public kv::Connector {
public:
  database::Connection* connect_i(const Database& db) override;
  void disconnect_i(database::Connection* conn) override;
};

}  // namespace redis
}  // namespace database

#endif
