#ifndef TESTS_PLUGINS_TEST_KV_CONTROL_H
#define TESTS_PLUGINS_TEST_KV_CONTROL_H

// Shared between the in-memory key-value plug-in (libtest_kv_connector.so) and the tests that
// steer it. The plug-in keeps one store per record path, so two databases with the same path and
// different key prefixes share a store, as two databases on one server do.

#include <atomic>

namespace database {
class Connection;
}

struct Test_KV_State {
  std::atomic<long> live{0};        // connections made and not yet freed
  std::atomic<long> connects{0};
  std::atomic<long> disconnects{0};
};

extern "C" {
typedef Test_KV_State* (*Test_KV_State_Fn)();
// Every later operation of that connection fails as a lost link would (errnum ECONNRESET).
typedef void (*Test_KV_Break_Fn)(database::Connection*);
// Moves the store clock forward, so that expiry is tested without waiting.
typedef void (*Test_KV_Advance_Fn)(long long seconds);
// Empties every store.
typedef void (*Test_KV_Reset_Fn)();
}

#endif
