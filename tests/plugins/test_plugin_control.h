#ifndef TESTS_PLUGINS_TEST_PLUGIN_CONTROL_H
#define TESTS_PLUGINS_TEST_PLUGIN_CONTROL_H

// Shared between the test plug-ins (libtest_connector.so, libtest_metadata.so) and the tests that
// steer them. The plug-ins export their state block through an extern "C" function that the
// tests look up by name, exactly as a host looks up a factory.

#include <atomic>
#include <string>

namespace database {
class Connection;
}

struct Test_Connector_State {
  // Steering.
  std::atomic<bool> fail_connect{false};       // connect() yields null
  std::atomic<int> connect_delay_usec{0};      // connect() sleeps first (widens races)
  // disconnect() asks the Manager for a connection to this database, as a plug-in calling back
  // during shutdown would; the outcome lands in reentry_empty / reentry_got.
  std::atomic<bool> reenter_on_disconnect{false};
  std::string reenter_name;
  std::atomic<long> reentry_empty{0};
  std::atomic<long> reentry_got{0};
  // Observations.
  std::atomic<long> live{0};             // connections made and not yet freed
  std::atomic<long> peak_live{0};
  std::atomic<long> connects{0};
  std::atomic<long> disconnects{0};
  std::atomic<long> bad_disconnects{0};  // disconnect() of a connection that is not live
  std::atomic<long> deleted_directly{0}; // freed without going through disconnect()
  std::atomic<long> connectors_alive{0};
  std::atomic<long> destroy_calls{0};    // the factory's destroy function ran
  std::atomic<long> init_calls{0};
  std::atomic<long> remove_store_calls{0};
  std::atomic<int> last_init_argc{0};
  std::string last_restored;             // what restore() read back

  // Steering back to defaults and counters to zero; `live` stays, it counts real objects.
  void reset() {
    fail_connect = false;
    connect_delay_usec = 0;
    reenter_on_disconnect = false;
    reenter_name.clear();
    reentry_empty = 0;
    reentry_got = 0;
    peak_live = live.load();
    connects = disconnects = bad_disconnects = deleted_directly = destroy_calls = init_calls = 0;
    remove_store_calls = 0;
    last_init_argc = 0;
    last_restored.clear();
  }
};

struct Test_Metadata_State {
  std::atomic<long> alive{0};
  std::atomic<long> destroy_calls{0};
  std::atomic<long> init_calls{0};
};

extern "C" {
typedef Test_Connector_State* (*Test_Connector_State_Fn)();
typedef void (*Test_Connection_Errnum_Fn)(database::Connection*, int);
typedef Test_Metadata_State* (*Test_Metadata_State_Fn)();
}

#ifdef TESSARK_PLUGIN_DIR
#include <ace/DLL.h>

namespace test_support {

inline std::string plugin_path(const std::string& name) {
  return std::string(TESSARK_PLUGIN_DIR) + "/lib" + name + ".so";
}

// Holds one reference on a test plug-in, so its state outlives the Manager's own references,
// and resolves its control functions.
class Plugin_Library {
public:
  explicit Plugin_Library(const std::string& name) : path_(plugin_path(name)) {
    dll_.open(path_.c_str(), 2, true);
  }
  const std::string& path() const { return path_; }
  template <class Fn>
  Fn function(const char* symbol) {
    return reinterpret_cast<Fn>(dll_.symbol(symbol));
  }

private:
  std::string path_;
  ACE_DLL dll_;
};

class Test_Connector_Control : public Plugin_Library {
public:
  Test_Connector_Control() : Plugin_Library("test_connector") {
    state_ = function<Test_Connector_State_Fn>("test_connector_state")();
    errnum_ = function<Test_Connection_Errnum_Fn>("test_connection_errnum");
    state_->reset();
  }
  Test_Connector_State& state() { return *state_; }
  Test_Connector_State* operator->() { return state_; }
  void set_errnum(database::Connection* conn, int e) { errnum_(conn, e); }

private:
  Test_Connector_State* state_ = nullptr;
  Test_Connection_Errnum_Fn errnum_ = nullptr;
};

class Test_Metadata_Control : public Plugin_Library {
public:
  Test_Metadata_Control() : Plugin_Library("test_metadata") {
    state_ = function<Test_Metadata_State_Fn>("test_metadata_state")();
  }
  Test_Metadata_State* operator->() { return state_; }

private:
  Test_Metadata_State* state_ = nullptr;
};

}  // namespace test_support
#endif

#endif
