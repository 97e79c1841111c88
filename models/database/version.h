#ifndef MODELS_DATABASE_VERSION_H
#define MODELS_DATABASE_VERSION_H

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

// A connector plug-in whose backups are files a reader can check may export, under this name,
// a check of one such file: `path` is a private copy of a backup stream (the function may open
// and read it, never the live database). It returns 1 when the copy is sound, 0 when it is
// damaged and -1 when it cannot be checked, writing the reason (NUL-terminated, cut to `size`)
// into `message` for 0 and -1. Hosts use it to check a backup set without restoring it (dbhost
// verify).
#define TESSARK_CONNECTOR_CHECK_BACKUP "_tessark_connector_check_backup"
extern "C" {
typedef int (*Tessark_Connector_Check_Backup)(const char* path, char* message, unsigned long size);
}

#endif
