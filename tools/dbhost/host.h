#ifndef TOOLS_DBHOST_HOST_H
#define TOOLS_DBHOST_HOST_H

#include <string>
#include <vector>

#include <ace/Log_Msg_Callback.h>

namespace dbhost {

// Routes the library's log output to stderr: warnings and worse by default, everything when
// verbose. Emergency messages carry a stack trace, which only verbose output keeps. While
// progress is on, the library's per-database backup and restore announcements are shown as
// progress lines.
class Log_Router : public ACE_Log_Msg_Callback {
public:
  // Installs the router on the calling thread's log and lets every priority through to it.
  void install(bool verbose);
  void uninstall();
  void progress(bool on) { progress_ = on; }

  void log(ACE_Log_Record& record) override;

private:
  bool verbose_ = false;
  bool progress_ = false;
  bool installed_ = false;
};

struct Host_Config {
  std::vector<std::string> connector_files;  // -c, in order
  std::string metadata_file;                 // -m
  std::string database_file;                 // -d
  bool manual_open = false;
  std::string key_file;                      // for encrypted schemas
  std::string plugin_dir;                    // empty: the default folders
};

// Loads the plug-ins that the record files name from the plug-in folders, by full path, before
// the service configurator asks for them by bare name. The dynamic loader answers a bare name
// with a library already loaded under that internal name, so ACE_DLL finds these without any
// search path, and the program never has to start itself again to change one (the loader reads
// its search path only at process start). A name no folder holds is left to the loader's own
// search, as before. The libraries stay loaded until release().
class Plugin_Preloader {
public:
  ~Plugin_Preloader() { release(); }
  // False with a one-line `warning` when a plug-in was found but could not be loaded, or would
  // not answer to its bare name; the service still starts and reports what it cannot load.
  bool load(const std::vector<std::string>& dirs, const Host_Config& config, std::string& warning);
  void release();

private:
  std::vector<void*> handles_;
};

// The library started the way any host starts it: the ACE service configurator loads the
// database service from its shared library with the record files as parameters. stop() (also
// run by the destructor) removes the service, which tears the Manager down.
class Service_Host {
public:
  ~Service_Host();

  // False with a one-line `error` when the service could not be started. Record files are
  // checked first (readable, a JSON array of records) so that a typing error is reported as
  // such rather than as an empty registry.
  bool start(const Host_Config& config, std::string& error);
  // With manual opening: opens every database, handing the schema key over. False with `error`
  // when the key file cannot be read.
  bool open_databases(std::string& error);
  void stop();

  bool manual_open() const { return config_.manual_open; }

  // The folders searched for plug-ins, in order.
  static std::vector<std::string> plugin_dirs(const std::string& explicit_dir);
  // The service directive for `config`; false with `error` for a file name that cannot be
  // passed through the configurator's parameter string.
  static bool directive(const Host_Config& config, const std::string& dll, std::string& text, std::string& error);

private:
  Host_Config config_;
  Plugin_Preloader plugins_;
  bool config_open_ = false;
  bool service_loaded_ = false;
};



// Checks that `path` is a readable JSON array (the shape of every record file) of objects that
// each carry the string member `naming` ("key" for plug-in records, "name" for databases).
bool check_record_file(const std::string& what, const std::string& path, const char* naming, std::string& error);

}  // namespace dbhost

#endif
