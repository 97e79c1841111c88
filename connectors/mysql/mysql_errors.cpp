// The server's error numbers and the client library's as the library's error kinds: the one place
// this connector classifies its failures. The connector's own refusals use the same numbers (a
// closed connection is CR_UNKNOWN_ERROR with its own text, an unbound parameter
// CR_PARAMS_NOT_BOUND, a schema lock that stays taken ER_LOCK_WAIT_TIMEOUT).

#include <errmsg.h>
#include <mysqld_error.h>

#include <cstring>

#include "connectors/mysql/mysql_connection.h"

namespace database {
namespace mysql {

Error_Kind error_kind_of(int code, const char* text) {
  switch (code) {
    case 0:
      return Error_Kind::NONE;

    // The link broke: every later call on the connection fails alike.
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return Error_Kind::CONNECTION_LOST;
    case CR_UNKNOWN_ERROR:
      return text != nullptr && std::strstr(text, "connection is closed") != nullptr ? Error_Kind::CONNECTION_LOST
                                                                       : Error_Kind::OTHER;

    // No server reached.
    case CR_SOCKET_CREATE_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case ER_HOST_IS_BLOCKED:
    case ER_HOST_NOT_PRIVILEGED:
      return Error_Kind::CONNECTION_REFUSED;

    case ER_ACCESS_DENIED_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_ACCESS_DENIED_NO_PASSWORD_ERROR:
    case ER_TABLEACCESS_DENIED_ERROR:
    case ER_COLUMNACCESS_DENIED_ERROR:
    case ER_SPECIFIC_ACCESS_DENIED_ERROR:
    case ER_MUST_CHANGE_PASSWORD:
    case ER_NOT_SUPPORTED_AUTH_MODE:
    case CR_AUTH_PLUGIN_CANNOT_LOAD:
    case CR_AUTH_PLUGIN_ERR:
      return Error_Kind::AUTHENTICATION;

    case ER_LOCK_WAIT_TIMEOUT:
    case ER_STATEMENT_TIMEOUT:
      return Error_Kind::TIMEOUT;

    // A deadlock, and on a cluster a write that lost certification to another node's: the server
    // rolled the whole transaction back.
    case ER_LOCK_DEADLOCK:
      return Error_Kind::CONFLICT;

    // A cluster node that is not synced, lost its quorum or was taken out of service ("WSREP has
    // not yet prepared node for application use"), and a server that takes no more clients:
    // another node may serve at once.
    case ER_UNKNOWN_COM_ERROR:
    case ER_CON_COUNT_ERROR:
    case ER_TOO_MANY_USER_CONNECTIONS:
      return Error_Kind::UNAVAILABLE;

    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
    case ER_DUP_KEY:
    case ER_ROW_IS_REFERENCED:
    case ER_NO_REFERENCED_ROW:
    case ER_ROW_IS_REFERENCED_2:
    case ER_NO_REFERENCED_ROW_2:
    case ER_BAD_NULL_ERROR:
    case ER_CONSTRAINT_FAILED:
    case ER_NO_DEFAULT_FOR_FIELD:
    case ER_DATA_TOO_LONG:
    case ER_WARN_DATA_OUT_OF_RANGE:
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
    case ER_TRUNCATED_WRONG_VALUE:
      return Error_Kind::CONSTRAINT;

    case ER_PARSE_ERROR:
    case ER_SYNTAX_ERROR:
    case ER_EMPTY_QUERY:
    case ER_WRONG_VALUE_COUNT_ON_ROW:
    case ER_WRONG_VALUE_COUNT:
    case ER_WRONG_ARGUMENTS:
    case ER_NON_UNIQ_ERROR:
    case ER_SP_WRONG_NO_OF_ARGS:
    case CR_PARAMS_NOT_BOUND:
    case CR_INVALID_PARAMETER_NO:
      return Error_Kind::SYNTAX;

    case ER_NO_SUCH_TABLE:
    case ER_BAD_FIELD_ERROR:
    case ER_BAD_DB_ERROR:
    case ER_BAD_TABLE_ERROR:
    case ER_UNKNOWN_TABLE:
    case ER_NO_DB_ERROR:
    case ER_SP_DOES_NOT_EXIST:
    case ER_FUNCTION_NOT_DEFINED:
    case ER_UNKNOWN_PROCEDURE:
      return Error_Kind::NOT_FOUND;

    case ER_OPTION_PREVENTS_STATEMENT:  // read_only, super_read_only
    case ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION:
    case ER_READ_ONLY_MODE:
    case ER_OPEN_AS_READONLY:
      return Error_Kind::READ_ONLY;

    case ER_OUTOFMEMORY:
    case ER_OUT_OF_SORTMEMORY:
    case ER_OUT_OF_RESOURCES:
    case ER_DISK_FULL:
    case ER_RECORD_FILE_FULL:
    case ER_NET_PACKET_TOO_LARGE:
    case ER_TOO_BIG_ROWSIZE:
    case CR_OUT_OF_MEMORY:
    case CR_NET_PACKET_TOO_LARGE:
      return Error_Kind::RESOURCE;

    default:
      return Error_Kind::OTHER;
  }
}

}  // namespace mysql
}  // namespace database
