#ifndef CONNECTORS_REDIS_REDIS_CONNECTION_H
#define CONNECTORS_REDIS_REDIS_CONNECTION_H

// A key-value connection on one Redis server link (hiredis, blocking).
//
// Where the server is. A record names one server (host, port), or a Sentinel set: "sentinels"
// (a comma-separated host:port list), "master-name" and, when the sentinels have one,
// "sentinel-password". Then connecting asks the sentinels in turn for the master's address
// (SENTINEL get-master-addr-by-name) and checks that the server there says it is the master
// (ROLE); a sentinel that does not answer, or names a server that is down or not the master,
// passes the question to the next. A connection meets a failover as a broken link (the old master
// died, or the sentinels closed its clients when they turned it into a replica) or as a READONLY
// reply; both break the connection for good, so the pool discards it and the next connection
// asks the sentinels again. Through Sentinel, a write is acknowledged only once a replica has it
// too (WAIT 1, for three quarters of command-timeout at most; inside a transaction, at commit;
// a restore or remove_store, at its end): the sentinels promote the replica with the most data,
// so a write the library reported done survives the master's loss. A write no replica confirmed
// fails (EIO) although the master made it.
//
// A Redis cluster (a server whose INFO says cluster_enabled:1) is refused at connect: the
// database's keys would be spread over nodes that one link does not reach, so writes to keys of
// other nodes would fail (MOVED) and a backup would silently hold one node's keys only.
//
// Every command goes out as an argument vector (redisCommandArgv / redisAppendCommandArgv), so
// keys, values, members and patterns travel as length-counted bytes and never become command
// text. What is refused, and how it fails:
// - A record that asks for TLS (any ssl-* option set) is refused at connect: the hiredis this
//   plug-in is built with has no TLS, and falling back to a clear-text link would be silent.
// - Once the link breaks (I/O error, end of stream, timeout, protocol error), every later
//   operation fails with a non-zero errnum() without touching the network, so the pool discards
//   the connection when it is released and the next request connects afresh.
// - A READONLY reply (the server became a replica) breaks the link as a lost one does.
// - An error reply of the server fails the operation (errnum() EPROTOTYPE for a key of another
//   kind, EINVAL for a value that is not an integer, ERANGE for an overflow, EIO otherwise); the
//   link stays usable, but the pool still discards the connection, as for every failure.
// - Between begin() and commit() the server queues commands instead of running them: operations
//   answer OK once queued and leave their outputs empty; commit() runs them all and fails when
//   any of them failed. Scans, backup, restore and remove_store are refused inside a transaction.
// - Connecting waits connect-timeout; every command after that waits command-timeout for its
//   reply (0: no limit). Large work (backup, restore) goes out in pieces of a few MiB, so no
//   reply waits behind more than one piece.
//
// Databases sharing one logical database. Each connection records its database's key prefix on
// the server, in the hash "__tessark__-prefixes" (field: the prefix, value: the database's name;
// kv::RESERVED_KEY_PREFIX keeps the name clear of every database's keys), so that databases
// registered by other processes, with configurations of their own, are known:
// - a database without prefix beside a prefixed one is refused at connect (both named in the
//   error): its keys are every name of the logical database, the prefixed one's among them;
// - a walk over a database's keys (scan, backup, the restore's replacement, remove_store) leaves
//   out the keys of every longer recorded prefix that starts with its own and a hyphen ("app"
//   leaves out "app-x-..." when "app-x" is recorded), and the library's own names; a database
//   without prefix leaves out every recorded prefix's keys. Its own keys whose names start with
//   such a prefix ("x-..." of "app") cannot be told apart and are left out too; a warning at
//   connect names both databases.
// A record stays until the database's store is removed (remove_store) or the field is deleted
// by hand.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <signal.h>

#include <hiredis/hiredis.h>

#include "models/database/kv/connection.h"
#include "models/database/kv/connector.h"
#include "platform/zudedoder/io_base.h"

namespace database {
namespace redis {

struct Reply_Free {
  void operator()(redisReply* r) const {
    if (r != nullptr) freeReplyObject(r);
  }
};
using Reply = std::unique_ptr<redisReply, Reply_Free>;

// Writes to a link whose server went away raise SIGPIPE, which ends the process unless its host
// ignores the signal. While a guard lives, SIGPIPE is blocked on the calling thread; one that a
// write raised meanwhile is taken back before the thread's mask is restored.
class Sigpipe_Guard {
public:
  Sigpipe_Guard();
  ~Sigpipe_Guard();
  Sigpipe_Guard(const Sigpipe_Guard&) = delete;
  Sigpipe_Guard& operator=(const Sigpipe_Guard&) = delete;

private:
  sigset_t old_;
  bool blocked_ = false;
  bool was_pending_ = false;
};

// One argument of a command: bytes and their length, never NUL-terminated text.
struct Arg {
  Arg(const std::string& s) : data(s.data()), size(s.size()) {}  // NOLINT: implicit on purpose
  Arg(const char* s);                                            // NOLINT: literals
  Arg(const char* d, std::size_t n) : data(d), size(n) {}
  const char* data;
  std::size_t size;
};

// The connector's settings (the words of its record's "args").
struct Settings {
  // Keys a restore replaces in one transaction at most (--restore-transaction-keys N): the
  // server queues the transaction's commands (about 200 bytes each) and blocks other clients
  // while it runs them. A set with more is replaced key by key: see restore().
  std::size_t restore_transaction_keys = 100000;
};

// The server's name of the record of key prefixes, and the prefix of the keys a restore stages
// for a database with key prefix `prefix` ("__tessark__-restore-<prefix in hex>-").
std::string prefix_record_key();
std::string staging_prefix(const std::string& prefix);

class Connection : public kv::Connection {
public:
  Connection(const Database& db, redisContext* ctx, const Settings& settings);
  ~Connection() override;

  bool skip_metadata_init() override { return true; }
  long long revision(const std::string& name) override;
  bool revision(const std::string& name, long long rev) override;
  bool foreign_restriction(bool enable) override;
  bool remove_store() override;
  bool begin(bool flag) override;
  bool commit() override;
  bool rollback() override;
  // Writes the keys of this database (see the walk rules above) as a stream of the server's own
  // serialization (DUMP) with each key's expiry as a time (milliseconds since the epoch), a few
  // MiB of replies at a time.
  bool backup(plinth::Client_IO& io, const Backup_Option& option, Backup_Set_Info& info) override;
  // Loads the stream into staging keys (staging_prefix()), checking it as it goes, then replaces
  // the database's keys with them in one MULTI/EXEC (UNLINK of the live keys the backup does not
  // hold, RENAME of each staged key over its live name). A failure before that transaction
  // leaves the live keys as they were and removes the staged ones; staged keys of an earlier
  // restore that was killed are removed first. A set of more than
  // Settings::restore_transaction_keys keys (live ones to drop plus staged ones) is replaced key
  // by key once the keys the backup does not hold are gone: a failure then leaves each key with
  // its old value or the backup's, and says so; the restore can be run again. Keys whose expiry
  // passed are not restored. The error reported is the one that stopped the restore, with the
  // server's reason. Needs Redis 5.0.
  bool restore(plinth::Client_IO& io, const Backup_Set_Info& info) override;
  // Through Sentinel: every write is confirmed by a replica before it is reported done (see
  // above). Set by the connector right after connecting.
  void confirm_by_replica(bool on) { confirm_by_replica_ = on; }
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
  // With `own_only` it leaves out the keys of other recorded prefixes and the library's names.
  kv::Scan_Handle walk(kv::Scan_Option&& opt, bool exact, bool own_only = true);
  // The starts of the stored names that walks of this database leave out (see above); false
  // (errnum set) when the record cannot be read.
  bool excluded_prefixes(std::vector<std::string>& out);
  // Records this database's prefix on the server at connect; false (errnum/errmsg set, and the
  // conflicting database named) when it may not share the logical database.
  bool record_prefix(std::string& warning);
  // At connect: false (errnum ENOTSUP) for a node of a Redis cluster, and with `want_master`
  // false (EAGAIN) for a server that is not the master; `where` names it in the error. A user
  // whose access list refuses INFO or ROLE is not checked for that.
  bool check_server(const std::string& where, bool want_master);
  // Clears the last error; false (errnum set) when the link is already broken.
  bool start();
  // Runs one command. Null on failure: errnum()/errmsg() say why (a lost link, or an error reply).
  Reply run(std::initializer_list<Arg> args);
  Reply run(const std::vector<Arg>& args);
  // Pipelining: queues a command (false when the link is broken or the buffer cannot grow), then
  // reads the replies in order, sending what is queued first (under a Sigpipe_Guard). read_reply() yields error replies as they are (checked by the
  // caller with reply_failed), null only when the link broke.
  bool append(const std::vector<Arg>& args);
  // The same for a command with a large argument (a value of MiB): written to the socket straight
  // from the arguments, after what is queued, instead of copied into the client's buffer.
  bool append_direct(const std::vector<Arg>& args);
  Reply read_reply();
  // True (and the error recorded) when `r` is an error reply.
  bool reply_failed(const redisReply* r);
  kv::Result fail(int err, const std::string& msg);
  bool in_transaction() const { return in_multi_; }
  // False once the link broke.
  bool link_ok() const { return ctx_->err == 0; }
  // The stored-name prefix of this database's keys ("prefix-"), empty when it has none.
  std::string key_prefix() const;
  // The scan pattern of every key of this database.
  std::string all_keys_pattern() const;

private:
  kv::Result link_failed();
  bool restore_unconfirmed(plinth::Client_IO& io, const Backup_Set_Info& info);
  bool remove_store_unconfirmed();
  // Whether `args` is a write that a replica must confirm now (Sentinel; outside a transaction,
  // or its EXEC; not inside a restore or remove_store, which confirm once at their end).
  bool needs_confirmation(const std::vector<Arg>& args) const;
  // Queues WAIT 1 <three quarters of command-timeout>.
  bool append_wait();
  // True when WAIT's reply says a replica has every write of this link; else the error is set.
  bool confirmed(const redisReply* r);
  // WAIT alone, after a restore or remove_store: false (errnum set) when no replica confirmed.
  bool confirm_writes();
  // Sends the queued commands; false (the link's error set) when the link broke.
  bool send_pending();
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
  // Runs an EXEC whose reply is counted, not kept: a transaction of many commands costs no
  // memory for its reply. False (errnum set) when the link broke, EXEC failed as a whole, or a
  // command failed other than by an error that `tolerable` marks (index -> 1: "no such key" is
  // expected there).
  bool exec_counted(const std::vector<char>& tolerable, std::size_t& tolerated);
  // Removes the keys under `pattern` page by page as the walk goes (a key deleted twice is
  // harmless); `own_only` as for walk(). False (errnum set).
  bool unlink_matching(const std::string& pattern, bool own_only);

  redisContext* ctx_;
  Settings settings_;
  bool in_multi_ = false;
  bool confirm_by_replica_ = false;
  bool confirm_deferred_ = false;
  // A restore's replacement transaction is open (MULTI sent, EXEC not yet).
  bool in_multi_staging_ = false;
  int errnum_ = 0;
  std::string errmsg_;
};

// A reply that says the command was queued inside MULTI.
bool is_queued(const redisReply* r);

// Checks a backup stream read from `in` without a server: its header, every record whole, and
// the end record's count against the records read. 1 when it is sound (`text`: "N keys"), 0
// when it is damaged and -1 when it cannot be read (`text`: why).
int verify_stream(plinth::IO_Base& in, std::string& text);

class Connector : public kv::Connector {
public:
  // --restore-transaction-keys N (at least 1). -1 for an unknown word or a bad number.
  int init(int argc, char** argv) override;
  database::Connection* connect_i(const Database& db) override;
  void disconnect_i(database::Connection* conn) override;

private:
  // Connects to the server at host:port and sets the link up (AUTH, the checks, SELECT, the
  // record of prefixes); with `want_master`, refuses a server that is not the master. Null on
  // failure (logged, connect_failed called); errno EEXIST or ENOTSUP when the record is refused
  // whatever the server (no point asking another).
  database::Connection* open(const Database& db, const std::string& host, int port, bool want_master);
  // Asks the sentinel at host:port for the address of the record's master; false with `why`.
  bool ask_sentinel(const Database& db, const std::string& host, int port, std::string& master_host,
                    int& master_port, std::string& why);

  Settings settings_;
  // Warnings already given for pairs of look-alike prefixes: one per pair and process.
  std::mutex warned_lock_;
  std::set<std::string> warned_;  // guarded by warned_lock_
};

// The kind of one of this connector's error codes with its text (redis_errors.cpp); every
// connection hands it to error_kinds(), and connect_i gives the kind of a failed connect.
Error_Kind error_kind_of(int code, const char* text);

}  // namespace redis
}  // namespace database

#endif
