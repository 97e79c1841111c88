// Options::parse_args with configuration files. Input, in "%%"-separated parts: the database
// name, the argument string (where "@" stands for the scratch folder; starting with a line
// break, the argument vector itself, one word per line), then the contents of
// connector.conf (per-user and var folder), sqlite.conf, sqlite-<name>.conf (per-user and var
// folder) and own.conf (in the scratch folder, for --config-path @own.conf). An empty part
// leaves its file out.
//
// Only the scratch folder is reachable: an argument string with "/" or "$" of its own is passed
// over (a path of the machine such as /dev/zero would only stall the run).
//
// Checks: a parse that succeeds names a key file; the options it gives survive dump and load
// unchanged; the key file made for the user lies in the scratch folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "models/database/options.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/file_util.h"

namespace {

void put_file(const std::string& dir, const std::string& name, const std::string& content) {
  const std::string path = dir + "/" + name;
  if (content.empty()) {
    ::remove(path.c_str());
    return;
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fuzz::fail("cannot write", path);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

bool plain_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::init_process();
  const std::vector<std::string> parts = fuzz::split_parts(data, size, 8);
  const std::string& name = parts[0];
  std::string args = parts[1];
  if (!plain_name(name) || args.find_first_of("/$") != std::string::npos) return 0;
  std::string expanded;
  for (char c : args) {
    if (c == '@') expanded += fuzz::scratch_dir() + "/";
    else expanded += c;
  }

  static const std::string conf_dir = database::Options::config_dir();
  static const std::string var_dir = database::Options::config_var_dir();
  static const bool made = plinth::mkdir_p(conf_dir, 0700) && plinth::mkdir_p(var_dir, 0700);
  fuzz::check(made, "cannot make the configuration folders", conf_dir);
  fuzz::check(conf_dir.compare(0, fuzz::scratch_dir().size(), fuzz::scratch_dir()) == 0,
              "the per-user folder is outside $APPDATA", conf_dir);
  put_file(conf_dir, "connector.conf", parts[2]);
  put_file(var_dir, "connector.conf", parts[3]);
  put_file(conf_dir, "sqlite.conf", parts[4]);
  put_file(conf_dir, "sqlite-" + name + ".conf", parts[5]);
  put_file(var_dir, "sqlite-" + name + ".conf", parts[6]);
  put_file(fuzz::scratch_dir(), "own.conf", parts[7]);

  database::Options options(name);
  bool ok = false;
  if (!expanded.empty() && expanded[0] == '\n') {
    // The argument vector itself, one word per line (empty words and blanks inside included).
    std::vector<std::string> words;
    std::size_t at = 1;
    while (at <= expanded.size()) {
      std::size_t end = expanded.find('\n', at);
      if (end == std::string::npos) end = expanded.size();
      words.push_back(expanded.substr(at, end - at));
      at = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    ok = options.parse_args(static_cast<int>(words.size()), argv.data());
  } else {
    ok = options.parse(expanded);
  }
  // Files of this name must not linger into the next input.
  ::remove((conf_dir + "/sqlite-" + name + ".conf").c_str());
  ::remove((var_dir + "/sqlite-" + name + ".conf").c_str());
  if (!ok) return 0;
  fuzz::check(!options.config_key_path.empty(), "a parse that succeeded names no key file");

  json_spirit::Object dumped;
  fuzz::check(options.dump(dumped), "dump failed");
  database::Options again(name);
  fuzz::check(again.load(dumped), "load of a dump failed");
  json_spirit::Object dumped_again;
  again.dump(dumped_again);
  fuzz::check(json_spirit::Value(dumped) == json_spirit::Value(dumped_again), "options change through dump and load",
              json_spirit::JSON_Dump(json_spirit::Value(dumped), false).str());
  std::string text;
  fuzz::check(options.build_args(text), "build_args failed");
  return 0;
}
