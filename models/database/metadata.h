/*
 * Declares the abstract schema descriptor that metadata plug-ins subclass: a name, a revision and
 * a flag word fixed at construction, with pure virtual methods that produce create and drop
 * scripts and template table SQL for a given Database.
 */
#ifndef MODELS_DATABASE_METADATA_H
#define MODELS_DATABASE_METADATA_H

#include <sstream>
#include <string>

#include "models/database/plugin_object.h"

namespace database {

class Database;

// Base of every schema descriptor a metadata plug-in creates.
class Metadata : public Plugin_Object {
public:
  // Bits of flags_: encrypt() and common() test them, and flags() returns the whole word, other
  // bits included.
  enum Flag : unsigned long long { ENCRYPT = 1, COMMON = 2 };

  Metadata(const char* name, long long revision, unsigned long long flags);
  ~Metadata() override;

  // The plug-in's own arguments; 0 success, -1 failure.
  virtual int init(int argc, char** argv);
  virtual std::string get_create_script(const Database& db) const = 0;
  virtual std::string get_drop_script(const Database& db) const = 0;
  virtual bool get_template_table_sql(const Database& db, const std::string& template_name,
                                      const std::string& table_name, std::ostringstream& os) const = 0;

  const std::string& name() const { return name_; }
  // At least 1, since the constructor replaces any lower value.
  long long revision() const { return revision_; }
  bool encrypt() const { return (flags_ & ENCRYPT) != 0; }
  bool common() const { return (flags_ & COMMON) != 0; }
  unsigned long long flags() const { return flags_; }

private:
  std::string name_;
  long long revision_;
  unsigned long long flags_;
};

}  // namespace database

#endif
