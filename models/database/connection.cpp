#include "models/database/connection.h"

#include <ace/Log_Msg.h>

#include "models/database/connection_pool.h"
#include "models/database/kv/connection.h"
#include "models/database/sql/connection.h"

namespace database {

Cursor::Cursor(Type type, Connection* conn) : type_(type), connection_(conn), refcount_(0) {}

Cursor::~Cursor() = default;

void Cursor::intrusive_add_ref(Cursor* p) {
  if (p != nullptr) ++p->refcount_;
}

void Cursor::intrusive_remove_ref(Cursor* p) {
  if (p == nullptr || p->refcount_.value() <= 0) return;
  if (--p->refcount_ != 0) return;
  if (Connection* conn = p->connection_.get()) {
    // The connection made the cursor, so it is the one that knows how to free it.
    conn->destroy_cursor(p);
    return;
  }
  ACE_ERROR((LM_WARNING, ACE_TEXT("Cursor(address: %@) doesn't have connection object.\n"), p));
  delete p;
}

const char* error_kind_name(Error_Kind kind) {
  switch (kind) {
    case Error_Kind::NONE: return "none";
    case Error_Kind::CONNECTION_LOST: return "connection_lost";
    case Error_Kind::CONNECTION_REFUSED: return "connection_refused";
    case Error_Kind::AUTHENTICATION: return "authentication";
    case Error_Kind::TIMEOUT: return "timeout";
    case Error_Kind::BUSY: return "busy";
    case Error_Kind::CONSTRAINT: return "constraint";
    case Error_Kind::SYNTAX: return "syntax";
    case Error_Kind::NOT_FOUND: return "not_found";
    case Error_Kind::READ_ONLY: return "read_only";
    case Error_Kind::CONFLICT: return "conflict";
    case Error_Kind::UNAVAILABLE: return "unavailable";
    case Error_Kind::RESOURCE: return "resource";
    case Error_Kind::OTHER: break;
  }
  return "other";
}

Connection::Connection(const Database& db) : database_(db) {}

Error_Kind Connection::error_kind(int code, const char* text) const {
  if (code == 0) return Error_Kind::NONE;
  return error_kinds_ != nullptr ? error_kinds_(code, text != nullptr ? text : "") : Error_Kind::OTHER;
}

Connection::~Connection() = default;

bool Connection::in_transaction() {
  return sql_layer_ && static_cast<sql::Connection*>(this)->in_transaction();
}

bool Connection::alive() {
  if (sql_layer_) return static_cast<sql::Connection*>(this)->ping();
  if (kv_layer_) return static_cast<kv::Connection*>(this)->ping();
  return true;
}

void Connection::intrusive_add_ref(Connection* p) {
  if (p != nullptr) ++p->refcount_;
}

bool Connection::try_add_ref() {
  long n = refcount_.load();
  while (n > 0)
    if (refcount_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

void Connection::intrusive_remove_ref(Connection* p) {
  if (p == nullptr) return;
  // Never below zero, even when releases race with a stray extra one.
  long n = p->refcount_.load();
  do {
    if (n <= 0) return;
  } while (!p->refcount_.compare_exchange_weak(n, n - 1));
  if (n != 1) return;

  // Strike the thread's cache entry before the pool can hand the connection to someone else;
  // the cache lock is released before the pool lock is taken.
  // Claimed with one exchange, so a cache whose thread is ending either detaches the connection
  // first or waits for this reset.
  if (Connection_Cache_Map* caches = p->caches_.exchange(nullptr)) caches->reset(p->db().name(), p);
  if (Connection_Pool* pool = p->pool_) {
    // Parked as it is, the connection would hand its next user someone else's uncommitted work
    // and locks, and that work would be lost or committed by a stranger. Rolled back here,
    // without any lock held; push_back() refuses it should the rollback not end the transaction.
    if (p->in_transaction()) {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Connection to database '%s' was released inside a transaction; rolled back.\n"),
                 p->db().name().c_str()));
      p->rollback();
    }
    if (pool->push_back(p)) return;
  }
  if (Connector* connector = p->connector_) {
    connector->disconnect(p);
    return;
  }
  ACE_ERROR((LM_WARNING, ACE_TEXT("Database '%s' had not set connector.\n"), p->db().name().c_str()));
  delete p;
}

Connector::~Connector() = default;

namespace {
// Per thread: a connect runs on the thread that asked for the connection.
std::string& connect_failure_text() {
  static thread_local std::string text;
  return text;
}
Error_Kind& connect_failure_kind() {
  static thread_local Error_Kind kind = Error_Kind::NONE;
  return kind;
}
}  // namespace

void Connector::connect_failed(const std::string& text) { connect_failed(text, Error_Kind::OTHER); }

void Connector::connect_failed(const std::string& text, Error_Kind kind) {
  connect_failure_text() = text;
  connect_failure_kind() = kind;
}

const std::string& Connector::last_connect_failure() { return connect_failure_text(); }

Error_Kind Connector::last_connect_failure_kind() { return connect_failure_kind(); }

void Connector::clear_connect_failure() {
  connect_failure_text().clear();
  connect_failure_kind() = Error_Kind::NONE;
}

int Connector::init(int, char**) { return 0; }

int Connector::fini() { return 0; }

Transaction::~Transaction() {
  if (active_) {
    conn_.rollback();
    active_ = false;
  }
}

bool Transaction::begin(bool flag) {
  if (active_) return false;
  active_ = conn_.begin(flag);
  return active_;
}

bool Transaction::commit() {
  if (!active_) return false;
  const bool ok = conn_.commit();
  active_ = !ok;
  return ok;
}

bool Transaction::rollback() {
  if (!active_) return false;
  const bool ok = conn_.rollback();
  active_ = !ok;
  return ok;
}

}  // namespace database
