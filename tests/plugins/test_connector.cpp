// Connector plug-in for the contract tests: plain database::Connection objects, no server.
// Every connection it makes is tracked, so a leak, a double disconnect or a connection freed
// behind the connector's back shows in Test_Connector_State.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include <ace/OS_NS_unistd.h>

#include "models/database/connection.h"
#include "models/database/manager.h"
#include "platform/zudedoder/client_io.h"
#include "plugins/test_plugin_control.h"

namespace {

// Counters the tests read through test_connector_state; they change only in the constructor,
// destructor and methods below, and live and peak_live change under g_live_mutex.
Test_Connector_State g_state;
// Guards g_live and the live counters; std::mutex is not recursive, so code holding it must not
// delete a Test_Connection, whose destructor takes it again.
std::mutex g_live_mutex;
// Addresses of Test_Connection objects constructed and not yet destroyed; disconnect uses it to
// tell a connection that is still alive from a stale or foreign pointer.
std::set<const database::Connection*> g_live;

class Test_Connection : public database::Connection {
public:
  // Registers the object and raises peak_live when the live count passes it: three connections
  // open at once, then one closed, leaves live at 2 and peak_live at 3.
  explicit Test_Connection(const database::Database& db) : database::Connection(db) {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    g_live.insert(this);
    const long now = ++g_state.live;
    if (now > g_state.peak_live) g_state.peak_live = now;
  }
  ~Test_Connection() override {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    g_live.erase(this);
    --g_state.live;
    // via_disconnect is set only by Test_Connector::disconnect, so any other deletion counts as
    // deleted_directly.
    if (!via_disconnect) ++g_state.deleted_directly;
  }

  database::Cursor* create_cursor(database::Cursor::Type type) override {
    return new (std::nothrow) database::Cursor(type, this);
  }
  void destroy_cursor(database::Cursor* cursor) override { delete cursor; }
  bool skip_metadata_init() override { return true; }
  long long revision(const std::string&) override { return 0; }
  bool revision(const std::string&, long long) override { return true; }
  bool foreign_restriction(bool) override { return true; }
  bool remove_store() override {
    ++g_state.remove_store_calls;
    return true;
  }
  bool begin(bool) override { return true; }
  bool commit() override { return true; }
  bool rollback() override { return true; }

  // Writes "test-backup:" followed by the database name; for a database named "a" that is 13
  // bytes, and info.number reports 13.
  bool backup(plinth::Client_IO& io, const Backup_Option& option, Backup_Set_Info& info) override {
    info.name = option.prefix + db().name() + ".bak";
    std::unique_ptr<plinth::IO_Base> out = io.open_write(info.name);
    if (!out) return false;
    const std::string text = "test-backup:" + db().name();
    info.number = static_cast<long long>(text.size());
    // Key material is reported only by databases that have some (the record's key); others leave
    // the field as they found it, as a real back end without keys would.
    if (!db().key().empty()) info.key = db().key();
    return out->write(text.data(), text.size()) && out->flush();
  }

  bool restore(plinth::Client_IO& io, const Backup_Set_Info& info) override {
    // A keyed database cannot be restored without the key its backup reported.
    if (!db().key().empty() && info.key != db().key()) return false;
    std::unique_ptr<plinth::IO_Base> in = io.open_read(info.name);
    if (!in) return false;
    std::string text;
    char buf[256];
    // Reads until read returns zero or a negative count.
    for (long long n; (n = in->read(buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    g_state.last_restored = text;
    // 12 is the length of the "test-backup:" marker, so any stream that starts with it passes.
    return text.compare(0, 12, "test-backup:") == 0;
  }

  int errnum() override { return errnum_; }
  const char* errmsg() override { return errnum_ != 0 ? "test connection error" : ""; }

  // Atomic so test_connection_errnum can set it from another thread while the connection is in
  // use.
  std::atomic<int> errnum_{0};
  bool via_disconnect = false;
};

class Test_Connector : public database::Connector {
public:
  Test_Connector() { ++g_state.connectors_alive; }
  ~Test_Connector() override { --g_state.connectors_alive; }

  // "-r N" makes init answer N.
  int init(int argc, char** argv) override {
    ++g_state.init_calls;
    g_state.last_init_argc = argc;
    int result = 0;
    // The last "-r" with a value wins, and a trailing "-r" with nothing after it is ignored: {"x",
    // "-r", "3"} answers 3, {"x", "-r"} answers 0.
    for (int i = 0; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "-r") == 0) result = std::atoi(argv[i + 1]);
    }
    return result;
  }

  database::Connection* connect(const database::Database& db) override {
    // The delay is in microseconds.
    if (const int delay = g_state.connect_delay_usec.load()) ACE_OS::sleep(ACE_Time_Value(0, delay));
    if (g_state.fail_connect) {
      connect_failed("test connector told to fail");
      return nullptr;
    }
    Test_Connection* conn = new (std::nothrow) Test_Connection(db);
    if (conn == nullptr) return nullptr;
    conn->connector(this);
    ++g_state.connects;
    return conn;
  }

  void disconnect(database::Connection* conn) override {
    {
      std::lock_guard<std::mutex> lock(g_live_mutex);
      // A pointer not in g_live counts as a bad disconnect and is not deleted, so a second
      // disconnect of the same connection never frees it twice.
      if (g_live.count(conn) == 0) {
        ++g_state.bad_disconnects;
        return;
      }
    }
    // The lock is released above before the delete because the destructor takes g_live_mutex
    // again.
    ++g_state.disconnects;
    // Set before the delete so the destructor does not count this as a direct deletion.
    static_cast<Test_Connection*>(conn)->via_disconnect = true;
    delete conn;
    // Asks the manager for a connection from inside disconnect and counts whether it got one or an
    // empty pointer.
    if (g_state.reenter_on_disconnect) {
      database::Manager* manager = database::Manager::instance();
      ACE_Intrusive_Auto_Ptr<database::Connection> again;
      if (manager != nullptr) again = manager->get_connection(g_state.reenter_name);
      ++(again ? g_state.reentry_got : g_state.reentry_empty);
    }
  }
};

// Counts its calls, so a test can tell this path from deletion through the virtual destructor
// alone.
void destroy_connector(void* p) {
  ++g_state.destroy_calls;
  delete static_cast<database::Connector*>(p);
}

}  // namespace

extern "C" {

// Hands back destroy_connector only when the caller gives a place for it.
database::Connector* _make_Test_Connector(void (**destroy)(void*)) {
  if (destroy != nullptr) *destroy = destroy_connector;
  return new (std::nothrow) Test_Connector;
}

// Sets no destroy function: the entry must delete the connector through its virtual destructor.
database::Connector* _make_Test_Connector_No_Destroy(void (**)(void*)) { return new (std::nothrow) Test_Connector; }

// Returns no connector, for tests of a factory that fails.
database::Connector* _make_Test_Connector_Null(void (**)(void*)) { return nullptr; }

Test_Connector_State* test_connector_state() { return &g_state; }

// conn must be a Test_Connection made by this plug-in; a nonzero e shows through errnum and makes
// errmsg non-empty.
void test_connection_errnum(database::Connection* conn, int e) {
  static_cast<Test_Connection*>(conn)->errnum_ = e;
}
}
