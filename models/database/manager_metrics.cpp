// Manager::metrics_text: the pools' counters for a monitor that scrapes the Prometheus text
// exposition format.
#include <cstdio>
#include <utility>
#include <vector>

#include <ace/Guard_T.h>

#include "models/database/manager.h"

namespace database {

namespace {

// One metric family: the pointer to member picks which Pool_Metrics counter each pool reports, and
// usec marks a counter kept in microseconds that metrics_text writes as seconds.
struct Family {
  const char* name;
  const char* type;  // "counter" (only ever grows) or "gauge" (goes up and down)
  const char* help;
  unsigned long long Pool_Metrics::*field;
  bool usec;  // written in seconds
};

// The output lists the families in this order, each as a HELP line, a TYPE line and then one
// sample per pool.
const Family families[] = {
    {"tessark_pool_connections_created_total", "counter", "Connections the connector made.", &Pool_Metrics::created,
     false},
    {"tessark_pool_connections_disconnected_total", "counter", "Connections the pool let go, for whatever reason.",
     &Pool_Metrics::disconnected, false},
    {"tessark_pool_connections_discarded_on_error_total", "counter",
     "Connections let go because of an error on release or a failed idle check.", &Pool_Metrics::discarded_on_error,
     false},
    {"tessark_pool_connections_handed_out_total", "counter", "Successful takes from the pool.",
     &Pool_Metrics::handed_out, false},
    {"tessark_pool_cache_hits_total", "counter",
     "Connections answered from the thread's cache (counted when they come back to the pool).",
     &Pool_Metrics::cache_hits, false},
    {"tessark_pool_waits_total", "counter", "Takes that found the connection limit reached and waited.",
     &Pool_Metrics::waits, false},
    {"tessark_pool_wait_timeouts_total", "counter", "Waits that ran out without a connection.",
     &Pool_Metrics::wait_timeouts, false},
    {"tessark_pool_wait_seconds_total", "counter", "Time spent waiting for a connection.",
     &Pool_Metrics::wait_total_usec, true},
    {"tessark_pool_wait_longest_seconds", "gauge", "The longest wait for a connection so far.",
     &Pool_Metrics::wait_longest_usec, true},
    {"tessark_pool_connections_in_use", "gauge", "Connections out now.", &Pool_Metrics::in_use, false},
    {"tessark_pool_connections_idle", "gauge", "Connections kept idle now.", &Pool_Metrics::idle, false},
    {"tessark_pool_connections_peak_in_use", "gauge", "The most connections out at once so far.",
     &Pool_Metrics::peak_in_use, false},
    {"tessark_sql_statements_total", "counter", "SQL statements run (each run of a prepared one).",
     &Pool_Metrics::sql_statements, false},
    {"tessark_sql_statement_seconds_total", "counter", "Time the SQL statements took.",
     &Pool_Metrics::sql_statement_usec, true},
    {"tessark_kv_commands_total", "counter", "Key-value commands answered.", &Pool_Metrics::kv_commands, false},
    {"tessark_kv_command_seconds_total", "counter", "Time spent waiting for key-value replies.",
     &Pool_Metrics::kv_command_usec, true},
};

// A label value: backslash, double quote and line feed escaped, everything else as it is.
std::string label_value(const std::string& v) {
  // Escaping keeps the value inside its double quotes: a pool named a"b is written a\"b, so the
  // reserve below is only a lower bound on the size.
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The pools' metrics are copied under pools_lock_ and formatted after it is released; when the
// guard fails to lock, no samples are written and only the HELP and TYPE lines remain.
std::string Manager::metrics_text() {
  std::vector<std::pair<std::string, Pool_Metrics>> pools;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(pools_lock_);
    if (guard.locked()) {
      // Each pool's metrics() result is stored by value, so the formatting below reads these
      // copies and not the live pools.
      for (const auto& entry : pools_) pools.emplace_back(entry.first, entry.second->metrics());
    }
  }
  std::string out;
  // Large enough for any value: twenty digits of an unsigned long long, a point and six more
  // digits, plus the terminator.
  char number[48];
  for (const Family& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += f.help;
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += f.type;
    out += '\n';
    for (const auto& pool : pools) {
      const unsigned long long v = pool.second.*(f.field);
      if (f.usec) {
        // Microseconds are split into whole seconds and a zero-padded six-digit fraction: 1234567
        // gives 1.234567, and 5 gives 0.000005.
        std::snprintf(number, sizeof number, "%llu.%06llu", v / 1000000, v % 1000000);
      } else {
        std::snprintf(number, sizeof number, "%llu", v);
      }
      out += f.name;
      // Each sample is labelled with the pool's key, for example
      // tessark_pool_waits_total{database="main"} 3.
      out += "{database=\"" + label_value(pool.first) + "\"} ";
      out += number;
      out += '\n';
    }
  }
  return out;
}

}  // namespace database
