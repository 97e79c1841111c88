// The Redis connector: connecting (timeouts, AUTH, SELECT), the key-value operations, and the
// base slots that a key-value store can serve.

#include "connectors/redis/redis_connection.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <ace/Log_Msg.h>

#include "models/database/kv/serializer.h"
#include "models/database/version.h"
#include "platform/zudedoder/io_base.h"
#include "platform/zudedoder/text_util.h"
#include "models/database/statement_log.h"

namespace database {
namespace redis {

using kv::Result;

// Size comes from strlen, so the text ends at its first NUL byte. Binary data such as a password
// goes through the (data, size) form instead, as open and ask_sentinel do.
Arg::Arg(const char* s) : data(s), size(std::strlen(s)) {}

// Inside MULTI the server answers each command with the status QUEUED, and its real result arrives
// later in EXEC's array. The read helpers below treat such a reply as OK and leave their outputs
// untouched. A null reply gives false.
bool is_queued(const redisReply* r) {
  return r != nullptr && r->type == REDIS_REPLY_STATUS && std::string(r->str, r->len) == "QUEUED";
}

namespace {

// Built from str and len, so embedded NUL bytes survive. It needs a reply type that carries text:
// string, status or error.
std::string reply_text(const redisReply* r) { return std::string(r->str, r->len); }

std::string number_text(long long n) { return std::to_string(n); }

// Seventeen significant digits give back the same double when the server parses them.
std::string score_text(double d) {
  // printf would write "inf". The server takes "+inf" and "-inf" for scores and for score bounds.
  if (std::isinf(d)) return d > 0 ? "+inf" : "-inf";
  char buf[40];
  // For example, 0.1 is written as "0.10000000000000001", which strtod reads back as the same
  // double.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// Only a string reply counts. The whole text must be consumed and must not be empty, so "1.5x" and
// "" are both refused.
bool parse_score(const redisReply* r, double& out) {
  if (r->type != REDIS_REPLY_STRING) return false;
  const std::string text = reply_text(r);
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && !text.empty();
}

// A client name shows, in the server's client list, which database a link serves. Names may not
// hold spaces or control bytes; other bytes become '_'.
std::string client_name(const std::string& db_name) {
  // Bytes 33 to 126 are kept. Space, control bytes and every byte of 127 or more (each byte of a
  // multibyte UTF-8 character included) become '_'. For example, "my db" becomes "tessark:my_db".
  std::string name = "tessark:";
  for (const char c : db_name) {
    const unsigned char u = static_cast<unsigned char>(c);
    name += (u > 32 && u < 127) ? c : '_';
  }
  return name;
}

// Any non-empty ssl-* option counts as asking for TLS. connect_i refuses the connection in that
// case.
bool wants_tls(const Options& o) {
  return !o.ssl_key.empty() || !o.ssl_certificate.empty() || !o.ssl_ca.empty() || !o.ssl_ca_path.empty() ||
         !o.ssl_cipher.empty();
}

// Accepts 1 to 9 decimal digits only, so the value (at most 999999999) fits a long with no
// overflow check. "", "-1" and "1a" give false; "007" gives 7.
bool logical_database(const std::string& path, long& number) {
  if (path.empty() || path.size() > 9) return false;
  for (const char c : path)
    if (c < '0' || c > '9') return false;
  number = std::strtol(path.c_str(), nullptr, 10);
  return true;
}

}  // namespace

// This hash on each logical database maps each connected database's key prefix (an empty field for
// none) to that database's name. record_prefix writes it; excluded_prefixes and
// remove_store_unconfirmed read it. Its name lies in the reserved namespace that excluded_prefixes
// always leaves out of scans.
std::string prefix_record_key() { return std::string(kv::RESERVED_KEY_PREFIX) + "-prefixes"; }

// Staged keys are named inside the reserved namespace, so they fall outside every database's
// scans. The prefix is encoded between "-restore-" and a final '-', which separates it from the
// key names that follow.
std::string staging_prefix(const std::string& prefix) {
  std::string out = std::string(kv::RESERVED_KEY_PREFIX) + "-restore-";
  plinth::append_hex(out, prefix.data(), prefix.size());
  return out + "-";
}

// The connection owns ctx from here on: the destructor frees it with redisFree, so open must not
// free it again after this point.
Connection::Connection(const Database& db, redisContext* ctx, const Settings& settings)
    : kv::Connection(db), ctx_(ctx), settings_(settings) {
  error_kinds(error_kind_of);
}

Connection::~Connection() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

// ---------------------------------------------------------------------------------------------
// Commands and their failures.

bool Connection::start() {
  // Every public operation calls this first. A context with err set is never used again;
  // link_failed and reply_failed set err on purpose to retire a link. Otherwise the last error is
  // cleared, so errnum_ and errmsg_ describe only the current operation.
  if (ctx_->err != 0) {
    link_failed();
    return false;
  }
  errnum_ = 0;
  errmsg_.clear();
  return true;
}

// Records an errno-style code and a message, and returns FAILED so callers can fail in one line.
Result Connection::fail(int err, const std::string& msg) {
  errnum_ = err;
  errmsg_ = msg;
  return Result::FAILED;
}

// Maps hiredis's error to an errno. The server closing the link (EOF) becomes ECONNRESET, a
// protocol error becomes EPROTO, out of memory becomes ENOMEM, and I/O or other errors become EIO.
Result Connection::link_failed() {
  int err = EIO;
  switch (ctx_->err) {
    case REDIS_ERR_EOF:
      err = ECONNRESET;
      break;
    case REDIS_ERR_PROTOCOL:
      err = EPROTO;
      break;
    case REDIS_ERR_OOM:
      err = ENOMEM;
      break;
    default:
      err = EIO;
  }
  // A null reply can come with err still 0. Marking the context broken makes start and append
  // refuse it afterwards; otherwise a reply still in flight could be read as the answer to the
  // next command.
  if (ctx_->err == 0) ctx_->err = REDIS_ERR_OTHER;  // never reuse a link whose reply was lost
  return fail(err, std::string("connection to the Redis server lost: ") + ctx_->errstr);
}

// Returns true for any error reply and records an errno; for any other reply type it returns false
// and leaves the error alone. The kind is matched on the server's text. "WRONGTYPE ..." becomes
// EPROTOTYPE, and "ERR value is not an integer or out of range" becomes EINVAL. "increment or
// decrement would overflow" matches none of the earlier tests and becomes ERANGE. Anything
// unmatched becomes EIO.
bool Connection::reply_failed(const redisReply* r) {
  if (r->type != REDIS_REPLY_ERROR) return false;
  const std::string text = reply_text(r);
  int err = EIO;
  if (text.compare(0, 9, "WRONGTYPE") == 0) {
    err = EPROTOTYPE;
  } else if (text.find("not an integer") != std::string::npos || text.find("not a valid float") != std::string::npos ||
             text.find("invalid expire") != std::string::npos) {
    err = EINVAL;
  } else if (text.find("overflow") != std::string::npos) {
    err = ERANGE;
  } else if (text.compare(0, 6, "NOAUTH") == 0 || text.compare(0, 8, "WRONGPASS") == 0) {
    err = EACCES;
  } else if (text.compare(0, 8, "READONLY") == 0) {
    // The server became a replica (a failover): this link will not take a write again. Broken
    // like a lost link, every later operation fails at once and the pool discards it.
    err = EROFS;
    if (ctx_->err == 0) {
      ctx_->err = REDIS_ERR_OTHER;
      std::snprintf(ctx_->errstr, sizeof ctx_->errstr, "%s", "the server became a read-only replica");
    }
  }
  fail(err, "Redis: " + text);
  return true;
}

// Copies the list into a vector for the general form below.
Reply Connection::run(std::initializer_list<Arg> args) { return run(std::vector<Arg>(args)); }

// Sends one command and, when this link confirms writes by replica, a WAIT right behind it in the
// same pipeline, then reads both replies in order. It returns null on any failure, with the error
// recorded. The command's reply is returned, never WAIT's.
Reply Connection::run(const std::vector<Arg>& args) {
  const bool confirm = needs_confirmation(args);
  if (!append(args)) return nullptr;
  if (confirm && !append_wait()) return nullptr;
  Reply r = read_reply();
  if (!r) return nullptr;
  // WAIT's reply must be consumed even when the command failed; left in the stream, it would be
  // taken as the reply to the next command.
  Reply w = confirm ? read_reply() : nullptr;  // read even when the command failed: one stream
  if (confirm && !w) return nullptr;
  // The command's own error is checked only once both replies are off the link.
  if (reply_failed(r.get())) return nullptr;
  if (confirm && !confirmed(w.get())) return nullptr;
  return r;
}

namespace {

bool is_command(const Arg& a, const char* name) {
  return a.size == std::strlen(name) && std::memcmp(a.data, name, a.size) == 0;
}

}  // namespace

// Confirmation applies only when open switched it on (servers named by sentinels), never while
// restore or remove_store defer it, and only to EXEC and the listed writes. WATCH, MULTI and every
// read pass unconfirmed.
bool Connection::needs_confirmation(const std::vector<Arg>& args) const {
  if (!confirm_by_replica_ || confirm_deferred_ || args.empty()) return false;
  // EXEC is checked before in_multi_ because commit still has in_multi_ set when it sends EXEC.
  // The one WAIT after EXEC covers every queued write.
  if (is_command(args[0], "EXEC")) return true;
  if (in_multi_) return false;  // queued: confirmed with the EXEC
  static const char* const writes[] = {"SET",  "DEL",  "EXPIRE", "PERSIST", "INCRBY", "SADD", "SREM",   "ZADD",
                                       "ZREM", "HSET", "HDEL",   "UNLINK",  "RENAME", "RESTORE", "FLUSHDB"};
  for (const char* w : writes)
    if (is_command(args[0], w)) return true;
  return false;
}

// Sends WAIT 1 <ms>, asking for one replica. With command_timeout 4 s the wait is 3000 ms, leaving
// 1 s of the socket's 4 s read timeout for the reply.
bool Connection::append_wait() {
  const long long seconds = db().options().command_timeout;
  // 0 waits for ever, as a command-timeout of 0 does; otherwise a quarter is left for the reply.
  const long long ms = seconds > 0 ? std::max(1LL, seconds * 750) : 0;
  return append({"WAIT", "1", number_text(ms)});
}

// WAIT answers with the number of replicas that acknowledged. Zero means the wait ran out with
// none, which is reported as EIO although the master holds the write. An error reply is recorded
// through reply_failed.
bool Connection::confirmed(const redisReply* r) {
  if (reply_failed(r)) return false;
  if (r->type != REDIS_REPLY_INTEGER) {
    fail(EPROTO, "unexpected reply from the Redis server");
    return false;
  }
  if (r->integer >= 1) return true;
  fail(EIO, "the master made the write, but no replica confirmed it in time (WAIT): it could be lost in a "
            "failover, so it is not reported done");
  return false;
}

// WAIT covers every earlier write on this link, so one WAIT at the end confirms a whole batch sent
// with confirmation deferred.
bool Connection::confirm_writes() {
  if (!confirm_by_replica_) return true;
  if (!append_wait()) return false;
  Reply w = read_reply();
  return w && confirmed(w.get());
}

// Per-write confirmation is off while the restore runs, and one WAIT afterwards covers all of its
// writes. A failed restore returns false without waiting.
bool Connection::restore(plinth::Client_IO& io, const Backup_Set_Info& info) {
  confirm_deferred_ = true;
  const bool ok = restore_unconfirmed(io, info);
  confirm_deferred_ = false;
  if (ok && !confirm_writes()) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore Redis database '%s' from '%s': %s\n"), db().name().c_str(),
               info.name.c_str(), errmsg_.c_str()));
    return false;
  }
  return ok;
}

// Same pattern as restore: deleting runs unconfirmed, and one WAIT at the end confirms it.
bool Connection::remove_store() {
  confirm_deferred_ = true;
  const bool ok = remove_store_unconfirmed();
  confirm_deferred_ = false;
  return ok && confirm_writes();
}

// Queues the command in hiredis's output buffer without sending it; read_reply or send_pending
// sends it. hiredis formats the arguments into that buffer, so args need only live through this
// call.
bool Connection::append(const std::vector<Arg>& args) {
  if (ctx_->err != 0) {
    link_failed();
    return false;
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const Arg& a : args) {
    argv.push_back(a.data);
    lens.push_back(a.size);
  }
  if (redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data()) != REDIS_OK) {
    link_failed();
    return false;
  }
  return true;
}

// Blocks SIGPIPE on this thread for the guard's lifetime, so a write to a closed socket fails with
// EPIPE instead of ending the process. It notes whether a SIGPIPE was already pending, so the
// destructor takes away only one raised inside the scope.
Sigpipe_Guard::Sigpipe_Guard() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &old_) == 0;
}

Sigpipe_Guard::~Sigpipe_Guard() {
  if (!blocked_) return;
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that became pending inside the scope is consumed by a zero-wait sigtimedwait before
  // the old mask returns; otherwise unblocking would deliver it. EINTR is retried, and errno is
  // saved so the caller still sees the failed write's errno.
  if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const struct timespec now = {0, 0};
    const int saved = errno;
    while (sigtimedwait(&pipe, nullptr, &now) == -1 && errno == EINTR) {
    }
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// Flushes hiredis's output buffer until it is empty. An empty buffer returns at once without
// touching the signal mask. On failure hiredis has set the context's err, and callers report it
// through link_failed.
bool Connection::send_pending() {
  if (sdslen(ctx_->obuf) == 0) return true;
  Sigpipe_Guard guard;
  int done = 0;
  do {
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) return false;
  } while (done == 0);
  return true;
}

// Writes one command straight to the socket with writev, taking each argument's bytes from the
// caller's memory instead of copying them into the output buffer. Anything already queued is
// flushed first, so commands keep their order on the wire. The reply is read later with
// read_reply.
bool Connection::append_direct(const std::vector<Arg>& args) {
  if (ctx_->err != 0 || !send_pending()) {
    link_failed();
    return false;
  }
  // The protocol's framing around each argument, then the pieces in order.
  std::vector<std::string> frames;
  frames.reserve(args.size() + 1);
  frames.push_back("*" + std::to_string(args.size()) + "\r\n");
  for (std::size_t i = 0; i < args.size(); ++i)
    frames.push_back((i == 0 ? "$" : "\r\n$") + std::to_string(args[i].size) + "\r\n");
  frames.push_back("\r\n");
  std::vector<struct iovec> pieces;
  pieces.reserve(2 * args.size() + 2);
  // Zero-length pieces are dropped; an empty argument still sends its "$0\r\n" frame. So every
  // remaining iovec has bytes to advance over.
  auto add = [&pieces](const char* data, std::size_t size) {
    if (size > 0) pieces.push_back({const_cast<char*>(data), size});
  };
  add(frames[0].data(), frames[0].size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    add(frames[i + 1].data(), frames[i + 1].size());
    add(args[i].data, args[i].size);
  }
  add(frames.back().data(), frames.back().size());
  Sigpipe_Guard guard;
  std::size_t at = 0;
  while (at < pieces.size()) {
    // writev takes at most IOV_MAX pieces per call, so a command with many arguments goes out in
    // batches.
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - at, IOV_MAX));
    const ssize_t wrote = ::writev(ctx_->fd, &pieces[at], count);
    if (wrote < 0) {
      // With a command timeout on the socket, a timed-out write shows as EAGAIN or EWOULDBLOCK.
      // The link is retired because part of the command may already be on the wire.
      if (errno == EINTR) continue;
      const int err = errno;
      ctx_->err = REDIS_ERR_IO;
      std::snprintf(ctx_->errstr, sizeof ctx_->errstr, "%s",
                    err == EAGAIN || err == EWOULDBLOCK ? "Resource temporarily unavailable" : std::strerror(err));
      link_failed();
      return false;
    }
    // After a short write, fully written pieces are skipped and the partly written one is
    // advanced. Example: pieces of 4 and 5 bytes with 6 written skips the first and leaves the
    // second starting 2 bytes in, with length 3.
    std::size_t left = static_cast<std::size_t>(wrote);
    while (left > 0 && left >= pieces[at].iov_len) left -= pieces[at++].iov_len;
    if (left > 0) {
      pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + left;
      pieces[at].iov_len -= left;
    }
  }
  return true;
}

// Sends whatever is queued, then blocks for exactly one reply, which the returned Reply owns. A
// send failure, a read error or a missing reply retires the link.
Reply Connection::read_reply() {
  // One reply is one command for the pool's counters; the time is the wait for it (a pipeline's
  // first reply carries the wait for those queued behind it).
  Statement_Watch watch;
  watch.start_command(*this);
  void* raw = nullptr;
  const bool got = send_pending() && redisGetReply(ctx_, &raw) == REDIS_OK && raw != nullptr;
  if (watch.running()) watch.finish_command(*this);
  if (!got) {
    if (raw != nullptr) freeReplyObject(raw);
    link_failed();
    return nullptr;
  }
  return Reply(static_cast<redisReply*>(raw));
}

// An integer reply above 0 gives OK and 0 gives NONE. For example, DEL of a missing key answers 0,
// so NONE. A QUEUED reply gives OK with no count.
Result Connection::run_count(std::initializer_list<Arg> args) {
  if (!start()) return Result::FAILED;
  Reply r = run(args);
  if (!r) return Result::FAILED;
  if (is_queued(r.get())) return Result::OK;
  if (r->type != REDIS_REPLY_INTEGER) return fail(EPROTO, "unexpected reply from the Redis server");
  return r->integer > 0 ? Result::OK : Result::NONE;
}

// A nil reply (missing key or field) gives NONE. out is assigned only from a string reply, so on
// QUEUED it stays as it was.
Result Connection::run_bulk(std::initializer_list<Arg> args, std::string& out) {
  if (!start()) return Result::FAILED;
  Reply r = run(args);
  if (!r) return Result::FAILED;
  if (is_queued(r.get())) return Result::OK;
  if (r->type == REDIS_REPLY_NIL) return Result::NONE;
  if (r->type != REDIS_REPLY_STRING) return fail(EPROTO, "unexpected reply from the Redis server");
  out.assign(r->str, r->len);
  return Result::OK;
}

// An empty array (for example SMEMBERS of a missing key) gives NONE. Every element must be a
// string, so callers may read str and len of each. On QUEUED, out stays unset and callers check it
// for null.
Result Connection::run_array(std::initializer_list<Arg> args, Reply& out) {
  if (!start()) return Result::FAILED;
  Reply r = run(args);
  if (!r) return Result::FAILED;
  if (is_queued(r.get())) return Result::OK;
  if (r->type != REDIS_REPLY_ARRAY) return fail(EPROTO, "unexpected reply from the Redis server");
  if (r->elements == 0) return Result::NONE;
  for (std::size_t i = 0; i < r->elements; ++i)
    if (r->element[i]->type != REDIS_REPLY_STRING) return fail(EPROTO, "unexpected reply from the Redis server");
  out = std::move(r);
  return Result::OK;
}

// An expiry of 0 means none; only negative values are refused.
bool Connection::check_expiry(const kv::Key& key) {
  if (key.expire_seconds() >= 0) return true;
  fail(EINVAL, "negative expiry");
  return false;
}

// The configured prefix followed by '-', or empty without a prefix. "app" gives "app-".
std::string Connection::key_prefix() const {
  const std::string& p = db().options().key_prefix;
  return p.empty() ? std::string() : p + "-";
}

// Glob characters in the prefix are escaped, so they match literally. The result is "app-*" for
// prefix "app", or "*" without one.
std::string Connection::all_keys_pattern() const { return kv::escape_pattern(key_prefix()) + "*"; }

// ---------------------------------------------------------------------------------------------
// Strings.

Result Connection::get(const kv::Key& key, std::string& value) {
  // The value is cleared first, so NONE or FAILED leaves it empty; the swap moves only a complete
  // result in.
  value.clear();
  std::string out;
  const Result r = run_bulk({"GET", key.name()}, out);
  if (r == Result::OK) value.swap(out);
  return r;
}

// Builds SET key value, adding EX n when the expiry is positive and NX when only_if_absent is set.
// Example: expiry 60 with only_if_absent gives SET k v EX 60 NX. An expiry of 0 sends no EX.
// seconds is declared outside the if because Arg keeps only a pointer to it.
Result Connection::store(const kv::Key& key, const std::string& value, bool only_if_absent) {
  if (!start()) return Result::FAILED;
  if (!check_expiry(key)) return Result::FAILED;
  std::vector<Arg> args = {"SET", key.name(), value};
  const std::string seconds = number_text(key.expire_seconds());
  if (key.expire_seconds() > 0) {
    args.emplace_back("EX");
    args.emplace_back(seconds);
  }
  if (only_if_absent) args.emplace_back("NX");
  Reply r = run(args);
  if (!r) return Result::FAILED;
  // Inside MULTI the reply is QUEUED rather than nil, so it counts as OK.
  if (r->type == REDIS_REPLY_NIL) return Result::NONE;  // NX and the key was there
  return Result::OK;
}

Result Connection::set(const kv::Key& key, const std::string& value) { return store(key, value, false); }

Result Connection::set_if_absent(const kv::Key& key, const std::string& value) { return store(key, value, true); }

// The value is reset first. Inside a transaction the text is only the QUEUED status, so nothing is
// parsed.
Result Connection::get_json(const kv::Key& key, json_spirit::Value& value) {
  value = json_spirit::Value();
  std::string text;
  const Result r = run_bulk({"GET", key.name()}, text);
  if (r != Result::OK || in_multi_) return r;
  json_spirit::Value parsed;
  if (!kv::Serializer::try_deserialize(text, parsed)) return fail(EILSEQ, "stored value is not JSON");
  value = std::move(parsed);
  return Result::OK;
}

// start is called on the serialize error path only, to refuse a broken link and clear the last
// error before recording this one; store calls start itself.
Result Connection::set_json(const kv::Key& key, const json_spirit::Value& value) {
  std::string text, why;
  if (!kv::Serializer::try_serialize(value, text, why)) {
    if (!start()) return Result::FAILED;
    return fail(EINVAL, "value not stored: " + why);
  }
  return store(key, text, false);
}

// ---------------------------------------------------------------------------------------------
// Keys.

Result Connection::del(const kv::Key& key) { return run_count({"DEL", key.name()}); }

// Any non-error reply to PING counts as alive.
bool Connection::ping() {
  if (!start()) return false;
  return static_cast<bool>(run({"PING"}));
}

Result Connection::exists(const kv::Key& key) { return run_count({"EXISTS", key.name()}); }

// A positive expiry sends EXPIRE; 0 sends PERSIST, which removes the expiry.
Result Connection::expire(const kv::Key& key) {
  if (!start()) return Result::FAILED;
  if (!check_expiry(key)) return Result::FAILED;
  if (key.expire_seconds() > 0) return run_count({"EXPIRE", key.name(), number_text(key.expire_seconds())});
  // PERSIST answers 0 both for a missing key and for one without expiry.
  const Result r = run_count({"PERSIST", key.name()});
  if (r != Result::NONE || in_multi_) return r;
  // After PERSIST's ambiguous 0, EXISTS decides: NONE only for a missing key, OK for a key that
  // simply had no expiry.
  return run_count({"EXISTS", key.name()});
}

// TTL answers -2 for a missing key, giving NONE, and -1 for a key without expiry, giving OK with
// seconds = -1. On QUEUED, seconds stays untouched.
Result Connection::ttl(const kv::Key& key, long long& seconds) {
  if (!start()) return Result::FAILED;
  Reply r = run({"TTL", key.name()});
  if (!r) return Result::FAILED;
  if (is_queued(r.get())) return Result::OK;
  if (r->type != REDIS_REPLY_INTEGER) return fail(EPROTO, "unexpected reply from the Redis server");
  if (r->integer == -2) return Result::NONE;
  seconds = r->integer;
  return Result::OK;
}

// A missing key starts from 0. A non-integer value is refused by the server ("not an integer",
// EINVAL), and a result past the 64-bit range is refused too ("overflow", ERANGE).
Result Connection::incr(const kv::Key& key, long long by, long long& value) {
  if (!start()) return Result::FAILED;
  Reply r = run({"INCRBY", key.name(), number_text(by)});
  if (!r) return Result::FAILED;
  if (is_queued(r.get())) return Result::OK;
  if (r->type != REDIS_REPLY_INTEGER) return fail(EPROTO, "unexpected reply from the Redis server");
  value = r->integer;
  return Result::OK;
}

// ---------------------------------------------------------------------------------------------
// Sets.

Result Connection::sadd(const kv::Key& key, const std::string& member) { return run_count({"SADD", key.name(), member}); }

Result Connection::srem(const kv::Key& key, const std::string& member) { return run_count({"SREM", key.name(), member}); }

// NONE for a missing or empty set. r is null after a QUEUED reply, so the loop is skipped.
Result Connection::smembers(const kv::Key& key, kv::Set& members) {
  members.clear();
  Reply r;
  const Result res = run_array({"SMEMBERS", key.name()}, r);
  if (res != Result::OK || !r) return res;
  for (std::size_t i = 0; i < r->elements; ++i) members.insert(reply_text(r->element[i]));
  return Result::OK;
}

Result Connection::sismember(const kv::Key& key, const std::string& member) {
  return run_count({"SISMEMBER", key.name(), member});
}

// ---------------------------------------------------------------------------------------------
// Sorted sets.

Result Connection::zadd(const kv::Key& key, const kv::ZSet& nodes, unsigned int flags) {
  // ZCARD still checks the key's type, so a key of another type fails with EPROTOTYPE. Any other
  // outcome becomes NONE, since nothing was added.
  if (nodes.empty()) {
    // Nothing to add, but a key of another kind is still refused.
    const Result r = run_count({"ZCARD", key.name()});
    return r == Result::FAILED ? r : Result::NONE;
  }
  if (!start()) return Result::FAILED;
  std::vector<std::string> scores;
  scores.reserve(nodes.nodes.size());
  for (const kv::ZNode& n : nodes.nodes) scores.push_back(score_text(n.score));
  std::vector<Arg> args = {"ZADD", key.name()};
  // Without the UPDATE flag, NX adds new members only. CH makes the count include members whose
  // score changed. Example: ZADD k CH 1 a 2 b, with a already at score 1 and b new, answers 1
  // (OK); if nothing changes it answers 0 (NONE).
  if ((flags & kv::ZSet::UPDATE) == 0) args.emplace_back("NX");
  args.emplace_back("CH");
  // Arg keeps pointers, so the score strings were all built before any Arg points at them; growing
  // args never moves them.
  for (std::size_t i = 0; i < nodes.nodes.size(); ++i) {
    args.emplace_back(scores[i]);
    args.emplace_back(nodes.nodes[i].member);
  }
  Reply r = run(args);
  if (!r) return Result::FAILED;
  if (is_queued(r.get())) return Result::OK;
  if (r->type != REDIS_REPLY_INTEGER) return fail(EPROTO, "unexpected reply from the Redis server");
  return r->integer > 0 ? Result::OK : Result::NONE;
}

Result Connection::zrem(const kv::Key& key, const std::string& member) { return run_count({"ZREM", key.name(), member}); }

// WITHSCORES returns member and score pairs. Example reply ["a","1.5","b","2"] gives the nodes
// (1.5,"a") and (2,"b"). LIMIT applies the option's offset and count.
Result Connection::zrange_by_score(const kv::Key& key, kv::ZSet& range) {
  range.nodes.clear();
  const kv::ZSet_Option* opt = range.get_option();
  if (opt == nullptr) return fail(ENOMEM, "out of memory");
  Reply r;
  const Result res = run_array({"ZRANGEBYSCORE", key.name(), score_text(opt->min), score_text(opt->max), "WITHSCORES",
                                "LIMIT", number_text(opt->offset), number_text(opt->count)},
                               r);
  if (res != Result::OK || !r) return res;
  if (r->elements % 2 != 0) return fail(EPROTO, "unexpected reply from the Redis server");
  for (std::size_t i = 0; i < r->elements; i += 2) {
    double score = 0;
    if (!parse_score(r->element[i + 1], score)) {
      // Nodes are cleared, so a failure never hands back part of a range.
      range.nodes.clear();
      return fail(EPROTO, "unexpected score in the Redis server's reply");
    }
    range.nodes.emplace_back(score, reply_text(r->element[i]));
  }
  return Result::OK;
}

// NONE when the key or the member is missing. The score text must parse completely; inside a
// transaction there is no text to parse.
Result Connection::zscore(const kv::Key& key, const std::string& member, double& score) {
  std::string text;
  const Result r = run_bulk({"ZSCORE", key.name(), member}, text);
  if (r != Result::OK || in_multi_) return r;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return fail(EPROTO, "unexpected score in the Redis server's reply");
  score = d;
  return Result::OK;
}

// ---------------------------------------------------------------------------------------------
// Hashes.

Result Connection::hset(const kv::Key& key, const std::string& field, const std::string& value) {
  // HSET answers the number of fields it created, so overwriting a field answers 0. Both outcomes
  // are OK; only a failure passes through.
  const Result r = run_count({"HSET", key.name(), field, value});
  return r == Result::FAILED ? r : Result::OK;
}

// Same pattern as get: the output is cleared first and only a full result is swapped in.
Result Connection::hget(const kv::Key& key, const std::string& field, std::string& value) {
  value.clear();
  std::string out;
  const Result r = run_bulk({"HGET", key.name(), field}, out);
  if (r == Result::OK) value.swap(out);
  return r;
}

Result Connection::hdel(const kv::Key& key, const std::string& field) { return run_count({"HDEL", key.name(), field}); }

// HGETALL returns a flat array of field and value pairs; an odd count is refused.
Result Connection::hgetall(const kv::Key& key, kv::Hashes_Map<std::string>& fields) {
  fields.clear();
  Reply r;
  const Result res = run_array({"HGETALL", key.name()}, r);
  if (res != Result::OK || !r) return res;
  if (r->elements % 2 != 0) return fail(EPROTO, "unexpected reply from the Redis server");
  for (std::size_t i = 0; i < r->elements; i += 2) fields.insert(reply_text(r->element[i]), reply_text(r->element[i + 1]));
  return Result::OK;
}

// All or nothing: one field that is not JSON clears the map and fails with EILSEQ. Inside a
// transaction hgetall returns OK with no fields, so the map stays empty.
Result Connection::hgetall_json(const kv::Key& key, kv::Hashes_Map<json_spirit::Value>& fields) {
  fields.clear();
  kv::Hashes_Map<std::string> texts;
  const Result r = hgetall(key, texts);
  if (r != Result::OK) return r;
  for (const auto& f : texts) {
    json_spirit::Value v;
    if (!kv::Serializer::try_deserialize(f.second, v)) {
      fields.clear();
      return fail(EILSEQ, "stored field value is not JSON");
    }
    fields.insert(f.first, std::move(v));
  }
  return Result::OK;
}

// ---------------------------------------------------------------------------------------------
// Base slots.

bool Connection::fail_base(int err, const std::string& msg) {
  if (!start()) return false;
  fail(err, msg);
  return false;
}

std::string Connection::revision_key() const { return add_prefix("__tessark_revision__"); }

// Returns -1 on failure, 0 when no revision is recorded, and the stored value otherwise. Inside a
// transaction HGET would only be queued, so it is refused with EBUSY and -1. The stored text must
// be a complete non-negative decimal: "12" gives 12, while "-3" and "12a" give EILSEQ.
long long Connection::revision(const std::string& name) {
  if (in_multi_) return fail_base(EBUSY, "revision cannot be read inside a transaction") ? 0 : -1;
  std::string text;
  const Result r = run_bulk({"HGET", revision_key(), name}, text);
  if (r == Result::FAILED) return -1;
  if (r == Result::NONE) return 0;
  char* end = nullptr;
  errno = 0;
  const long long rev = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || rev < 0) {
    fail(EILSEQ, "stored revision is not a number");
    return -1;
  }
  return rev;
}

bool Connection::revision(const std::string& name, long long rev) {
  // Stored as decimal text. hset turns an overwrite (answer 0) into OK, so storing again over an
  // existing revision succeeds.
  return hset(make_key("__tessark_revision__"), name, number_text(rev)) == Result::OK;
}

bool Connection::foreign_restriction(bool) {
  // Always fails with ENOTSUP, whatever the argument.
  return fail_base(ENOTSUP, "foreign keys are an SQL feature; a Redis database has none");
}

namespace {

// An error reply about the record of prefixes that leaves the connection usable: a server out of
// memory refuses the write, a user whose access list leaves out the library's names every access.
bool record_out_of_reach(const redisReply* r) {
  // Only the OOM and NOPERM error replies count. Callers check this before reply_failed, so such a
  // reply neither records an error nor retires the link.
  if (r->type != REDIS_REPLY_ERROR) return false;
  const std::string text = reply_text(r);
  return text.compare(0, 3, "OOM") == 0 || text.compare(0, 6, "NOPERM") == 0;
}

}  // namespace

// With a key prefix, the keys matching the prefix are unlinked and this database's field is
// removed from the record. Without a prefix the whole logical database is flushed, but only while
// no prefixed database is recorded on it.
bool Connection::remove_store_unconfirmed() {
  if (!start()) return false;
  if (in_multi_) return fail_base(EBUSY, "the store cannot be removed inside a transaction");
  const std::string record = prefix_record_key();
  const std::string& prefix = db().options().key_prefix;
  if (prefix.empty()) {
    // The whole logical database, unless another database's prefix was recorded there since
    // this one connected: then nothing is flushed. WATCH makes the check and the flush one step
    // against a database that records itself in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!run({"WATCH", record})) return false;
      Reply fields = run({"HKEYS", record});
      if (!fields) return false;
      for (std::size_t i = 0; fields->type == REDIS_REPLY_ARRAY && i < fields->elements; ++i) {
        if (fields->element[i]->len == 0) continue;
        run({"UNWATCH"});
        return fail_base(EEXIST, "database '" + db().name() + "' has no key prefix, but prefix '" +
                                     reply_text(fields->element[i]) +
                                     "' of another database is recorded on its logical database: nothing was removed");
      }
      // MULTI runs on its own for its OK reply. FLUSHDB and EXEC are pipelined, and their replies
      // come in order: QUEUED, then EXEC's. EXEC answers nil when the watched record changed after
      // WATCH, so the loop checks again; an array means the flush ran.
      if (!run({"MULTI"}) || !append({"FLUSHDB"}) || !append({"EXEC"})) return false;
      Reply queued = read_reply();
      Reply done = queued ? read_reply() : nullptr;
      if (!queued || !done) return false;
      if (reply_failed(queued.get()) || reply_failed(done.get())) return false;
      if (done->type == REDIS_REPLY_ARRAY) return true;  // nil: the record changed; look again
    }
    return fail_base(EBUSY, "the record of key prefixes kept changing; nothing was removed");
  }
  if (!unlink_matching(all_keys_pattern(), true)) return false;
  // Its record goes with its keys; a record out of reach (see below) was never written.
  if (!append({"HDEL", record, prefix})) return false;
  Reply gone = read_reply();
  return gone && (record_out_of_reach(gone.get()) || !reply_failed(gone.get()));
}

bool Connection::excluded_prefixes(std::vector<std::string>& out) {
  // Always excluded: the reserved namespace, which holds the record and staged restores.
  out.assign(1, std::string(kv::RESERVED_KEY_PREFIX) + "-");
  if (!append({"HKEYS", prefix_record_key()})) return false;
  Reply fields = read_reply();
  if (!fields) return false;
  // If the record cannot be read, only the reserved namespace is excluded.
  if (record_out_of_reach(fields.get())) return true;  // no record to go by: this database's pattern alone
  if (reply_failed(fields.get())) return false;
  if (fields->type != REDIS_REPLY_ARRAY) return fail_base(EPROTO, "unexpected reply from the Redis server");
  const std::string& own = db().options().key_prefix;
  const std::string mine = key_prefix();
  for (std::size_t i = 0; i < fields->elements; ++i) {
    const std::string theirs = reply_text(fields->element[i]);
    if (theirs.empty() || theirs == own) continue;
    // Without a prefix every recorded prefix is another database's; with one, those whose keys
    // fall among this database's stored names ("app-x" and "app-" beside "app").
    const std::string names = theirs + "-";
    // Example: own prefix "app", recorded "app-x", "app", "" and "bob". mine is "app-". "app-x-"
    // starts with it and is excluded; "bob-" does not; "" and "app" are skipped.
    if (mine.empty() || names.compare(0, mine.size(), mine) == 0) out.push_back(names);
  }
  return true;
}

bool Connection::record_prefix(std::string& warning) {
  const std::string record = prefix_record_key();
  const std::string& mine = db().options().key_prefix;
  // Both commands go out in one pipeline. HSET answers 1 when the field is new and 0 when it was
  // already there.
  if (!append({"HSET", record, mine, db().name()}) || !append({"HGETALL", record})) return false;
  Reply added = read_reply();
  Reply all = added ? read_reply() : nullptr;
  if (!added || !all) return false;
  // Out of memory, or names out of this user's reach: the connection works without a record, and
  // the check goes by what could be read.
  const bool recorded = !record_out_of_reach(added.get());
  if (!recorded) {
    warning = "its key prefix could not be recorded on the server (" + reply_text(added.get()) +
              "): databases of other processes cannot tell it apart";
  }
  // If the record cannot be read back, there is nothing to check against, so the connection
  // proceeds.
  if (record_out_of_reach(all.get())) return true;
  // When recording was refused, added holds an OOM or NOPERM error and must not reach
  // reply_failed, which would record it and, for some texts, retire the link.
  if ((recorded && reply_failed(added.get())) || reply_failed(all.get())) return false;
  if ((recorded && added->type != REDIS_REPLY_INTEGER) || all->type != REDIS_REPLY_ARRAY || all->elements % 2 != 0)
    return fail_base(EPROTO, "unexpected reply from the Redis server");
  for (std::size_t i = 0; i < all->elements; i += 2) {
    const std::string theirs = reply_text(all->element[i]);
    const std::string other = reply_text(all->element[i + 1]);
    // Entries with this database's own prefix are skipped, whichever database name they carry.
    if (theirs == mine) continue;
    if (theirs.empty() || mine.empty()) {
      // This connection's record goes again, unless it was there before (another process's
      // connection to the same database may rely on it).
      if (recorded && added->integer == 1) run({"HDEL", record, mine});
      // Example: this database "a" has no prefix and database "b" uses prefix "p". The message
      // reads: database 'a' keeps its keys without a key prefix where database 'b' keeps its keys
      // under prefix 'p'.
      const std::string& bare = mine.empty() ? db().name() : other;
      const std::string& prefixed = mine.empty() ? other : db().name();
      const std::string& prefix = mine.empty() ? theirs : mine;
      return fail_base(EEXIST, "database '" + bare + "' keeps its keys without a key prefix on the logical database "
                                   "where database '" + prefixed + "' keeps its keys under prefix '" + prefix +
                                   "'; a database without prefix needs its logical database to itself (when "
                                   "one of them is gone for good, delete its field from the hash '" + record + "')");
    }
    const std::string mine_ = mine + "-", theirs_ = theirs + "-";
    // Example: mine "app", theirs "app-x". mine_ is "app-" and theirs_ is "app-x-", which starts
    // with mine_, so longer is true. The warning says that the scans of the "app" database leave
    // out keys starting with "app-x-".
    const bool longer = theirs_.compare(0, mine_.size(), mine_) == 0;
    if (longer || mine_.compare(0, theirs_.size(), theirs_) == 0) {
      const std::string& shorter = longer ? mine : theirs;
      const std::string& shorter_db = longer ? db().name() : other;
      const std::string& longer_prefix = longer ? theirs : mine;
      const std::string& longer_db = longer ? other : db().name();
      if (!warning.empty()) warning += "; ";
      warning += "database '" + shorter_db + "' (key prefix '" + shorter + "') shares its logical database with "
                 "database '" + longer_db + "' (key prefix '" + longer_prefix + "'): the scans, backups and "
                 "restores of '" + shorter_db + "' leave out every key starting with '" + longer_prefix +
                 "-', its own included";
    }
  }
  return true;
}

// INFO cluster and, for a server named by sentinels, ROLE go out in one pipeline and are read in
// order. A cluster node is refused with ENOTSUP. If INFO itself is refused (OOM or NOPERM), the
// cluster check is skipped.
bool Connection::check_server(const std::string& where, bool want_master) {
  if (!append({"INFO", "cluster"})) return false;
  if (want_master && !append({"ROLE"})) return false;
  Reply info = read_reply();
  Reply role = info && want_master ? read_reply() : nullptr;
  if (!info || (want_master && !role)) return false;
  if (!record_out_of_reach(info.get())) {
    if (reply_failed(info.get())) return false;
    // INFO answers a bulk string. Any other reply type leaves the text empty, so nothing is
    // refused.
    const std::string text = info->type == REDIS_REPLY_STRING ? reply_text(info.get()) : "";
    if (text.find("cluster_enabled:1") != std::string::npos) {
      return fail_base(ENOTSUP, "the server at " + where + " is a node of a Redis cluster, which this connector does "
                                "not serve: the database's keys would lie on several nodes, one link reaches one of "
                                "them, and a backup would miss the others' keys. Name a single server or a Sentinel "
                                "set instead");
    }
  }
  if (!want_master || record_out_of_reach(role.get())) return true;
  if (reply_failed(role.get())) return false;
  if (role->type != REDIS_REPLY_ARRAY || role->elements == 0 || role->element[0]->type != REDIS_REPLY_STRING)
    return fail_base(EPROTO, "unexpected reply to ROLE from the Redis server at " + where);
  const std::string said = reply_text(role->element[0]);
  // ROLE's first element names the role. Anything but "master" gives EAGAIN, and connect_i then
  // asks the next sentinel.
  if (said == "master") return true;
  return fail_base(EAGAIN, "the server at " + where + " that the sentinels name is not the master (it says '" + said +
                               "'): a failover is under way");
}

// After MULTI, commands answer QUEUED, and the read methods return OK without results until
// commit. The argument is ignored.
bool Connection::begin(bool) {
  if (!start()) return false;
  if (!run({"MULTI"})) return false;
  in_multi_ = true;
  return true;
}

bool Connection::commit() {
  if (!start()) return false;
  Reply r = run({"EXEC"});
  // in_multi_ is cleared whatever EXEC returned, so later commands are no longer treated as
  // queued. in_multi_ was still set while EXEC was sent, which makes needs_confirmation add the
  // WAIT.
  in_multi_ = false;
  if (!r) return false;
  // Cases: an EXECABORT error, when a queued command was rejected, comes back through run as null.
  // A nil reply means the transaction was aborted, reported as EIO.
  if (r->type != REDIS_REPLY_ARRAY) return fail_base(EIO, "the transaction was aborted by the Redis server");
  std::size_t failed = 0;
  std::string first;
  for (std::size_t i = 0; i < r->elements; ++i) {
    if (r->element[i]->type == REDIS_REPLY_ERROR) {
      if (failed++ == 0) first = reply_text(r->element[i]);
    }
  }
  if (failed == 0) return true;
  // Example: three commands where the second hit a WRONGTYPE key gives "1 command(s) of the
  // transaction failed; first: WRONGTYPE ...".
  fail(EIO, std::to_string(failed) + " command(s) of the transaction failed; first: " + first);
  return false;
}

bool Connection::rollback() {
  if (!start()) return false;
  // DISCARD drops the queued commands. in_multi_ is cleared even if DISCARD failed.
  Reply r = run({"DISCARD"});
  in_multi_ = false;
  return static_cast<bool>(r);
}

// ---------------------------------------------------------------------------------------------
// Connector.

int Connector::init(int argc, char** argv) {
  // The only argument known is --restore-transaction-keys N. "--restore-transaction-keys 500" sets
  // 500. The flag as the last argument, with no value, falls through to "unknown argument".
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i] != nullptr ? argv[i] : "";
    if (word == "--restore-transaction-keys" && i + 1 < argc && argv[i + 1] != nullptr) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(argv[++i], &end, 10);
      // strtoull accepts a leading '-' and wraps the value around, so "-5" is refused explicitly.
      // Zero, trailing text and out-of-range values are refused too.
      if (errno != 0 || end == argv[i] || *end != '\0' || n == 0 || argv[i][0] == '-') {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Redis connector: --restore-transaction-keys takes a number of keys (at least "
                                      "1), not '%s'.\n"),
                   argv[i]));
        return -1;
      }
      settings_.restore_transaction_keys = static_cast<std::size_t>(n);
      continue;
    }
    ACE_ERROR((LM_ERROR, ACE_TEXT("Redis connector: unknown argument '%s' (known: --restore-transaction-keys N).\n"),
               word.c_str()));
    return -1;
  }
  return 0;
}

namespace {

struct Address {
  std::string host;
  int port = 0;
};

// "h1:p1,h2:p2" (blanks around entries allowed, "[v6]:port" too); false on a malformed entry.
bool parse_sentinels(const std::string& text, std::vector<Address>& out, std::string& bad) {
  // Splits on ',', trims blanks and tabs, and takes the last ':' as the separator so that
  // "[::1]:26379" works. The port must be 1 to 5 digits and 1 to 65535. Example: " [::1]:26379 ,
  // h:1" gives ("::1", 26379) and ("h", 1). An empty entry, as after a trailing comma in "h:1,",
  // or an empty text, fails with bad = "".
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(at, end - at);
    const std::size_t first = entry.find_first_not_of(" \t");
    const std::size_t last = entry.find_last_not_of(" \t");
    entry = first == std::string::npos ? std::string() : entry.substr(first, last - first + 1);
    const std::size_t colon = entry.rfind(':');
    Address a;
    if (colon != std::string::npos && colon > 0 && colon + 1 < entry.size() && colon + 6 >= entry.size()) {
      a.host = entry.substr(0, colon);
      if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
      const std::string digits = entry.substr(colon + 1);
      if (digits.find_first_not_of("0123456789") == std::string::npos) a.port = std::atoi(digits.c_str());
    }
    if (a.host.empty() || a.port <= 0 || a.port > 65535) {
      bad = entry;
      return false;
    }
    out.push_back(a);
    // After the last entry, at becomes size + 1, which ends the loop.
    at = end + 1;
  }
  return !out.empty();
}

struct timeval connect_wait(const Database& db) {
  struct timeval tv;
  // The database's connect timeout, or 5 seconds when it is 0 or negative. open also uses it as
  // the socket timeout for the handshake commands, until the command timeout replaces it.
  tv.tv_sec = db.connect_timeout() > 0 ? static_cast<time_t>(db.connect_timeout()) : 5;
  tv.tv_usec = 0;
  return tv;
}

}  // namespace

database::Connection* Connector::connect_i(const Database& db) {
  const char* name = db.name().c_str();
  // TLS options are refused, because this connector opens plain TCP links only.
  if (wants_tls(db.options())) {
    ACE_DEBUG((LM_ERROR,
               ACE_TEXT("Failed to connect to Redis database '%s': TLS was asked for (ssl-* options), but this "
                        "build's hiredis has no TLS support.\n"),
               name));
    connect_failed("TLS was asked for (ssl-* options), but this build's hiredis has no TLS support", Error_Kind::OTHER);
    return nullptr;
  }
  long number = 0;
  if (!db.path().empty() && !logical_database(db.path(), number)) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("Failed to connect to Redis database '%s': path '%s' is not a database number.\n"),
               name, db.path().c_str()));
    connect_failed("path '" + db.path() + "' is not a database number", Error_Kind::NOT_FOUND);
    return nullptr;
  }
  const Options& o = db.options();
  if (o.sentinels.empty()) {
    const std::string host = db.host().empty() ? "127.0.0.1" : db.host();
    return open(db, host, db.port() == 0 ? 6379 : static_cast<int>(db.port()), false);
  }
  std::vector<Address> sentinels;
  std::string bad;
  if (o.master_name.empty() || !parse_sentinels(o.sentinels, sentinels, bad)) {
    const std::string why = o.master_name.empty()
                                ? "sentinels are named but no master-name"
                                : "sentinels '" + o.sentinels + "': '" + bad + "' is not host:port";
    ACE_DEBUG((LM_ERROR, ACE_TEXT("Failed to connect to Redis database '%s': %s.\n"), name, why.c_str()));
    connect_failed(why);
    errno = EINVAL;
    return nullptr;
  }
  // Each sentinel in turn: one that does not answer, or that names a server which is down or not
  // the master (a failover under way), passes the question on.
  std::string whys;
  // Several sentinels may name the same master, and it is tried once.
  std::set<std::string> tried;
  for (const Address& s : sentinels) {
    std::string host, why;
    int port = 0;
    if (!ask_sentinel(db, s.host, s.port, host, port, why)) {
      whys += (whys.empty() ? "" : "; ") + why;
      continue;
    }
    const std::string where = host + ":" + std::to_string(port);
    if (!tried.insert(where).second) continue;
    // errno is cleared so that only a refusal set by open is seen. EEXIST (a prefix conflict) and
    // ENOTSUP (a cluster) would repeat on any server, so the search stops.
    errno = 0;
    database::Connection* conn = open(db, host, port, true);
    if (conn != nullptr) return conn;
    if (errno == EEXIST || errno == ENOTSUP) return nullptr;  // refused whatever the server
    whys += (whys.empty() ? "" : "; ") + ("master " + where + ": " + last_connect_failure());
  }
  const std::string why = "no sentinel named a master that could be reached (" + whys + ")";
  ACE_DEBUG((LM_ERROR, ACE_TEXT("Failed to connect to Redis database '%s' through its sentinels (master '%s'): %s\n"),
             name, o.master_name.c_str(), why.c_str()));
  connect_failed(why);
  errno = ECONNREFUSED;
  return nullptr;
}

// Opens a short link to one sentinel, held by the unique_ptr, so every return frees it.
// redisCommandArgv sends and reads at once; it returns null when the link fails, and errstr then
// gives the reason. A sentinel that does not know the master answers nil, which takes the "knows
// no master" branch. A port that is not a number becomes 0 and is rejected.
bool Connector::ask_sentinel(const Database& db, const std::string& host, int port, std::string& master_host,
                             int& master_port, std::string& why) {
  const std::string where = "sentinel " + host + ":" + std::to_string(port);
  const struct timeval tv = connect_wait(db);
  redisContext* ctx = redisConnectWithTimeout(host.c_str(), port, tv);
  if (ctx == nullptr) {
    why = where + ": out of memory";
    return false;
  }
  std::unique_ptr<redisContext, void (*)(redisContext*)> owned(ctx, redisFree);
  if (ctx->err != 0) {
    why = where + ": " + ctx->errstr;
    return false;
  }
  redisSetTimeout(ctx, tv);
  Sigpipe_Guard guard;
  auto command = [ctx](const std::vector<Arg>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const Arg& a : args) {
      argv.push_back(a.data);
      lens.push_back(a.size);
    }
    return Reply(static_cast<redisReply*>(
        redisCommandArgv(ctx, static_cast<int>(args.size()), argv.data(), lens.data())));
  };
  const plinth::secure_string password = db.sentinel_password();
  if (!password.empty()) {
    Reply auth = command({"AUTH", Arg(password.data(), password.size())});
    if (!auth || auth->type == REDIS_REPLY_ERROR) {
      why = where + ": " + (auth ? "AUTH refused: " + reply_text(auth.get()) : std::string(ctx->errstr));
      return false;
    }
  }
  Reply addr = command({"SENTINEL", "get-master-addr-by-name", db.options().master_name});
  if (!addr) {
    why = where + ": " + ctx->errstr;
    return false;
  }
  if (addr->type == REDIS_REPLY_ERROR) {
    why = where + ": " + reply_text(addr.get());
    return false;
  }
  if (addr->type != REDIS_REPLY_ARRAY || addr->elements != 2 || addr->element[0]->type != REDIS_REPLY_STRING ||
      addr->element[1]->type != REDIS_REPLY_STRING) {
    why = where + ": it knows no master named '" + db.options().master_name + "'";
    return false;
  }
  master_host = reply_text(addr->element[0]);
  master_port = std::atoi(reply_text(addr->element[1]).c_str());
  if (master_host.empty() || master_port <= 0 || master_port > 65535) {
    why = where + ": unexpected reply";
    return false;
  }
  return true;
}

// Order of steps: connect within the connect timeout, turn on keepalive, AUTH, check_server,
// SELECT, CLIENT SETNAME, then record_prefix. Only after all of these is the command timeout set.
// Once conn exists it owns ctx, so failures delete conn rather than freeing ctx.
database::Connection* Connector::open(const Database& db, const std::string& host, int port, bool want_master) {
  const char* name = db.name().c_str();
  long number = 0;
  const bool select = logical_database(db.path(), number);
  struct timeval tv = connect_wait(db);
  redisContext* ctx = redisConnectWithTimeout(host.c_str(), port, tv);
  if (ctx == nullptr) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("Failed to connect to Redis database '%s': out of memory.\n"), name));
    connect_failed("out of memory", Error_Kind::RESOURCE);
    return nullptr;
  }
  if (ctx->err != 0) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("Failed to connect to Redis database '%s' at %s:%d: %s\n"), name, host.c_str(), port,
               ctx->errstr));
    connect_failed(ctx->errstr, error_kind_of(ENOTCONN, ctx->errstr));
    redisFree(ctx);
    return nullptr;
  }
  redisSetTimeout(ctx, tv);
  redisEnableKeepAlive(ctx);
  Connection* conn = new (std::nothrow) Connection(db, ctx, settings_);
  if (conn == nullptr) {
    redisFree(ctx);
    ACE_DEBUG((LM_ERROR, ACE_TEXT("Failed to connect to Redis database '%s': out of memory.\n"), name));
    connect_failed("out of memory", Error_Kind::RESOURCE);
    return nullptr;
  }
  bool ok = true;
  const plinth::secure_string password = db.password();
  if (!password.empty()) {
    // Straight from the wiped-on-free buffer: no plain copy of the password is left behind.
    const Arg pass(password.data(), password.size());
    // AUTH with one argument authenticates the default user; with a user name it authenticates
    // that access-list user.
    ok = db.user().empty() ? static_cast<bool>(conn->run({"AUTH", pass})) : static_cast<bool>(conn->run({"AUTH", db.user(), pass}));
  }
  if (ok) ok = conn->check_server(host + ":" + std::to_string(port), want_master);
  const std::string number_arg = std::to_string(number);
  // SELECT comes before record_prefix, so the record and its conflict check concern the chosen
  // logical database.
  if (ok && select) ok = static_cast<bool>(conn->run({"SELECT", number_arg}));
  if (ok) ok = static_cast<bool>(conn->run({"CLIENT", "SETNAME", client_name(db.name())}));
  std::string warning;
  if (ok) ok = conn->record_prefix(warning);
  if (!ok) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("Failed to connect to Redis database '%s' at %s:%d: %s\n"), name, host.c_str(), port,
               conn->errmsg()));
    // Refused whatever the server: it may not share the logical database, or it is a cluster.
    const int refused = conn->errnum() == EEXIST || conn->errnum() == ENOTSUP ? conn->errnum() : 0;
    connect_failed(conn->errmsg(), conn->error_kind());
    delete conn;
    if (refused != 0) errno = refused;
    return nullptr;
  }
  if (!warning.empty()) {
    // Each distinct warning per server and logical database is logged once per connector. The lock
    // covers connections opened on several threads.
    std::lock_guard<std::mutex> lock(warned_lock_);
    if (warned_.insert(host + ":" + std::to_string(port) + "/" + number_arg + " " + warning).second)
      ACE_DEBUG((LM_WARNING, ACE_TEXT("Redis database '%s' at %s:%d: %s.\n"), name, host.c_str(), port, warning.c_str()));
  }
  // From here on each command waits command-timeout for its reply (0: no limit).
  struct timeval command_tv;
  const long long command_timeout = db.options().command_timeout;
  command_tv.tv_sec = command_timeout > 0 ? static_cast<time_t>(command_timeout) : 0;
  command_tv.tv_usec = 0;
  if (redisSetTimeout(ctx, command_tv) != REDIS_OK) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("Failed to connect to Redis database '%s' at %s:%d: cannot set the command "
                                  "timeout: %s\n"),
               name, host.c_str(), port, ctx->errstr));
    connect_failed(ctx->errstr, error_kind_of(ENOTCONN, ctx->errstr));
    delete conn;
    return nullptr;
  }
  // Only servers named by sentinels get write confirmation by a replica.
  conn->confirm_by_replica(want_master);
  return conn;
}

// Deleting the connection frees its hiredis context through the destructor.
void Connector::disconnect_i(database::Connection* conn) { delete conn; }

namespace {
void destroy_connector(void* p) { delete static_cast<database::Connector*>(p); }
}  // namespace

}  // namespace redis
}  // namespace database

extern "C" __attribute__((visibility("default"))) database::Connector* _make_Redis_Connector(void (**destroy)(void*)) {
  // The destroy function deletes through the base pointer, so the connector is freed by this
  // module. The factory returns null if allocation fails.
  if (destroy != nullptr) *destroy = database::redis::destroy_connector;
  return new (std::nothrow) database::redis::Connector;
}

// The client library's name and version (see models/database/version.h). hiredis has no run-time
// query of its version, so this is the one built against; its soname pins the major version.
extern "C" __attribute__((visibility("default"))) const char* _tessark_connector_client_version() {
  static const std::string text = "hiredis " + std::to_string(HIREDIS_MAJOR) + "." + std::to_string(HIREDIS_MINOR) +
                                  "." + std::to_string(HIREDIS_PATCH);
  return text.c_str();
}

// The check of a backup stream (see models/database/version.h and verify_stream).
extern "C" __attribute__((visibility("default"))) int _tessark_connector_check_backup(const char* path, char* message,
                                                                                    unsigned long size) {
  plinth::File_IO in;
  // A null path or a file that cannot be opened gives -1, with strerror's text as the message.
  // Otherwise verify_stream's result and text are passed to check_backup_result, together with the
  // caller's buffer and its size.
  if (path == nullptr || !in.open_read(path)) {
    return database::check_backup_result(-1, path == nullptr ? "no file" : std::strerror(errno), message, size);
  }
  std::string text;
  const int result = database::redis::verify_stream(in, text);
  return database::check_backup_result(result, text, message, size);
}
