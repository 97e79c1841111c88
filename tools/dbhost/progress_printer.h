#ifndef TOOLS_DBHOST_PROGRESS_PRINTER_H
#define TOOLS_DBHOST_PROGRESS_PRINTER_H

#include <chrono>
#include <cstdio>
#include <string>

#include "models/database/backup_progress.h"

namespace dbhost {

// Shows a backup's or restore's progress on a terminal: one line per database, rewritten in
// place as the amount grows (at most a few times a second) and finished with the total, the
// rate and the time taken. Meant for standard error when it is a terminal; scripts never see it.
class Progress_Printer : public database::Backup_Progress {
public:
  explicit Progress_Printer(std::FILE* out) : out_(out) {}

  void started(const std::string& name, const std::string& type, bool restore) override;
  void advanced(const std::string& name, Unit unit, unsigned long long total) override;
  void finished(const std::string& name, bool ok) override;

  // "512 bytes", "12.0 KiB", "3.4 MiB"; rows and keys as counts.
  static std::string amount(Unit unit, unsigned long long total);

private:
  using Clock = std::chrono::steady_clock;
  void show(const char* state, bool final);

  std::FILE* out_;
  std::string label_;
  Unit unit_ = BYTES;
  unsigned long long total_ = 0;
  Clock::time_point start_, shown_;
};

}  // namespace dbhost

#endif
