#ifndef TOOLS_DBHOST_HOST_H
#define TOOLS_DBHOST_HOST_H

#include <string>
#include <vector>

#include <ace/Log_Msg_Callback.h>

#include "platform/zudedoder/secure_allocator.h"

namespace dbhost {

// Routes the library's log output to stderr. Verbose: every message as it comes. Otherwise only
// warnings and worse, and those are held back until the command ends, so that dbhost's own
// closing line can make them redundant: a failure whose line carries the back end's reason
// (fail_explained) drops what the library said while the command ran (the same reason, told two
// or three times over); anything else (fail, or success) lets every held line out, before the
// closing line. What the library said while starting (a password it could not decipher, say) is
// never dropped: the closing line does not say it. Emergency messages carry a stack trace, which
// only verbose output keeps.
class Log_Router : public ACE_Log_Msg_Callback {
public:
  // Installs the router on the calling thread's log and lets every priority through to it.
  void install(bool verbose);
  // Lets out what is held, then restores the default log output.
  void uninstall();

  void log(ACE_Log_Record& record) override;

  // Errors (LM_ERROR and worse) logged since install().
  std::size_t errors() const { return errors_; }
  // From here on the command runs: what is logged after this may be dropped by drop_since_mark().
  void mark() { mark_ = held_.size(); }
  // Writes what is held to stderr and forgets it.
  void release();
  // Forgets what was logged since mark(), then writes the rest.
  void drop_since_mark();

  // The router installed on this process, or null.
  static Log_Router* active() { return active_; }

private:
  static Log_Router* active_;
  std::vector<std::string> held_;  // lines held back, each ending in '\n'
  std::size_t mark_ = 0;
  std::size_t errors_ = 0;
  bool verbose_ = false;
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
  // Opens every database (a first connection, which creates or updates its schema), handing
  // the schema key of --key-file over; an encrypted schema without a key is not opened (logged).
  // False with `error` when the key file cannot be read.
  bool open_databases(std::string& error);
  // Before database `name` is opened by a request for a connection: hands the schema key over
  // when its schema is encrypted. False with `error` when it is and no key file was given, or
  // the key file cannot be read.
  bool hand_key(const std::string& name, std::string& error);
  void stop();

  // What the record files name and the started library does not have: connector keys with no
  // registered connector, database names that did not register. Empty after a clean start.
  std::vector<std::string> missing_connectors() const;
  std::vector<std::string> missing_databases() const;

  // The folders searched for plug-ins, in order.
  static std::vector<std::string> plugin_dirs(const std::string& explicit_dir);
  // The service directive for `config`; false with `error` for a file name that cannot be
  // passed through the configurator's parameter string.
  static bool directive(const Host_Config& config, const std::string& dll, std::string& text, std::string& error);

private:
  bool read_key(plinth::secure_ustring& key, std::string& error) const;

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
