/*
 * Makes a uniquely named scratch folder under $TMPDIR (or /tmp) and deletes the whole tree when
 * the object dies. It builds paths inside that folder and writes files there, creating any
 * subfolders the name needs. Env_Guard sets or removes an environment variable and puts back the
 * earlier state when it is destroyed.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test_support {

Temp_Dir::Temp_Dir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so the
  // buffer must be writable.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tessark-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

Temp_Dir::~Temp_Dir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, even when files have already been
  // removed.
  std::filesystem::remove_all(path_, ec);
}

std::string Temp_Dir::file(const std::string& name) const { return path_ + "/" + name; }

std::string Temp_Dir::write(const std::string& name, const std::string& text) const {
  std::string p = file(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
  return p;
}

Env_Guard::Env_Guard(const std::string& name, const char* value) : name_(name) {
  // had_ tells "unset" apart from "set to empty", so the destructor restores exactly the earlier
  // state.
  if (const char* old = std::getenv(name.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
}

Env_Guard::~Env_Guard() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace test_support
