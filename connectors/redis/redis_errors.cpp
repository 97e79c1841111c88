// The Redis connector's failures as the library's error kinds: the one place it classifies them.
// errnum() is an errno the connector picks; the kind comes from the text where the server or
// hiredis said more: a server's error reply ("Redis: " and the reply, whose first word is its
// class: READONLY, LOADING, NOAUTH...), a broken link ("connection to the Redis server lost: "
// and hiredis's text), or hiredis's text alone with ENOTCONN when connecting failed.

#include <cerrno>
#include <cstring>

#include "connectors/redis/redis_connection.h"

namespace database {
namespace redis {

namespace {

bool starts(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool has(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// A server's error reply.
Error_Kind reply_kind(const char* reply) {
  if (starts(reply, "READONLY")) return Error_Kind::READ_ONLY;
  if (starts(reply, "NOAUTH") || starts(reply, "WRONGPASS") || starts(reply, "NOPERM") ||
      starts(reply, "ERR invalid password") || starts(reply, "ERR AUTH")) {
    return Error_Kind::AUTHENTICATION;
  }
  // Not serving now, or not this key here: another server (or this one later) will.
  if (starts(reply, "LOADING") || starts(reply, "MASTERDOWN") || starts(reply, "CLUSTERDOWN") ||
      starts(reply, "MOVED") || starts(reply, "ASK") || starts(reply, "TRYAGAIN")) {
    return Error_Kind::UNAVAILABLE;
  }
  if (starts(reply, "OOM")) return Error_Kind::RESOURCE;
  if (starts(reply, "BUSY")) return Error_Kind::BUSY;  // a script or function is running
  if (starts(reply, "WRONGTYPE")) return Error_Kind::CONSTRAINT;
  if (starts(reply, "ERR unknown command") || starts(reply, "ERR DB index")) return Error_Kind::NOT_FOUND;
  if (starts(reply, "ERR syntax error") || starts(reply, "ERR wrong number of arguments") ||
      starts(reply, "ERR unknown subcommand")) {
    return Error_Kind::SYNTAX;
  }
  if (has(reply, "not an integer") || has(reply, "not a valid float") || has(reply, "overflow") ||
      has(reply, "out of range")) {
    return Error_Kind::CONSTRAINT;
  }
  return Error_Kind::OTHER;
}

// hiredis's text of a link that failed or could not be made (strerror of the socket's error).
Error_Kind link_kind(const char* why) {
  if (has(why, "refused") || has(why, "No route") || has(why, "unreachable") || has(why, "not known") ||
      has(why, "resolve") || has(why, "Name or service")) {
    return Error_Kind::CONNECTION_REFUSED;
  }
  // A blocking socket with a timeout reports a wait that ran out as EAGAIN.
  if (has(why, "timed out") || has(why, "Timeout") || has(why, "temporarily unavailable")) return Error_Kind::TIMEOUT;
  if (has(why, "memory")) return Error_Kind::RESOURCE;
  return Error_Kind::CONNECTION_LOST;
}

}  // namespace

Error_Kind error_kind_of(int code, const char* text) {
  if (code == 0) return Error_Kind::NONE;
  if (text == nullptr) text = "";
  static const char reply_prefix[] = "Redis: ";
  static const char link_prefix[] = "connection to the Redis server lost: ";
  if (starts(text, reply_prefix)) return reply_kind(text + sizeof reply_prefix - 1);
  if (starts(text, link_prefix)) return link_kind(text + sizeof link_prefix - 1);
  switch (code) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return Error_Kind::CONNECTION_REFUSED;
    case ECONNRESET:
    case EPIPE:
      return Error_Kind::CONNECTION_LOST;
    case ETIMEDOUT:
      return Error_Kind::TIMEOUT;
    case EACCES:
      return Error_Kind::AUTHENTICATION;
    case ENOMEM:
      return Error_Kind::RESOURCE;
    case EPROTOTYPE:
      return Error_Kind::CONSTRAINT;
    case EROFS:
      return Error_Kind::READ_ONLY;
    case ENOTCONN:
      // No link was made: hiredis's own text says why (connect_i asks with it).
      return link_kind(text);
    default:
      return Error_Kind::OTHER;
  }
}

}  // namespace redis
}  // namespace database
