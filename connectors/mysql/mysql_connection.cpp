#include "connectors/mysql/mysql_connection.h"

#include <dlfcn.h>
#include <errmsg.h>
#include <fcntl.h>
#include <mysqld_error.h>
#include <netdb.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include <ace/Log_Msg.h>

#include "connectors/mysql/mysql_dump_text.h"
#include "platform/zudedoder/text_util.h"
#include "models/database/version.h"
#include "platform/zudedoder/io_base.h"

namespace database {
namespace mysql {

const char* const Connection::REVISION_TABLE = "_schema_revision";
const char* const Connection::SCHEMA_LOCK_TABLE = "_schema_lock";

namespace {

// Character set and collation names go into statement text (they cannot be bound), so only
// plain names are taken.
bool plain_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The client library makes a TCP connect with a timeout non-blocking and, when it fails, reports
// the errno of that state, 115 (EINPROGRESS), instead of why it failed: "Can't connect to server
// on '127.0.0.1' (115)" for a server that is down. This connects once more the same way and
// answers the real reason (ECONNREFUSED, EHOSTUNREACH, ETIMEDOUT), or 0 when it cannot tell.
int tcp_connect_error(const std::string& host, unsigned int port, long long timeout_s) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return 0;
  int err = 0;
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
  if (fd >= 0) {
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const long long ms = timeout_s > 0 && timeout_s < INT_MAX / 1000 ? timeout_s * 1000 : 10000;
        const int ready = ::poll(&p, 1, static_cast<int>(ms));
        socklen_t len = sizeof err;
        if (ready == 0) {
          err = ETIMEDOUT;
        } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = 0;
        }
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return err == EINPROGRESS ? 0 : err;
}

bool contains_nocase(const char* text, const char* word) {
  const std::size_t n = std::strlen(word);
  for (const char* p = text; *p != '\0'; ++p) {
    if (::strncasecmp(p, word, n) == 0) return true;
  }
  return false;
}

// Keys of a named map are written with or without their ':'.
std::map<std::string, sql::Binding_Value> without_colons(const std::map<std::string, sql::Binding_Value>& binds) {
  std::map<std::string, sql::Binding_Value> out;
  for (const auto& entry : binds) {
    if (!entry.first.empty() && entry.first[0] == ':') {
      out[entry.first.substr(1)] = entry.second;
    } else {
      out.insert(entry);
    }
  }
  return out;
}

// The first ":name" of the statement that has no value (for the error message). Candidates are
// found naively; one counts when the statement still cannot be bound with every other candidate
// given a value, so a ":name" inside a quote or comment is never named.
std::string missing_parameter(const std::string& sql, const std::map<std::string, sql::Binding_Value>& keys) {
  std::vector<std::string> candidates;
  for (std::size_t i = 0; i + 1 < sql.size(); ++i) {
    const unsigned char next = static_cast<unsigned char>(sql[i + 1]);
    if (sql[i] != ':' || (i > 0 && sql[i - 1] == ':') || !(std::isalpha(next) || next == '_')) continue;
    std::size_t end = i + 1;
    while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++end;
    const std::string name = sql.substr(i + 1, end - i - 1);
    if (keys.find(name) == keys.end()) candidates.push_back(name);
  }
  for (const std::string& name : candidates) {
    std::map<std::string, sql::Binding_Value> others = keys;
    for (const std::string& other : candidates) {
      if (other != name) others[other] = sql::Binding_Value::null();
    }
    std::string text = sql;
    std::vector<sql::Binding_Value> values;
    if (!vevaded::SQL::to_positional(text, others, values)) return ":" + name;
  }
  return "(unknown)";
}

}  // namespace

std::vector<std::string> Connection::split_statements(const std::string& text) { return dump::Splitter::split(text); }

Connection::Connection(const Database& db, Connector* owner) : sql::Connection(db), owner_(owner) {
  error_kinds(error_kind_of);
}

Connection::~Connection() { close(); }

Database::Subtype Connection::subtype_of(const char* version) {
  if (version == nullptr) return Database::MySQL;
  if (contains_nocase(version, "oceanbase")) return Database::OceanBase;
  if (contains_nocase(version, "tidb")) return Database::TiDB;
  if (contains_nocase(version, "mariadb")) return Database::MariaDB;
  return Database::MySQL;
}

std::string Connection::quote_identifier(const std::string& name) {
  std::string out = "`";
  for (const char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

bool Connection::parse_hosts(const std::string& hosts, unsigned int port, std::vector<Endpoint>& out,
                             std::string& why) {
  out.clear();
  if (hosts.empty()) {
    out.push_back(Endpoint{std::string(), port});
    return true;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = hosts.find(',', start);
    std::string piece = hosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t first = piece.find_first_not_of(" \t");
    const std::size_t last = piece.find_last_not_of(" \t");
    piece = first == std::string::npos ? std::string() : piece.substr(first, last - first + 1);
    Endpoint e{piece, port};
    bool has_port = false;
    std::string port_text;
    if (!piece.empty() && piece[0] == '[') {
      const std::size_t close = piece.find(']');
      if (close == std::string::npos || close == 1) {
        why = "invalid host '" + piece + "' in the host list";
        return false;
      }
      e.host = piece.substr(1, close - 1);
      const std::string rest = piece.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') {
          why = "invalid host '" + piece + "' in the host list";
          return false;
        }
        has_port = true;
        port_text = rest.substr(1);
      }
    } else {
      const std::size_t colon = piece.find(':');
      // One colon separates a port; more are a bare IPv6 address (its port is the record's).
      if (colon != std::string::npos && piece.find(':', colon + 1) == std::string::npos) {
        e.host = piece.substr(0, colon);
        has_port = true;
        port_text = piece.substr(colon + 1);
      }
    }
    if (e.host.empty()) {
      why = "empty host in the host list '" + hosts + "'";
      return false;
    }
    if (has_port) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(port_text.c_str(), &end, 10);
      if (port_text.empty() || port_text.size() > 5 || !std::isdigit(static_cast<unsigned char>(port_text[0])) ||
          *end != '\0' || value == 0 || value > 65535) {
        why = "invalid port in '" + piece + "' of the host list";
        return false;
      }
      e.port = static_cast<unsigned int>(value);
    }
    out.push_back(e);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

std::string Connection::endpoint_text(const Endpoint& e) {
  std::string text = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  if (text.empty()) text = "localhost";
  if (e.port != 0) text += ":" + std::to_string(e.port);
  return text;
}

bool Connection::lost(int code, const char* text) {
  // The connection is of no use once its link broke, it reached no server, or the server does
  // not serve (a cluster node without quorum or not synced): another node may serve at once.
  switch (error_kind_of(code, text)) {
    case Error_Kind::CONNECTION_LOST:
    case Error_Kind::CONNECTION_REFUSED:
    case Error_Kind::UNAVAILABLE:
      return true;
    default:
      return false;
  }
}

bool Connection::ok() {
  if (!broken_) {
    errnum_ = 0;
    errmsg_.clear();
  }
  return true;
}

bool Connection::fail(int code, const std::string& text) {
  // The first sign of a lost server is the error every later call repeats.
  if (broken_) return false;
  errnum_ = code != 0 ? code : CR_UNKNOWN_ERROR;
  errmsg_ = text;
  if (errnum_ == ER_LOCK_DEADLOCK) {
    // The server has rolled the whole transaction back; a caller that knows this may run it
    // again. On a cluster this is also how a write that lost certification comes back.
    errmsg_ += " (conflict with a concurrent transaction: this one was rolled back whole, and running it again is safe)";
    // The error does not carry the server's status: the client still has the transaction open.
    rolled_back_ = true;
  }
  if (lost(errnum_, errmsg_.c_str())) {
    broken_ = true;
    if (owner_ != nullptr && handle_ != nullptr) {
      owner_->host_failed(db().host() + "|" + std::to_string(db().port()), endpoint_index_, endpoint_count_);
    }
  }
  return false;
}

bool Connection::fail_mysql() {
  if (handle_ == nullptr) return fail(CR_UNKNOWN_ERROR, "the connection is closed");
  const unsigned int code = mysql_errno(handle_);
  return fail(static_cast<int>(code != 0 ? code : CR_UNKNOWN_ERROR), code != 0 ? mysql_error(handle_) : "unknown error");
}

bool Connection::fail_stmt(MYSQL_STMT* stmt) {
  const unsigned int code = stmt != nullptr ? mysql_stmt_errno(stmt) : 0;
  if (code == 0) return fail_mysql();
  return fail(static_cast<int>(code), mysql_stmt_error(stmt));
}

bool Connection::ready() {
  if (broken_) return false;
  if (handle_ == nullptr) return fail(CR_UNKNOWN_ERROR, "the connection is closed");
  if (wire_owner_ != nullptr) {
    // A result still being read keeps its rows: they move into the client.
    Row_Generator* owner = wire_owner_;
    if (!owner->buffer_rest()) return false;
    if (wire_owner_ == owner) wire_owner_ = nullptr;
  }
  return true;
}

void Connection::changed(unsigned long long rows, unsigned long long id) {
  rolled_back_ = false;  // a statement went through: the client's status is the server's again
  if (rows != static_cast<unsigned long long>(-1)) {
    affected_ = static_cast<long long>(rows);
    total_changes_ += static_cast<long long>(rows);
  }
  if (id != 0) insert_id_ = static_cast<long long>(id);
}

bool Connection::set_options() {
  const my_bool off = 0;
  const my_bool on = 1;
  mysql_optionsv(handle_, MYSQL_OPT_RECONNECT, &off);
  // A server may otherwise ask the client for any file it can read.
  const unsigned int no_infile = 0;
  mysql_optionsv(handle_, MYSQL_OPT_LOCAL_INFILE, &no_infile);
  // The handshake has a bound of its own: it runs under the pool's lock, so a server that
  // accepts and then never greets would stop every caller of the pool meanwhile.
  const unsigned int handshake = owner_ != nullptr ? owner_->handshake_timeout() : 5;
  if (handshake > 0) mysql_optionsv(handle_, MYSQL_OPT_CONNECT_TIMEOUT, &handshake);
  const long long seconds = db().connect_timeout();
  if (seconds > 0) {
    const unsigned int t = seconds > INT_MAX ? INT_MAX : static_cast<unsigned int>(seconds);
    mysql_optionsv(handle_, MYSQL_OPT_READ_TIMEOUT, &t);
    mysql_optionsv(handle_, MYSQL_OPT_WRITE_TIMEOUT, &t);
  }
  const Options& o = db().options();
  const std::string charset = o.charset.empty() ? "utf8mb4" : o.charset;
  if (!plain_name(charset)) return fail(CR_CANT_READ_CHARSET, "invalid character set name '" + charset + "'");
  if (!o.collation.empty() && !plain_name(o.collation)) {
    return fail(CR_CANT_READ_CHARSET, "invalid collation name '" + o.collation + "'");
  }
  mysql_optionsv(handle_, MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (!o.init_command.empty()) mysql_optionsv(handle_, MYSQL_INIT_COMMAND, o.init_command.c_str());
  if (!db().path().empty()) {
    const unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_optionsv(handle_, MYSQL_OPT_PROTOCOL, &protocol);
  }
  const bool tls = !o.ssl_key.empty() || !o.ssl_certificate.empty() || !o.ssl_ca.empty() || !o.ssl_ca_path.empty() ||
                   !o.ssl_cipher.empty();
  if (tls) {
    if (!o.ssl_key.empty()) mysql_optionsv(handle_, MYSQL_OPT_SSL_KEY, o.ssl_key.c_str());
    if (!o.ssl_certificate.empty()) mysql_optionsv(handle_, MYSQL_OPT_SSL_CERT, o.ssl_certificate.c_str());
    if (!o.ssl_ca.empty()) mysql_optionsv(handle_, MYSQL_OPT_SSL_CA, o.ssl_ca.c_str());
    if (!o.ssl_ca_path.empty()) mysql_optionsv(handle_, MYSQL_OPT_SSL_CAPATH, o.ssl_ca_path.c_str());
    if (!o.ssl_cipher.empty()) mysql_optionsv(handle_, MYSQL_OPT_SSL_CIPHER, o.ssl_cipher.c_str());
    // Asked for TLS: never fall back to clear text, and check who answers when a CA is given.
    mysql_optionsv(handle_, MYSQL_OPT_SSL_ENFORCE, &on);
    const my_bool verify = (!o.ssl_ca.empty() || !o.ssl_ca_path.empty()) ? 1 : 0;
    mysql_optionsv(handle_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  return true;
}

bool Connection::use_database() {
  const std::string& name = db().name();
  if (name.empty()) return fail(ER_NO_DB_ERROR, "the database has no name");
  if (mysql_select_db(handle_, name.c_str()) == 0) return ok();
  if (mysql_errno(handle_) != ER_BAD_DB_ERROR) return fail_mysql();
  std::string create = "CREATE DATABASE IF NOT EXISTS " + quote_identifier(name);
  const Options& o = db().options();
  create += " CHARACTER SET " + (o.charset.empty() ? std::string("utf8mb4") : o.charset);
  if (!o.collation.empty()) create += " COLLATE " + o.collation;
  if (!simple(create)) return false;
  if (mysql_select_db(handle_, name.c_str()) != 0) return fail_mysql();
  return ok();
}

bool Connection::show(const std::string& sql, std::map<std::string, std::string>& out) {
  out.clear();
  if (!ready()) return false;
  if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) return fail_mysql();
  MYSQL_RES* res = mysql_store_result(handle_);
  if (res == nullptr) return mysql_errno(handle_) != 0 ? fail_mysql() : ok();
  if (mysql_num_fields(res) >= 2) {
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (row[0] != nullptr) out[row[0]] = row[1] != nullptr ? row[1] : "";
    }
  }
  mysql_free_result(res);
  return ok();
}

bool Connection::node_ready() {
  std::map<std::string, std::string> values;
  // Servers without the variable (MySQL, TiDB, a server built without it) are no cluster node,
  // nor is one that does not take this form of SHOW.
  if (!show("SHOW GLOBAL VARIABLES WHERE Variable_name IN ('wsrep_on', 'wsrep_reject_queries')", values)) {
    if (broken_) return false;
    cluster_ = false;
    return ok();
  }
  cluster_ = ::strcasecmp(values["wsrep_on"].c_str(), "ON") == 0;
  if (!cluster_) return true;
  // A node its operator took out of service answers 1047 to every statement that reads a table.
  const std::string& reject = values["wsrep_reject_queries"];
  if (!reject.empty() && ::strcasecmp(reject.c_str(), "NONE") != 0) {
    return fail(ER_UNKNOWN_COM_ERROR, "the cluster node rejects client queries (wsrep_reject_queries " + reject + ")");
  }
  if (!show("SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state_comment', "
            "'wsrep_cluster_status', 'wsrep_gcomm_uuid')",
            values)) {
    return false;
  }
  const std::string& ready = values["wsrep_ready"];
  const std::string& state = values["wsrep_local_state_comment"];
  const std::string& status = values["wsrep_cluster_status"];
  if (ready != "ON" || state != "Synced" || status != "Primary") {
    return fail(ER_UNKNOWN_COM_ERROR, "the cluster node is not ready for clients (wsrep_ready " + ready + ", state " +
                                          state + ", cluster " + status + ")");
  }
  node_id_ = values["wsrep_gcomm_uuid"];
  // A causal read: the node first applies every write the cluster acknowledged before now, so
  // a client that moved here from another node reads what it wrote there.
  // (1: before a SELECT, table or not; a SHOW would need 8.)
  if (!simple("SET SESSION wsrep_sync_wait = 1") || !simple("SELECT 1") ||
      !simple("SET SESSION wsrep_sync_wait = DEFAULT")) {
    return false;
  }
  return ok();
}

bool Connection::connect_to(const Endpoint& e) {
  handle_ = mysql_init(nullptr);
  if (handle_ == nullptr) {
    errno = ENOMEM;
    return fail(CR_OUT_OF_MEMORY, "out of memory");
  }
  if (!set_options()) {
    close();
    return false;
  }
  const std::string& socket = db().path();
  const plinth::secure_string password = db().password();
  if (mysql_real_connect(handle_, e.host.empty() ? nullptr : e.host.c_str(),
                         db().user().empty() ? nullptr : db().user().c_str(), password.c_str(), nullptr, e.port,
                         socket.empty() ? nullptr : socket.c_str(), 0) == nullptr) {
    fail_mysql();
    const std::string einprogress = "(" + std::to_string(EINPROGRESS) + ")";
    const bool tcp = !e.host.empty() && socket.empty();
    const bool in_progress = errmsg_.size() > einprogress.size() &&
                             errmsg_.compare(errmsg_.size() - einprogress.size(), einprogress.size(), einprogress) == 0;
    if ((errnum_ == CR_CONNECTION_ERROR || errnum_ == CR_CONN_HOST_ERROR) && tcp && in_progress) {
      const long long bound = owner_ != nullptr ? owner_->handshake_timeout() : 5;
      if (const int err = tcp_connect_error(e.host, e.port, bound)) {
        errmsg_.replace(errmsg_.size() - einprogress.size(), einprogress.size(),
                        "(" + std::to_string(err) + " \"" + std::strerror(err) + "\")");
      }
    }
    close();
    return false;
  }
  if (!node_ready()) {
    close();
    return false;
  }
  return true;
}

bool Connection::open(const Database& record) {
  const char* name = db().name().c_str();
  const std::string& socket = db().path();
  std::vector<Endpoint> endpoints;
  std::string why;
  if (!parse_hosts(db().host(), db().port(), endpoints, why)) {
    fail(CR_UNKNOWN_HOST, why);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to MySQL database '%s': %s\n"), name, errmsg_.c_str()));
    return false;
  }
  // A socket names one server: the host list does not apply.
  if (!socket.empty()) endpoints.resize(1);
  const std::string hosts_key = db().host() + "|" + std::to_string(db().port());
  endpoint_count_ = endpoints.size();
  const std::size_t first = owner_ != nullptr && endpoint_count_ > 1 ? owner_->first_host(hosts_key, endpoint_count_) : 0;
  std::string tried;
  bool connected = false;
  bool stopped = false;  // by a failure every server would give
  for (std::size_t n = 0; n < endpoint_count_ && !connected; ++n) {
    endpoint_index_ = (first + n) % endpoint_count_;
    endpoint_ = endpoints[endpoint_index_];
    broken_ = false;
    connected = connect_to(endpoint_);
    if (connected) break;
    const std::string where = socket.empty() ? endpoint_text(endpoint_) : socket;
    tried += (tried.empty() ? "" : ", ") + where;
    // A refused login or a client out of memory would fail alike on every other server: the
    // list is not walked for those, nor does the start move past a server that is fine.
    const Error_Kind kind = error_kind();
    if (kind == Error_Kind::AUTHENTICATION || kind == Error_Kind::RESOURCE) {
      stopped = true;
      break;
    }
    if (endpoint_count_ > 1) {
      if (owner_ != nullptr) owner_->host_failed(hosts_key, endpoint_index_, endpoint_count_);
      if (n + 1 < endpoint_count_) {
        ACE_ERROR((LM_WARNING, ACE_TEXT("MySQL database '%s': %s cannot be used (%s); trying the next host.\n"), name,
                   where.c_str(), errmsg_.c_str()));
      }
    }
  }
  if (!connected) {
    if (endpoint_count_ > 1 && !stopped) errmsg_ = "no host of the list could be used (" + tried + "); the last said: " + errmsg_;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to MySQL database '%s' at %s: %s\n"), name,
               endpoint_count_ > 1 ? db().host().c_str()
                                   : (socket.empty() ? endpoint_text(endpoint_).c_str() : socket.c_str()),
               errmsg_.c_str()));
    return false;
  }
  if (owner_ != nullptr && endpoint_count_ > 1) owner_->host_worked(hosts_key, endpoint_index_);
  const Database::Subtype subtype = subtype_of(mysql_get_server_info(handle_));
  db().subtype(subtype);
  record.subtype(subtype);

  bool good = true;
  if (!db().options().collation.empty()) {
    good = simple("SET NAMES " + (db().options().charset.empty() ? std::string("utf8mb4") : db().options().charset) +
                  " COLLATE " + db().options().collation);
  }
  good = good && use_database();
  if (!good) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open MySQL database '%s': %s\n"), name, errmsg_.c_str()));
    close();
    return false;
  }
  // What the connection itself ran on connecting is not the caller's change.
  affected_ = 0;
  total_changes_ = 0;
  insert_id_ = 0;
  return ok();
}

bool Connection::record_charset() {
  if (!ready()) return false;
  const Options& o = db().options();
  const std::string charset = o.charset.empty() ? "utf8mb4" : o.charset;
  if (mysql_set_character_set(handle_, charset.c_str()) != 0) return fail_mysql();
  if (!o.collation.empty() && !simple("SET NAMES " + charset + " COLLATE " + o.collation)) return false;
  return ok();
}

void Connection::close() {
  kept_insert_.reset();
  kept_insert_text_.clear();
  for (Query* q : queries_) q->orphan();
  queries_.clear();
  wire_owner_ = nullptr;
  if (handle_ != nullptr) {
    mysql_close(handle_);
    handle_ = nullptr;
  }
}

void Connection::forget(Query* q) {
  const auto it = std::find(queries_.begin(), queries_.end(), q);
  if (it != queries_.end()) queries_.erase(it);
}

bool Connection::simple(const std::string& sql) {
  if (!ready()) return false;
  Statement_Watch watch;
  watch.start(*this);
  const bool done = simple_run(sql);
  if (watch.running()) watch.finish(*this, sql, std::string(), done ? static_cast<long long>(last_changed_) : -1, false);
  return done;
}

bool Connection::simple_run(const std::string& sql) {
  last_changed_ = 0;
  if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) return fail_mysql();
  for (;;) {
    MYSQL_RES* res = mysql_use_result(handle_);
    if (res != nullptr) {
      while (mysql_fetch_row(res) != nullptr) {
      }
      const bool bad = mysql_errno(handle_) != 0;
      if (bad) fail_mysql();
      mysql_free_result(res);
      if (bad) return false;
    } else if (mysql_field_count(handle_) != 0) {
      return fail_mysql();
    } else {
      changed(mysql_affected_rows(handle_), mysql_insert_id(handle_));
      last_changed_ += mysql_affected_rows(handle_);
    }
    const int next = mysql_next_result(handle_);
    if (next > 0) return fail_mysql();
    if (next < 0) break;
  }
  return ok();
}

bool Connection::execute(const std::string& sql) {
  Statement_Report report;
  return execute_counted(sql, report);
}

bool Connection::execute_counted(const std::string& sql, Statement_Report& report) {
  // Split here rather than by the server: the server ends a statement at a ';' inside a
  // versioned comment, which schema scripts use for whole statements. A script of nothing but
  // comments has nothing to run.
  report = Statement_Report();
  if (!ready()) return false;
  for (const std::string& statement : split_statements(sql)) {
    if (!simple(statement)) {
      report.failed = report.completed + 1;
      std::string excerpt = statement.substr(0, 200);
      const std::string::size_type first = excerpt.find_first_not_of(" \t\r\n");
      report.statement = first == std::string::npos ? excerpt : excerpt.substr(first);
      return false;
    }
    ++report.completed;
  }
  return ok();
}

std::string Connection::server_lock_name(const std::string& name) {
  // Lock names are server-wide and at most 64 characters: a longer one goes by its digest.
  if (name.size() <= 64) return name;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), md);
  std::string hex;
  plinth::append_hex(hex, md, sizeof md);
  return hex;
}

std::string Connection::schema_lock_name(const std::string& key) const {
  return server_lock_name("tessark-schema/" + db().name() + "/" + key);
}

bool Connection::begin_schema_step(const std::string& key) {
  // The wait stays inside the read timeout, which would otherwise end the connection first.
  const long long timeout = db().connect_timeout();
  const long long wait = timeout <= 0 ? 60 : (timeout > 1 ? timeout - 1 : 1);
  const time_t started = ::time(nullptr);
  std::string out;
  bool found = false;
  if (!scalar("SELECT GET_LOCK(?, ?)", {sql::Binding_Value(schema_lock_name(key)), sql::Binding_Value(wait)}, out,
              found)) {
    return false;
  }
  if (!found || out != "1") {
    return fail(ER_LOCK_WAIT_TIMEOUT, "another connection holds the schema lock of '" + key + "' (waited " +
                                          std::to_string(wait) + " s)");
  }
  if (!cluster_) return ok();
  const long long left = wait - static_cast<long long>(::time(nullptr) - started);
  if (!take_cluster_lock(key, left > 1 ? left : 1)) {
    const int code = errnum_;
    const std::string text = errmsg_;
    const bool was_broken = broken_;
    std::string ignored;
    bool none = false;
    if (!was_broken) scalar("SELECT RELEASE_LOCK(?)", {sql::Binding_Value(schema_lock_name(key))}, ignored, none);
    errnum_ = code;
    errmsg_ = text;
    return false;
  }
  return ok();
}

bool Connection::end_schema_step(const std::string& key, bool keep) {
  (void)keep;  // nothing to undo: every statement of the step has committed by itself
  const bool released = lock_holder_.empty() || release_cluster_lock(key);
  const int code = errnum_;
  const std::string text = errmsg_;
  std::string out;
  bool found = false;
  if (!scalar("SELECT RELEASE_LOCK(?)", {sql::Binding_Value(schema_lock_name(key))}, out, found)) return false;
  if (!found || out != "1") return fail(ER_UNKNOWN_ERROR, "the schema lock of '" + key + "' was not held");
  if (!released) {
    errnum_ = code;
    errmsg_ = text;
    return false;
  }
  return ok();
}

bool Connection::take_cluster_lock(const std::string& key, long long wait_seconds) {
  const std::string table = quote_identifier(SCHEMA_LOCK_TABLE);
  // DDL on a cluster is ordered across the nodes: two nodes creating it at once both succeed.
  if (!simple("CREATE TABLE IF NOT EXISTS " + table +
              "(name VARCHAR(255) NOT NULL PRIMARY KEY, holder VARCHAR(255) NOT NULL, node VARCHAR(255) NOT NULL, "
              "taken BIGINT NOT NULL) ENGINE=InnoDB")) {
    return false;
  }
  std::vector<std::string> members;
  std::string node;
  if (!cluster_members(members, node)) return false;
  if (node.empty()) node = endpoint_text(endpoint_);
  const std::string holder = node_id_ + "/" + std::to_string(mysql_thread_id(handle_));
  const std::string insert = "INSERT INTO " + table + "(name, holder, node, taken) VALUES(?, ?, ?, UNIX_TIMESTAMP())";
  const time_t deadline = ::time(nullptr) + static_cast<time_t>(wait_seconds);
  long long pause_ms = 50;
  for (;;) {
    {
      std::unique_ptr<Query> q(prepare(insert, {sql::Binding_Value(key), sql::Binding_Value(holder), sql::Binding_Value(node)}, 0));
      if (!q) return false;
      if (q->run()) {
        lock_holder_ = holder;
        return ok();
      }
    }
    // Held: the row is there already (duplicate key), or another node's insert of it was
    // ordered first and this one lost certification (deadlock).
    if (broken_ || (errnum_ != ER_DUP_ENTRY && errnum_ != ER_LOCK_DEADLOCK)) return false;
    std::string current;
    std::string current_node;
    bool found = false;
    if (!scalar("SELECT holder FROM " + table + " WHERE name = ?", {sql::Binding_Value(key)}, current, found)) {
      return false;
    }
    if (found && !scalar("SELECT node FROM " + table + " WHERE name = ?", {sql::Binding_Value(key)}, current_node, found)) {
      return false;
    }
    if (found && holder_gone(current + "@" + current_node)) {
      ACE_ERROR((LM_WARNING,
                 ACE_TEXT("The schema lock of '%s' in MySQL database '%s' was left by a process that is gone (%s on "
                          "%s); taking it over.\n"),
                 key.c_str(), db().name().c_str(), current.c_str(), current_node.c_str()));
      std::unique_ptr<Query> del(prepare("DELETE FROM " + table + " WHERE name = ? AND holder = ?",
                                         {sql::Binding_Value(key), sql::Binding_Value(current)}, 0));
      if (!del) return false;
      // Another waiter may take it over at the same time: either way the insert decides.
      if (!del->run() && (broken_ || errnum_ != ER_LOCK_DEADLOCK)) return false;
      continue;
    }
    if (::time(nullptr) >= deadline) {
      return fail(ER_LOCK_WAIT_TIMEOUT, "another process holds the schema lock of '" + key + "' on the cluster (" +
                                            (found ? current + " on " + current_node : std::string("released meanwhile")) +
                                            "; waited " + std::to_string(wait_seconds) +
                                            " s); a holder that died on another node that still runs leaves it until "
                                            "its row in " + SCHEMA_LOCK_TABLE + " is deleted");
    }
    ::usleep(static_cast<useconds_t>(pause_ms * 1000));
    if (pause_ms < 400) pause_ms *= 2;
  }
}

bool Connection::holder_gone(const std::string& holder) {
  // "<node uuid>/<connection id>@<node address>"
  const std::size_t slash = holder.find('/');
  const std::size_t at = holder.rfind('@');
  if (slash == std::string::npos || at == std::string::npos || at < slash) return false;
  const std::string uuid = holder.substr(0, slash);
  const std::string node = holder.substr(at + 1);
  // On this node the holder would hold the node's GET_LOCK, which this connection holds now.
  if (uuid.empty() || node_id_.empty()) return false;
  if (uuid == node_id_) return true;
  std::vector<std::string> members;
  std::string self;
  if (!cluster_members(members, self)) return false;
  // Its node left the cluster (or restarted and has not joined again): its connections ended.
  const long listed = std::count(members.begin(), members.end(), node);
  if (listed == 0) return true;
  // Its node is this one, restarted since (a new uuid): the same.
  return listed == 1 && node == self;
}

bool Connection::cluster_members(std::vector<std::string>& members, std::string& self) {
  members.clear();
  self.clear();
  std::map<std::string, std::string> status;
  if (!show("SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_incoming_addresses', 'wsrep_local_index')", status)) {
    return false;
  }
  const std::string& list = status["wsrep_incoming_addresses"];
  std::size_t at = 0;
  while (!list.empty()) {
    const std::size_t comma = list.find(',', at);
    members.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // A node's place in the view is its place in the list of addresses.
  const std::string& index_text = status["wsrep_local_index"];
  const unsigned long index = std::strtoul(index_text.c_str(), nullptr, 10);
  if (!index_text.empty() && index < members.size()) self = members[index];
  return true;
}

bool Connection::release_cluster_lock(const std::string& key) {
  const std::string holder = lock_holder_;
  lock_holder_.clear();
  // The delete can lose certification to another node's insert of the same row (a waiter's try):
  // it deletes only this holder's row, so running it again is safe, and a row left behind would
  // keep every other process out until its wait ends.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Query> q(prepare("DELETE FROM " + quote_identifier(SCHEMA_LOCK_TABLE) + " WHERE name = ? AND holder = ?",
                                     {sql::Binding_Value(key), sql::Binding_Value(holder)}, 0));
    if (!q) return false;
    if (q->run()) return true;
    if (broken_ || errnum_ != ER_LOCK_DEADLOCK || attempt == 20) return false;
    ::usleep(static_cast<useconds_t>(10000 * (attempt + 1)));
  }
}

Query* Connection::prepare(const std::string& sql, std::vector<sql::Binding_Value> values, unsigned long long flags,
                           std::string described) {
  if (!ready()) return nullptr;
  MYSQL_STMT* stmt = mysql_stmt_init(handle_);
  if (stmt == nullptr) {
    fail_mysql();
    return nullptr;
  }
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    fail_stmt(stmt);
    mysql_stmt_close(stmt);
    return nullptr;
  }
  const unsigned long params = mysql_stmt_param_count(stmt);
  if (params != values.size()) {
    fail(CR_PARAMS_NOT_BOUND, "the statement has " + std::to_string(params) + " parameters but " +
                                  std::to_string(values.size()) + " values are bound");
    mysql_stmt_close(stmt);
    return nullptr;
  }
  if (described.empty() && statement_debug()) described = describe_values(db(), &values);
  Query* q = new (std::nothrow) Query(db(), flags, this, stmt, std::move(values), sql, std::move(described));
  if (q == nullptr) {
    mysql_stmt_close(stmt);
    errno = ENOMEM;
    fail(CR_OUT_OF_MEMORY, "out of memory");
    return nullptr;
  }
  queries_.push_back(q);
  if (!q->bind_params()) {
    delete q;
    return nullptr;
  }
  ok();
  return q;
}

sql::Query* Connection::create_query(const std::string& sql, const std::map<std::string, sql::Binding_Value>* binds,
                                     unsigned long long flags) {
  std::string text = sql;
  std::vector<sql::Binding_Value> values;
  const std::map<std::string, sql::Binding_Value> keys =
      binds != nullptr ? without_colons(*binds) : std::map<std::string, sql::Binding_Value>();
  if (!vevaded::SQL::to_positional(text, keys, values)) {
    fail(CR_PARAMS_NOT_BOUND, "no value bound for parameter " + missing_parameter(sql, keys));
    return nullptr;
  }
  return prepare(text, std::move(values), flags, statement_debug() ? describe_values(db(), &keys) : std::string());
}

sql::Query* Connection::create_query(const std::string& sql, const std::vector<sql::Binding_Value>* binds,
                                     unsigned long long flags) {
  return prepare(sql, binds != nullptr ? *binds : std::vector<sql::Binding_Value>(), flags);
}

bool Connection::execute(const vevaded::SQL& sql) {
  std::string text;
  vevaded::Positional_Binds binds;
  sql.get_sql(vevaded::SQL::DB_MYSQL, text, binds);
  if (text.empty()) return fail(CR_PARAMS_NOT_BOUND, "the statement could not be built");
  std::string described = statement_debug() ? describe_values(db(), sql, vevaded::SQL::DB_MYSQL) : std::string();
  if (dynamic_cast<const vevaded::Insert_SQL*>(&sql) == nullptr) {
    std::unique_ptr<Query> q(prepare(text, std::move(binds), 0, std::move(described)));
    if (!q) return false;
    return q->run();
  }
  // A multi-row INSERT: the same text as the last one runs its prepared statement again with
  // the new values (the server re-prepares it by itself if the table changed meanwhile).
  if (kept_insert_ && kept_insert_->statement() != nullptr && text == kept_insert_text_ &&
      binds.size() == mysql_stmt_param_count(kept_insert_->statement())) {
    if (!kept_insert_->rebind(std::move(binds), std::move(described))) {
      kept_insert_.reset();
      kept_insert_text_.clear();
      return false;
    }
  } else {
    kept_insert_.reset();
    kept_insert_text_.clear();
    kept_insert_.reset(prepare(text, std::move(binds), 0, std::move(described)));
    if (!kept_insert_) return false;
    kept_insert_text_.swap(text);
  }
  if (kept_insert_->run()) {
    // The batch's values (up to half a megabyte of an import's) are not held while it waits.
    kept_insert_->rebind({}, std::string());
    return true;
  }
  // Kept only while it works: a failed run prepares afresh next time.
  const int code = errnum_;
  const std::string why = errmsg_;
  kept_insert_.reset();
  kept_insert_text_.clear();
  errnum_ = code;
  errmsg_ = why;
  return false;
}

bool Connection::scalar(const std::string& sql, std::vector<sql::Binding_Value> values, std::string& out,
                        bool& found) {
  found = false;
  out.clear();
  std::unique_ptr<Query> q(prepare(sql, std::move(values), 0));
  if (!q) return false;
  bool good = true;
  {
    sql::Query_Iterator it = q->begin();
    const sql::Query_Iterator end = q->end();
    if (!it) {
      good = false;
    } else if (it != end) {
      switch (it->column_type(0)) {
        case sql::CT_INTEGER:
          out = std::to_string(it->integer_value(0));
          found = true;
          break;
        case sql::CT_STRING:
        case sql::CT_BINARY:
        case sql::CT_DECIMAL: {
          const char* p = it->string_value(0);
          out.assign(p != nullptr ? p : "", static_cast<std::size_t>(it->value_length(0)));
          found = true;
          break;
        }
        case sql::CT_DOUBLE:
          out = std::to_string(it->double_value(0));
          found = true;
          break;
        default:
          break;
      }
    }
  }
  q.reset();
  return good ? ok() : false;
}

long long Connection::last_insert_id() {
  if (handle_ == nullptr) return -1;
  return insert_id_;
}

long long Connection::affected_rows() {
  if (handle_ == nullptr) return -1;
  return affected_;
}

long long Connection::total_changes() {
  if (handle_ == nullptr) return -1;
  return total_changes_;
}

bool Connection::ping() {
  if (!ready()) return false;
  if (mysql_ping(handle_) != 0) return fail_mysql();
  return ok();
}

std::string Connection::server_version() {
  if (handle_ == nullptr) return std::string();
  const char* v = mysql_get_server_info(handle_);
  return v != nullptr ? v : "";
}

bool Connection::table_exists(const std::string& table) {
  std::string out;
  bool found = false;
  if (!scalar("SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
              {sql::Binding_Value(table)}, out, found)) {
    return false;
  }
  return found;
}

bool Connection::in_transaction() {
  if (handle_ == nullptr || broken_ || rolled_back_) return false;
  unsigned int status = 0;
  if (mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

std::string Connection::quote_string(const std::string& text) {
  std::string out(text.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n;
  if (handle_ != nullptr) {
    // Follows the session: with NO_BACKSLASH_ESCAPES quotes are doubled instead.
    n = mysql_real_escape_string(handle_, &out[1], text.data(), text.size());
  } else {
    n = mysql_escape_string(&out[1], text.data(), text.size());
  }
  if (n == static_cast<unsigned long>(-1)) return std::string();
  out[n + 1] = '\'';
  out.resize(n + 2);
  return out;
}

long long Connection::revision(const std::string& name) {
  std::string out;
  bool found = false;
  if (!scalar(std::string("SELECT revision FROM ") + quote_identifier(REVISION_TABLE) + " WHERE name = ?",
              {sql::Binding_Value(name)}, out, found)) {
    // Reading never creates the table: a database without it has no revision yet.
    if (!broken_ && errnum_ == ER_NO_SUCH_TABLE) {
      ok();
      return 0;
    }
    return -1;
  }
  return found ? std::strtoll(out.c_str(), nullptr, 10) : 0;
}

bool Connection::revision(const std::string& name, long long rev) {
  const std::string upsert = std::string("INSERT INTO ") + quote_identifier(REVISION_TABLE) +
                             "(name, revision) VALUES(?, ?) ON DUPLICATE KEY UPDATE revision = VALUES(revision)";
  std::unique_ptr<Query> q(prepare(upsert, {sql::Binding_Value(name), sql::Binding_Value(rev)}, 0));
  if (!q) {
    // Created only when missing: CREATE TABLE would commit a transaction the caller has open.
    if (broken_ || errnum_ != ER_NO_SUCH_TABLE) return false;
    if (!simple(std::string("CREATE TABLE IF NOT EXISTS ") + quote_identifier(REVISION_TABLE) +
                "(name VARCHAR(255) NOT NULL PRIMARY KEY, revision BIGINT NOT NULL) ENGINE=InnoDB")) {
      return false;
    }
    q.reset(prepare(upsert, {sql::Binding_Value(name), sql::Binding_Value(rev)}, 0));
    if (!q) return false;
  }
  return q->run();
}

bool Connection::foreign_restriction(bool enable) {
  return simple(enable ? "SET SESSION foreign_key_checks = 1" : "SET SESSION foreign_key_checks = 0");
}

bool Connection::begin(bool consistent_snapshot) {
  if (!ready()) return false;
  // The server would commit the open transaction and start another without a word.
  if (in_transaction()) return fail(ER_CANT_DO_THIS_DURING_AN_TRANSACTION, "a transaction is already open");
  return simple(consistent_snapshot ? "START TRANSACTION WITH CONSISTENT SNAPSHOT" : "START TRANSACTION");
}

// The server accepts both without a transaction; a caller that thinks one is open is told.
bool Connection::commit() {
  if (!ready()) return false;
  if (!in_transaction()) return fail(ER_CANT_DO_THIS_DURING_AN_TRANSACTION, "no transaction is open");
  return simple("COMMIT");
}

bool Connection::rollback() {
  if (!ready()) return false;
  if (!in_transaction()) return fail(ER_CANT_DO_THIS_DURING_AN_TRANSACTION, "no transaction is open");
  return simple("ROLLBACK");
}

bool Connection::remove_store() {
  if (!simple("DROP DATABASE IF EXISTS " + quote_identifier(db().name()))) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove MySQL database '%s': %s\n"), db().name().c_str(), errmsg_.c_str()));
    return false;
  }
  return true;
}

Connector::~Connector() = default;

int Connector::init(int argc, char** argv) {
  static const std::string option = "--handshake-timeout";
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    std::string value;
    if (arg == option && i + 1 < argc) {
      value = argv[++i] != nullptr ? argv[i] : "";
    } else if (arg.compare(0, option.size() + 1, option + "=") == 0) {
      value = arg.substr(option.size() + 1);
    } else {
      // Arguments were ignored before this one existed: a record that carries others still loads.
      ACE_ERROR((LM_WARNING, ACE_TEXT("MySQL connector: unknown argument '%s' ignored.\n"), arg.c_str()));
      continue;
    }
    char* end = nullptr;
    const long seconds = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' || seconds > 3600) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("MySQL connector: --handshake-timeout takes whole seconds from 0 (the client "
                                    "library's own bound) to 3600, not '%s'.\n"),
                 value.c_str()));
      return -1;
    }
    handshake_timeout_ = static_cast<unsigned int>(seconds);
  }
  return 0;
}

std::size_t Connector::first_host(const std::string& hosts, std::size_t count) {
  std::lock_guard<std::mutex> guard(hosts_mutex_);
  const auto it = first_.find(hosts);
  return it == first_.end() || count == 0 ? 0 : it->second % count;
}

void Connector::host_worked(const std::string& hosts, std::size_t index) {
  std::lock_guard<std::mutex> guard(hosts_mutex_);
  first_[hosts] = index;
}

void Connector::host_failed(const std::string& hosts, std::size_t index, std::size_t count) {
  if (count < 2) return;
  std::lock_guard<std::mutex> guard(hosts_mutex_);
  std::size_t& first = first_[hosts];
  // Only the first failure moves it on: the connections of one dead host fail one by one.
  if (first % count == index) first = (index + 1) % count;
}

database::Connection* Connector::connect_i(const Database& db) {
  Connection* conn = new (std::nothrow) Connection(db, this);
  if (conn == nullptr) {
    errno = ENOMEM;
    connect_failed("out of memory", Error_Kind::RESOURCE);
    return nullptr;
  }
  if (!conn->open(db)) {
    connect_failed(conn->errmsg(), conn->error_kind());
    delete conn;
    return nullptr;
  }
  return conn;
}

void Connector::disconnect_i(database::Connection* conn) { delete conn; }

}  // namespace mysql
}  // namespace database

namespace {
void destroy_connector(void* p) { delete static_cast<database::Connector*>(p); }
std::once_flag library_once;
int library_status = 0;

// mysql_library_init leaves process-wide state in the client library (character sets, client
// plug-ins) that only mysql_library_end frees, and this plug-in must not call that: the host or
// another plug-in may use the same client library. Unloading this plug-in would unmap the client
// library with that state in it, lost for good at every stop of the service; the client library
// therefore stays mapped once it is set up, and a later load of the plug-in finds it ready.
void pin_client_library() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&mysql_get_client_info), &info) == 0 || info.dli_fname == nullptr) return;
  if (::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
    ACE_ERROR((LM_WARNING, ACE_TEXT("The MySQL client library could not be kept loaded: %C\n"), ::dlerror()));
  }
}
}  // namespace

extern "C" database::Connector* _make_MySQL_Connector(void (**destroy)(void*)) {
  // The client library's global set-up is not thread-safe; it runs once, before any connection.
  std::call_once(library_once, [] {
    library_status = mysql_library_init(0, nullptr, nullptr);
    if (library_status == 0) pin_client_library();
  });
  if (library_status != 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to initialise the MySQL client library.\n")));
    return nullptr;
  }
  database::Connector* connector = new (std::nothrow) database::mysql::Connector;
  if (connector == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (destroy != nullptr) *destroy = destroy_connector;
  return connector;
}

extern "C" const char* _tessark_connector_client_version() {
  // The loaded library answers, which may be newer than the headers built against.
  static const std::string text = std::string("MariaDB Connector/C ") + mysql_get_client_info();
  return text.c_str();
}

extern "C" int _tessark_connector_check_backup(const char* path, char* message, unsigned long size) {
  plinth::File_IO in;
  if (path == nullptr || !in.open_read(path)) {
    return database::check_backup_result(-1, path == nullptr ? "no file" : std::strerror(errno), message, size);
  }
  std::string text;
  const int result = database::mysql::verify_dump(in, text);
  return database::check_backup_result(result, text, message, size);
}
