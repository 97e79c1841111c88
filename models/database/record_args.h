#ifndef MODELS_DATABASE_RECORD_ARGS_H
#define MODELS_DATABASE_RECORD_ARGS_H

#include <string>
#include <vector>

namespace database {

// Substitutes the first $NAME of `text` as ACE_OS::strenvdup() does, with two exceptions.
// strenvdup copies NAME into a stack buffer of ACE_DEFAULT_ARGV_BUFSIZ characters without a
// bound, so a longer name would overrun it (and abort the process): no variable has such a
// name, and the text stays as written, as for any variable that is not set. And an unset
// $APPDATA stands for this platform's per-user configuration folder, as in every other path of
// the configuration. False only when out of memory.
bool substitute_environment(std::string& text);

// The argument vector of a record's "args": split into words as ACE_ARGV splits them (quotes
// group words), each word's environment reference substituted by substitute_environment().
// ACE_ARGV's own substitution goes through strenvdup() and its overrun; every record kind
// splits its arguments here instead.
class Record_Args {
public:
  explicit Record_Args(const std::string& text);
  Record_Args(const Record_Args&) = delete;
  Record_Args& operator=(const Record_Args&) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  // NUL-terminated like a main() vector; the words belong to this object.
  char** argv() { return pointers_.data(); }

private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

}  // namespace database

#endif
