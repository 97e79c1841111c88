#ifndef TESTS_SUPPORT_LOG_CAPTURE_H
#define TESTS_SUPPORT_LOG_CAPTURE_H

#include <ace/Log_Priority.h>

#include <string>
#include <vector>

namespace test_support {

// Captures everything logged through ACE_Log_Msg, from every thread, while it lives.
// Messages are kept with their priority and their formatted text. Debug priority is enabled
// while capturing.
class Log_Capture {
public:
  struct Entry {
    ACE_Log_Priority priority;
    std::string text;
  };

  Log_Capture();
  ~Log_Capture();
  Log_Capture(const Log_Capture&) = delete;
  Log_Capture& operator=(const Log_Capture&) = delete;

  std::vector<Entry> entries() const;
  // Number of messages of that priority whose text contains `needle`.
  std::size_t count(ACE_Log_Priority priority, const std::string& needle) const;
  bool contains(ACE_Log_Priority priority, const std::string& needle) const {
    return count(priority, needle) > 0;
  }
  // Any priority.
  bool contains(const std::string& needle) const;
  std::string dump() const;  // every message, one a line, for failure output
  void clear();
};

}  // namespace test_support

#endif
