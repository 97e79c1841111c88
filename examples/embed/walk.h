// What the server walks (mariadb.cpp, redis.cpp) share: each step prints "ok" or "FAIL" with what
// it checked, and the library's warnings and errors are kept (for the checks) and shown on stderr.
#ifndef EXAMPLES_EMBED_WALK_H
#define EXAMPLES_EMBED_WALK_H

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>

namespace walk {

inline int failures = 0;

inline void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// The library logs through ACE: a callback takes the lines, the priority mask chooses them.
class Log_Collector : public ACE_Log_Msg_Callback {
public:
  void log(ACE_Log_Record& record) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(ACE_TEXT_ALWAYS_CHAR(record.msg_data()));
    std::fprintf(stderr, "  log: %s", lines_.back().c_str());
  }
  bool saw(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

inline Log_Collector messages;

inline void install_log() {
  ACE_Log_Msg* log = ACE_Log_Msg::instance();
  log->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  log->msg_callback(&messages);
  log->set_flags(ACE_Log_Msg::MSG_CALLBACK);
  log->clr_flags(ACE_Log_Msg::STDERR);
}

inline int finish(const char* name) {
  std::printf("%s: %s\n", name, failures == 0 ? "all steps passed" : "some steps FAILED");
  return failures == 0 ? 0 : 1;
}

}  // namespace walk

#endif
