/*
 * Routes everything logged through ACE_Log_Msg into one process-wide in-memory backend so tests
 * can inspect it. The Log_Capture constructor empties the stored entries, installs that backend,
 * switches output from stderr to the custom backend and enables debug and info priorities. The
 * destructor switches output back to stderr. The backend appends each record under a mutex, and
 * every query method copies the entries under that same mutex before searching the copy.
 */
#include "support/log_capture.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include <mutex>
#include <sstream>

namespace test_support {
namespace {

// All Log_Capture instances share this single backend, because backend() returns one static
// object.
class Capture_Backend : public ACE_Log_Msg_Backend {
public:
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    // Records can arrive from any logging thread, so appends and reads are serialized on this
    // mutex.
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back({static_cast<ACE_Log_Priority>(record.type()), record.msg_data()});
    return 0;
  }

  std::mutex mutex;
  std::vector<Log_Capture::Entry> entries;
};

Capture_Backend& backend() {
  // This is a function-local static, built on first use and alive until program exit.
  static Capture_Backend b;
  return b;
}

}  // namespace

Log_Capture::Log_Capture() {
  // Clearing before installing keeps entries from an earlier capture out of this one.
  clear();
  ACE_Log_Msg::msg_backend(&backend());
  ACE_LOG_MSG->set_flags(ACE_Log_Msg::CUSTOM);
  ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  // LM_DEBUG and LM_INFO are ORed into the current process mask, so priorities that were already
  // enabled stay on.
  ACE_LOG_MSG->priority_mask(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS) | LM_DEBUG | LM_INFO,
                             ACE_Log_Msg::PROCESS);
}

Log_Capture::~Log_Capture() {
  ACE_LOG_MSG->clr_flags(ACE_Log_Msg::CUSTOM);
  ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
}

// A copy is returned, so callers iterate without holding the mutex while other threads keep
// logging.
std::vector<Log_Capture::Entry> Log_Capture::entries() const {
  std::lock_guard<std::mutex> lock(backend().mutex);
  return backend().entries;
}

std::size_t Log_Capture::count(ACE_Log_Priority priority, const std::string& needle) const {
  std::size_t n = 0;
  for (const auto& e : entries())
    if (e.priority == priority && e.text.find(needle) != std::string::npos) ++n;
  return n;
}

bool Log_Capture::contains(const std::string& needle) const {
  for (const auto& e : entries())
    if (e.text.find(needle) != std::string::npos) return true;
  return false;
}

std::string Log_Capture::dump() const {
  std::ostringstream os;
  for (const auto& e : entries())
    os << ACE_Log_Record::priority_name(e.priority) << ": " << e.text << (e.text.empty() || e.text.back() != '\n' ? "\n" : "");
  return os.str();
}

void Log_Capture::clear() {
  std::lock_guard<std::mutex> lock(backend().mutex);
  backend().entries.clear();
}

}  // namespace test_support
