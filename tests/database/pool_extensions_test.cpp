// The pool's extensions on the test plug-ins: counters for a scripted sequence, failures that say
// why, the idle check (on the in-memory key-value plug-in, whose connections can be broken) and
// the leak warning. The same against real servers is in the MariaDB and Redis suites.

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "models/database/connection_pool.h"
#include "models/database/manager.h"
#include "plugins/test_kv_control.h"
#include "support/log_capture.h"
#include "support/registry_fixture.h"

using database::Connection;
using database::Pool_Metrics;
using test_support::connector_record;
using test_support::Log_Capture;

namespace {

using Ptr = ACE_Intrusive_Auto_Ptr<Connection>;

// Past a threshold of one second, the smallest the settings take.
void wait_past_one_second() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }

class Pool_Extensions : public test_support::Registry_Fixture {
protected:
  void SetUp() override {
    Registry_Fixture::SetUp();
    ASSERT_TRUE(load_connectors({connector_record("sqlite"),
                                 test_support::record("key", "redis", test_support::plugin_path("test_kv_connector"),
                                                      "_make_Test_KV_Connector")}));
  }

  Pool_Metrics metrics(const std::string& name) {
    Pool_Metrics m;
    EXPECT_TRUE(manager().pool_metrics(name, m));
    return m;
  }
};

TEST_F(Pool_Extensions, CountersOfAScriptedSequence) {
  // Two connections at most, one kept idle, no waiting unless a test thread says otherwise.
  add_database(options("db", 2, 1, 0));
  Pool_Metrics none;
  EXPECT_FALSE(manager().pool_metrics("db", none)) << "no pool before the first request";

  {
    Ptr a = manager().get_connection_r("db");          // made, handed out
    Ptr nested = manager().get_connection_r("db");     // the thread's cache: a hit
    ASSERT_TRUE(a && nested.get() == a.get());
    const Pool_Metrics m = metrics("db");
    EXPECT_EQ(m.created, 1u);
    EXPECT_EQ(m.handed_out, 1u);
    EXPECT_EQ(m.cache_hits, 0u) << "added when the connection comes back";
    EXPECT_EQ(m.in_use, 1u);
    EXPECT_EQ(m.idle, 0u);
  }
  EXPECT_EQ(metrics("db").cache_hits, 1u);
  EXPECT_EQ(metrics("db").idle, 1u);
  EXPECT_EQ(metrics("db").in_use, 0u);

  Ptr b = manager().get_connection("db");  // the idle one again
  Ptr c = manager().get_connection("db");  // a second one, at the limit now
  ASSERT_TRUE(b && c);
  errno = 0;
  EXPECT_FALSE(manager().get_connection("db"));  // limit, no timeout: a wait that runs out at once
  EXPECT_EQ(errno, ETIME);

  // A waiter with time to spare gets the connection another thread gives back.
  add_database(options("db", 2, 1, 30));  // registered again: the same pool, a longer timeout
  Ptr got;
  std::thread waiter([&] { got = manager().get_connection("db"); });
  while (metrics("db").waits < 2) std::this_thread::yield();  // counted as the wait begins
  c = Ptr();
  waiter.join();
  ASSERT_TRUE(got);

  connector.set_errnum(b.get(), 1);  // comes back failed: discarded
  b = Ptr();
  got = Ptr();  // kept idle

  const Pool_Metrics m = metrics("db");
  EXPECT_EQ(m.created, 2u);
  EXPECT_EQ(m.handed_out, 4u);
  EXPECT_EQ(m.cache_hits, 1u);
  EXPECT_EQ(m.waits, 2u);
  EXPECT_EQ(m.wait_timeouts, 1u);
  EXPECT_GE(m.wait_total_usec, m.wait_longest_usec);
  EXPECT_EQ(m.disconnected, 1u);
  EXPECT_EQ(m.discarded_on_error, 1u);
  EXPECT_EQ(m.in_use, 0u);
  EXPECT_EQ(m.idle, 1u);
  EXPECT_EQ(m.peak_in_use, 2u);

  // A pool whose database turned the counters off reports zeros.
  database::Options quiet = options("quiet");
  quiet.set_flags(database::Options::NO_POOL_METRICS);
  add_database(quiet);
  Ptr q = manager().get_connection("quiet");
  ASSERT_TRUE(q);
  const Pool_Metrics z = metrics("quiet");
  EXPECT_EQ(z.created + z.handed_out + z.in_use, 0u);
}

// Each way of getting nothing sets its errno and leaves its reason in the log and for the thread.
TEST_F(Pool_Extensions, AFailedRequestSaysWhy) {
  add_database(options("db", 1, 1, 0));
  Ptr held = manager().get_connection("db");
  ASSERT_TRUE(held);
  {
    Log_Capture log;
    errno = 0;
    EXPECT_FALSE(manager().get_connection("db"));
    EXPECT_EQ(errno, ETIME);
    const std::string& why = database::Manager::last_connection_failure();
    EXPECT_NE(why.find("Database 'db': no connection: the limit of 1 connections is reached"), std::string::npos)
        << why;
    EXPECT_NE(why.find("1 out"), std::string::npos) << why;
    EXPECT_TRUE(log.contains(LM_WARNING, why)) << log.dump();
  }
  held = Ptr();
  EXPECT_TRUE(manager().get_connection("db"));

  {
    // Connecting fails: the back end's text.
    manager().close();
    manager().open();
    connector->fail_connect = true;
    Log_Capture log;
    errno = 0;
    EXPECT_FALSE(manager().get_connection("db"));
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(log.contains(LM_WARNING,
                             "Database 'db': no connection: connecting failed: test connector told to fail."))
        << log.dump();
    connector->fail_connect = false;
  }
  {
    manager().close();
    Log_Capture log;
    errno = 0;
    EXPECT_FALSE(manager().get_connection("db"));
    EXPECT_EQ(errno, ESHUTDOWN);
    EXPECT_TRUE(log.contains(LM_WARNING, "Database 'db': no connection: the pool is closed.")) << log.dump();
    manager().open();
  }
}

TEST_F(Pool_Extensions, WithHoldTimesTrackedATimeoutNamesTheLongestHold) {
  database::Options o = options("db", 1, 1, 0);
  o.leak_warning_after = 3600;
  add_database(o);
  Ptr held = manager().get_connection("db");
  ASSERT_TRUE(held);
  EXPECT_FALSE(manager().get_connection("db"));
  EXPECT_NE(database::Manager::last_connection_failure().find("1 out, the longest held for 0 s"), std::string::npos)
      << database::Manager::last_connection_failure();
}

// An idle connection broken while parked: handed out as it is without the check, or when it has
// not been idle long enough; replaced by a working one with the check due.
TEST_F(Pool_Extensions, IdleCheckReplacesABrokenConnection) {
  test_support::Plugin_Library plugin("test_kv_connector");
  const auto break_link = plugin.function<Test_KV_Break_Fn>("test_kv_break");
  struct Case {
    const char* name;
    long long validate_after;
    bool replaced;
  };
  for (const Case& c : {Case{"off", 0, false}, Case{"not_due", 3600, false}, Case{"due", 1, true}}) {
    SCOPED_TRACE(c.name);
    database::Options o = options(c.name, 2, 2, 5);
    o.connector = "redis";
    o.path = tmp.path();
    o.key_prefix = c.name;
    o.validate_idle_after = c.validate_after;
    add_database(o);
    {
      Ptr first = manager().get_connection(c.name);
      ASSERT_TRUE(first);
      break_link(first.get());  // errnum still 0: the pool keeps it on release
    }
    ASSERT_EQ(metrics(c.name).idle, 1u);
    if (c.replaced) wait_past_one_second();
    Log_Capture log;
    Ptr next = manager().get_connection(c.name);
    ASSERT_TRUE(next);
    const Pool_Metrics m = metrics(c.name);
    EXPECT_EQ(m.discarded_on_error, c.replaced ? 1u : 0u);
    EXPECT_EQ(m.created, c.replaced ? 2u : 1u);
    EXPECT_EQ(log.contains(LM_WARNING, "Database '" + std::string(c.name) + "': an idle connection failed its check"),
              c.replaced)
        << log.dump();
    // The address alone tells nothing: the replacement may reuse the broken one's memory.
    EXPECT_EQ(next->alive(), c.replaced);
  }
}

TEST_F(Pool_Extensions, LeakWarningOnceForAHeldConnectionNeverForOneReleasedInTime) {
  database::Options o = options("db", 3, 2, 1);
  o.leak_warning_after = 1;
  add_database(o);
  add_database(options("quiet", 3, 2, 1));  // off by default: nothing tracked, nothing said
  Log_Capture log;
  Ptr held = manager().get_connection("db");
  Ptr kept = manager().get_connection("quiet");
  { Ptr brief = manager().get_connection("db"); }
  wait_past_one_second();
  manager().check_held_connections();
  manager().check_held_connections();
  { Ptr traffic = manager().get_connection("db"); }  // pool operations check too
  const std::string warning = "Database 'db': a connection has been held for ";
  EXPECT_EQ(log.count(LM_WARNING, warning), 1u) << log.dump();
  EXPECT_FALSE(log.contains("Database 'quiet': a connection has been held")) << log.dump();
}

}  // namespace
