/*
 * Loads a record file by driving YAJL's event parser over its text and routing each event, through
 * exception-catching C callbacks, into a JSON_Base_Conf that tracks container depth. The text is
 * parsed twice: first with no callbacks, only to check that it is well-formed, then with the
 * callbacks, so handle_record() runs only for a file that parses whole. In the second pass depth 1
 * is the outer array and depth 2 a record object. A record's string members are collected until
 * its object closes, and values anywhere else are passed over. A handler that returns 0 or throws
 * stops the parse, and the reason it stored is logged in place of YAJL's.
 */
#include "platform/zudedoder/json_base_conf.h"

#include <ace/Log_Msg.h>
#include <yajl/yajl_parse.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "platform/zudedoder/file_util.h"

namespace plinth {

YAJL_Handler::~YAJL_Handler() = default;
int YAJL_Handler::handle_null_i() { return 1; }
int YAJL_Handler::handle_boolean_i(int) { return 1; }
int YAJL_Handler::handle_integer_i(long long) { return 1; }
int YAJL_Handler::handle_double_i(double) { return 1; }

int YAJL_Handler::handle_number_i(const char* text, std::size_t len) {
  // YAJL hands over the number's own characters, not NUL-terminated.
  std::string s(text, len);
  // Only text without a fraction or exponent is tried as an integer: "12" becomes 12, while "1e3"
  // goes to handle_double_i, and so does "99999999999999999999", for which strtoll sets ERANGE.
  if (s.find_first_of(".eE") == std::string::npos) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') return handle_integer_i(v);
  }
  return handle_double_i(std::strtod(s.c_str(), nullptr));
}

struct JSON_Base_Conf_Access {
  // Resets the per-file parse state so one object can load several files in turn; the record
  // fields themselves are cleared when each record opens.
  static void begin(JSON_Base_Conf& c, const std::string& path) {
    c.path_ = path;
    c.error_.clear();
    c.member_.clear();
    c.depth_ = 0;
    c.in_record_ = false;
    c.has_key_ = c.has_dll_ = c.has_init_ = false;
  }
  static const std::string& error(const JSON_Base_Conf& c) { return c.error_; }
  static void error(JSON_Base_Conf& c, const char* text) { c.error_ = text; }
};

namespace {

JSON_Base_Conf& conf(void* ctx) { return *static_cast<JSON_Base_Conf*>(ctx); }

// YAJL is C: nothing may unwind through it, so a handler's exception stops the parse instead.
template <class F>
int guarded(void* ctx, F&& f) {
  try {
    return f(conf(ctx));
  } catch (const std::exception& e) {
    // Returning 0 makes YAJL stop the parse as cancelled, and the stored text becomes the reason
    // that load_json_config logs.
    JSON_Base_Conf_Access::error(conf(ctx), e.what());
  } catch (...) {
    JSON_Base_Conf_Access::error(conf(ctx), "unknown exception");
  }
  return 0;
}

int on_null(void* ctx) {
  return guarded(ctx, [](JSON_Base_Conf& c) { return c.handle_null_i(); });
}
int on_boolean(void* ctx, int v) {
  return guarded(ctx, [v](JSON_Base_Conf& c) { return c.handle_boolean_i(v); });
}
int on_number(void* ctx, const char* s, size_t n) {
  return guarded(ctx, [s, n](JSON_Base_Conf& c) { return c.handle_number_i(s, n); });
}
int on_string(void* ctx, const unsigned char* s, size_t n) {
  return guarded(ctx, [s, n](JSON_Base_Conf& c) {
    return c.handle_string_i(reinterpret_cast<const char*>(s), n);
  });
}
int on_start_map(void* ctx) {
  return guarded(ctx, [](JSON_Base_Conf& c) { return c.handle_start_map_i(); });
}
int on_map_key(void* ctx, const unsigned char* s, size_t n) {
  return guarded(ctx, [s, n](JSON_Base_Conf& c) {
    return c.handle_map_key_i(reinterpret_cast<const char*>(s), n);
  });
}
int on_end_map(void* ctx) {
  return guarded(ctx, [](JSON_Base_Conf& c) { return c.handle_end_map_i(); });
}
int on_start_array(void* ctx) {
  return guarded(ctx, [](JSON_Base_Conf& c) { return c.handle_start_array_i(); });
}
int on_end_array(void* ctx) {
  return guarded(ctx, [](JSON_Base_Conf& c) { return c.handle_end_array_i(); });
}

// Integers and doubles come as number text, so that a huge number in an ignored member does
// not fail the whole file with an overflow.
const yajl_callbacks CALLBACKS = {on_null,      on_boolean, nullptr,    nullptr,        on_number,   on_string,
                                  on_start_map, on_map_key, on_end_map, on_start_array, on_end_array};

const char NOT_A_LIST[] = "not an array of records";

struct Yajl_Deleter {
  void operator()(yajl_handle h) const { yajl_free(h); }
};
using Yajl_Handle = std::unique_ptr<yajl_handle_t, Yajl_Deleter>;

// Runs YAJL over the text; on failure `error` holds YAJL's short description (never the text
// itself, which may carry secrets).
bool parse(const std::string& text, const yajl_callbacks* callbacks, void* ctx, std::string& error) {
  Yajl_Handle h(yajl_alloc(callbacks, nullptr, ctx));
  if (!h) {
    error = "out of memory";
    return false;
  }
  yajl_status st = yajl_parse(h.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // yajl_complete_parse catches a document that ends early, such as an array without its closing
  // bracket, which yajl_parse alone accepts because more text could follow.
  if (st == yajl_status_ok) st = yajl_complete_parse(h.get());
  if (st == yajl_status_ok) return true;
  // A cancelled parse leaves `error` as it was, so the caller reports the reason the handler
  // stored.
  if (st == yajl_status_error) {
    unsigned char* msg = yajl_get_error(h.get(), 0, nullptr, 0);
    error = msg ? reinterpret_cast<const char*>(msg) : "syntax error";
    if (msg) yajl_free_error(h.get(), msg);
    // YAJL ends its message with a line break; the log adds its own.
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
  }
  return false;
}

}  // namespace

JSON_Base_Conf::JSON_Base_Conf(const char* key_name, std::size_t key_name_len)
    : key_name_(key_name ? std::string(key_name, key_name_len) : std::string()) {}

JSON_Base_Conf::~JSON_Base_Conf() = default;

// At depth 0 a bare value means the file is not an array, and the parse stops. At depth 1 the
// value is an array element, which is logged and skipped. Deeper values are ignored. Clearing
// member_ means a non-string value for a known member, such as "dll": 1, leaves that member unset.
int JSON_Base_Conf::scalar() {
  if (depth_ == 0) {
    error_ = NOT_A_LIST;
    return 0;
  }
  if (depth_ == 1)
    ACE_ERROR((LM_WARNING, ACE_TEXT("Ignored a value that is not a record in '%C'.\n"), path_.c_str()));
  member_.clear();
  return 1;
}

int JSON_Base_Conf::handle_null_i() { return scalar(); }
int JSON_Base_Conf::handle_boolean_i(int) { return scalar(); }
int JSON_Base_Conf::handle_integer_i(long long) { return scalar(); }
int JSON_Base_Conf::handle_double_i(double) { return scalar(); }

int JSON_Base_Conf::handle_string_i(const char* text, std::size_t len) {
  // Strings are taken only as members of a record, and the key member is matched by the name given
  // at construction. Unrecognised members are dropped, and "args" is optional, so it has no has_
  // flag.
  if (depth_ != 2 || !in_record_) return scalar();
  if (member_ == key_name_) {
    key.assign(text, len);
    has_key_ = true;
  } else if (member_ == "dll") {
    dll.assign(text, len);
    has_dll_ = true;
  } else if (member_ == "init") {
    init.assign(text, len);
    has_init_ = true;
  } else if (member_ == "args") {
    args.assign(text, len);
  }
  member_.clear();
  return 1;
}

int JSON_Base_Conf::open_container(bool is_map) {
  // At depth 0 an object is refused and an array starts the list. At depth 1 an object opens a
  // record with its fields cleared, while an array is logged and its contents ignored because
  // in_record_ stays false.
  if (depth_ == 0 && is_map) {
    error_ = NOT_A_LIST;
    return 0;
  }
  if (depth_ == 1) {
    in_record_ = is_map;
    if (is_map) {
      key.clear();
      dll.clear();
      init.clear();
      args.clear();
      has_key_ = has_dll_ = has_init_ = false;
    } else {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Ignored a value that is not a record in '%C'.\n"), path_.c_str()));
    }
  }
  member_.clear();
  ++depth_;
  return 1;
}

int JSON_Base_Conf::handle_start_map_i() { return open_container(true); }
int JSON_Base_Conf::handle_start_array_i() { return open_container(false); }

int JSON_Base_Conf::handle_map_key_i(const char* text, std::size_t len) {
  if (depth_ == 2 && in_record_) member_.assign(text, len);
  return 1;
}

int JSON_Base_Conf::handle_end_map_i() {
  --depth_;
  member_.clear();
  // Only an object that closes back to depth 1 ends a record; objects nested inside a record close
  // at depth 2 or deeper and are ignored.
  if (depth_ != 1 || !in_record_) return 1;
  in_record_ = false;
  if (!has_dll_ || !has_init_) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Skipped record %C='%C' in '%C': \"dll\" and \"init\" are required.\n"),
               key_name_.c_str(), key.c_str(), path_.c_str()));
    return 1;
  }
  // A record that fails to load is reported by handle_record itself; the others still load.
  handle_record();
  return 1;
}

int JSON_Base_Conf::handle_end_array_i() {
  --depth_;
  member_.clear();
  return 1;
}

bool load_json_config(const std::string& path, JSON_Base_Conf& record) {
  std::string text;
  if (!read_all(path, text)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read configuration file '%C': %C\n"), path.c_str(),
               read_all_error(errno)));
    return false;
  }
  std::string error;
  // Checked whole first: a file cut short must not register half of its records.
  if (!parse(text, nullptr, nullptr, error)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse configuration file '%C': %C\n"), path.c_str(), error.c_str()));
    return false;
  }
  JSON_Base_Conf_Access::begin(record, path);
  if (!parse(text, &CALLBACKS, &record, error)) {
    const std::string& why = JSON_Base_Conf_Access::error(record);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load configuration file '%C': %C\n"), path.c_str(),
               why.empty() ? error.c_str() : why.c_str()));
    return false;
  }
  return true;
}

// Lets a temporary reader be passed directly; inside, `record` is a named lvalue, so the other
// overload is chosen.
bool load_json_config(const std::string& path, JSON_Base_Conf&& record) { return load_json_config(path, record); }

}  // namespace plinth
