#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <string>

namespace test_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class Temp_Dir {
public:
  Temp_Dir();
  ~Temp_Dir();
  Temp_Dir(const Temp_Dir&) = delete;
  Temp_Dir& operator=(const Temp_Dir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes `text` to file(name), creating parent folders; returns the path.
  std::string write(const std::string& name, const std::string& text) const;

private:
  std::string path_;
};

// Sets (or unsets, with a null value) an environment variable for its lifetime.
class Env_Guard {
public:
  Env_Guard(const std::string& name, const char* value);
  ~Env_Guard();
  Env_Guard(const Env_Guard&) = delete;
  Env_Guard& operator=(const Env_Guard&) = delete;

private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace test_support

#endif
