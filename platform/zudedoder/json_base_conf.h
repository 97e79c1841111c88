#ifndef PLATFORM_ZUDEDODER_JSON_BASE_CONF_H
#define PLATFORM_ZUDEDODER_JSON_BASE_CONF_H

#include <cstddef>
#include <string>

namespace plinth {

// Receives the events of YAJL's parser. Each handler returns non-zero to go on, 0 to stop.
// Numbers arrive as text (handle_number_i), which by default passes them on to
// handle_integer_i, or to handle_double_i when they have a fraction, an exponent or do not fit.
class YAJL_Handler {
public:
  virtual ~YAJL_Handler();
  virtual int handle_null_i();
  virtual int handle_boolean_i(int value);
  virtual int handle_integer_i(long long value);
  virtual int handle_double_i(double value);
  virtual int handle_number_i(const char* text, std::size_t len);
};

// Reader of record files: a JSON array of objects, each with a key member (named at
// construction: "key" or "name"), "dll", "init" and "args" strings; other members are ignored.
// After each record's object closes, the four strings are in key, dll, init, args and
// handle_record() is called. A record missing "dll" or "init" is logged and skipped.
class JSON_Base_Conf : public YAJL_Handler {
public:
  JSON_Base_Conf(const char* key_name, std::size_t key_name_len);
  ~JSON_Base_Conf() override;

  int handle_null_i() override;
  int handle_boolean_i(int value) override;
  int handle_integer_i(long long value) override;
  int handle_double_i(double value) override;
  virtual int handle_string_i(const char* text, std::size_t len);
  virtual int handle_start_map_i();
  virtual int handle_map_key_i(const char* text, std::size_t len);
  virtual int handle_end_map_i();
  virtual int handle_start_array_i();
  virtual int handle_end_array_i();

  // Called once per complete record; the result says whether it was loaded.
  virtual bool handle_record() = 0;

  const std::string& key_name() const { return key_name_; }

protected:
  std::string key;
  std::string dll;
  std::string init;
  std::string args;

private:
  friend struct JSON_Base_Conf_Access;
  std::string key_name_;
  int scalar();
  int open_container(bool is_map);
  std::string path_;    // the file being loaded, for messages
  std::string error_;   // why a handler stopped the parse
  std::string member_;  // the member whose value comes next
  int depth_ = 0;       // container depth: 1 the record list, 2 a record, deeper is ignored
  bool in_record_ = false;  // depth 2 is a record (not an array inside the list)
  bool has_key_ = false, has_dll_ = false, has_init_ = false;
};

// Parses the record file at `path` into `record`, one handle_record() per record. A missing,
// unreadable or malformed file, or one that is not an array, is logged at error level and yields
// no records: the file is checked whole before the first record is handed out. Elements of the
// array that are not objects are logged at warning level and passed over. True when the whole
// file parsed.
bool load_json_config(const std::string& path, JSON_Base_Conf& record);
bool load_json_config(const std::string& path, JSON_Base_Conf&& record);

}  // namespace plinth

#endif
