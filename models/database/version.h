#ifndef MODELS_DATABASE_VERSION_H
#define MODELS_DATABASE_VERSION_H

#include <cstring>
#include <string>

namespace database {

// The version of this library as built ("1.0.0").
const char* library_version();

}  // namespace database

// A connector plug-in may export, besides its factory, a function of this name and type that
// names the client library it runs with and its version as loaded, not as compiled against
// ("SQLite 3.40.1"). It never fails and needs no connector object; the text is static. Hosts
// look it up in the plug-in library to say what a process runs with (dbhost --version); a
// plug-in without it is simply not named.
#define TESSARK_CONNECTOR_CLIENT_VERSION "_tessark_connector_client_version"
extern "C" {
typedef const char* (*Tessark_Connector_Client_Version)();
}

// Every connector plug-in of this library exports, under this name, a check of one of its backup
// streams read as a file, needing neither a server nor a connector object: `path` is a private
// copy of a backup stream (the function may open and read it, never the live database). It
// returns 1 when the copy is sound, 0 when it is damaged and -1 when it cannot be checked,
// writing the reason (NUL-terminated, cut to `size`) into `message` for 0 and -1, and for 1 what
// it found (empty, or a short summary such as "3 keys"). Hosts look it up by name to check a
// backup set without restoring it (dbhost verify); a plug-in without it is not checked.
#define TESSARK_CONNECTOR_CHECK_BACKUP "_tessark_connector_check_backup"
extern "C" {
typedef int (*Tessark_Connector_Check_Backup)(const char* path, char* message, unsigned long size);
}

namespace database {

// For the check above: `text` into `message` (cut to `size`, NUL-terminated), and `result`.
inline int check_backup_result(int result, const std::string& text, char* message, unsigned long size) {
  if (message != nullptr && size > 0) {
    const std::size_t n = text.size() < size - 1 ? text.size() : static_cast<std::size_t>(size - 1);
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
  }
  return result;
}

}  // namespace database

#endif
