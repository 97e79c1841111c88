/*
 * Prints progress for a backup or restore. started resets the label, unit, total and clock and
 * prints at once; advanced always records the latest total but prints at most once per 200 ms;
 * finished prints the last line ending in a newline. Each print goes through show, which rewrites
 * the current terminal line with the amount, the average rate since started and the seconds
 * elapsed.
 */
#include "tools/dbhost/progress_printer.h"

namespace dbhost {

std::string Progress_Printer::amount(Unit unit, unsigned long long total) {
  if (unit == ROWS) return std::to_string(total) + (total == 1 ? " row" : " rows");
  if (unit == KEYS) return std::to_string(total) + (total == 1 ? " key" : " keys");
  // Bytes from 1024 up are divided by 1024 per step, stopping at TiB: 1536 shows "1.5 KiB",
  // 5368709120 shows "5.0 GiB".
  if (total < 1024) return std::to_string(total) + (total == 1 ? " byte" : " bytes");
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(total) / 1024;
  int i = 0;
  while (value >= 1024 && i < 3) {
    value /= 1024;
    ++i;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, units[i]);
  return buf;
}

void Progress_Printer::started(const std::string& name, const std::string& type, bool restore) {
  label_ = std::string(restore ? "restoring '" : "backing up '") + name + "' (" + type + ")";
  unit_ = BYTES;
  total_ = 0;
  start_ = shown_ = Clock::now();
  show("started", false);
}

void Progress_Printer::advanced(const std::string&, Unit unit, unsigned long long total) {
  unit_ = unit;
  total_ = total;
  // A terminal line rewritten for every buffer would cost more than the copy.
  const Clock::time_point now = Clock::now();
  // The total is stored before this check, so a skipped update still counts in the next line
  // shown.
  if (now - shown_ < std::chrono::milliseconds(200)) return;
  shown_ = now;
  show(nullptr, false);
}

void Progress_Printer::finished(const std::string&, bool ok) { show(ok ? "done" : "FAILED", true); }

void Progress_Printer::show(const char* state, bool final) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  std::string line = label_ + ": ";
  if (state != nullptr) line += std::string(state) + ", ";
  line += amount(unit_, total_);
  // The rate is the average since started: 10485760 bytes after 2 s shows "5.0 MiB/s". It is left
  // out while nothing has been counted.
  if (seconds > 0 && total_ > 0) {
    line += ", " + amount(unit_, static_cast<unsigned long long>(static_cast<double>(total_) / seconds)) + "/s";
  }
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, ", %.1f s", seconds);
  line += elapsed;
  // Back to the start of the line and clear it: the line is rewritten in place until it ends.
  std::fprintf(out_, "\r\033[K%s%s", line.c_str(), final ? "\n" : "");
  std::fflush(out_);
}

}  // namespace dbhost
