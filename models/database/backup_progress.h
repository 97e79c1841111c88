#ifndef MODELS_DATABASE_BACKUP_PROGRESS_H
#define MODELS_DATABASE_BACKUP_PROGRESS_H

#include <string>

namespace database {

// What a full backup or restore (Manager::backup / Manager::restore with a progress) tells its
// host as it goes, on the thread that runs it: each database as it starts and as it ends, and
// in between how far it has got. The amounts come from the backup channel: bytes through its
// streams and published files, or rows or keys for a back end that counts those instead. A
// back end that writes a whole file and publishes it reports its bytes at once, at the end.
// Implementations must not call back into the Manager.
class Backup_Progress {
public:
  enum Unit { BYTES = 0, ROWS = 1, KEYS = 2 };
  virtual ~Backup_Progress();

  // `type` is the type name ("sqlite"); `restore` tells a restore from a backup.
  virtual void started(const std::string& name, const std::string& type, bool restore) = 0;
  // Running total of `unit` for this database.
  virtual void advanced(const std::string& name, Unit unit, unsigned long long total) = 0;
  virtual void finished(const std::string& name, bool ok) = 0;
};

}  // namespace database

#endif
