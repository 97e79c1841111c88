/*
 * Forwards each result-printer call unchanged to target_ and returns the target's own result, so a
 * pipe placed in a stream behaves like the printer it points at. With target_ null, every method
 * returns false before any call is made, and the base contract treats that as failure that stops
 * generation. print_str and print_ustr are not overridden here, so the base defaults turn them
 * into print_cstr and print_custr, which then forward.
 */
#include "models/database/sql/printers/query_result_pipe_printer.h"

namespace database {
namespace sql {

// The null check comes first, so a pipe reset to nullptr between calls fails its next operation
// instead of dereferencing it. The target may be swapped with reset at any point in a stream.
bool Query_Result_Pipe_Printer::start_map() { return target_ && target_->start_map(); }
bool Query_Result_Pipe_Printer::end_map() { return target_ && target_->end_map(); }
bool Query_Result_Pipe_Printer::start_array() { return target_ && target_->start_array(); }
bool Query_Result_Pipe_Printer::end_array() { return target_ && target_->end_array(); }

bool Query_Result_Pipe_Printer::print_key(int index, const char* key) {
  return target_ && target_->print_key(index, key);
}

bool Query_Result_Pipe_Printer::print_name(int index, const char* name) {
  return target_ && target_->print_name(index, name);
}

bool Query_Result_Pipe_Printer::print_int(int index, const char* name, long long value) {
  return target_ && target_->print_int(index, name, value);
}

bool Query_Result_Pipe_Printer::print_uint(int index, const char* name, unsigned long long value) {
  return target_ && target_->print_uint(index, name, value);
}

bool Query_Result_Pipe_Printer::print_null(int index, const char* name) {
  return target_ && target_->print_null(index, name);
}

bool Query_Result_Pipe_Printer::print_double(int index, const char* name, double value) {
  return target_ && target_->print_double(index, name, value);
}

bool Query_Result_Pipe_Printer::print_bool(int index, const char* name, bool value) {
  return target_ && target_->print_bool(index, name, value);
}

bool Query_Result_Pipe_Printer::print_cstr(int index, const char* name, const char* str, unsigned long long len) {
  return target_ && target_->print_cstr(index, name, str, len);
}

bool Query_Result_Pipe_Printer::print_custr(int index, const char* name, const unsigned char* data,
                                            unsigned long long len) {
  return target_ && target_->print_custr(index, name, data, len);
}

bool Query_Result_Pipe_Printer::print_json(int index, const char* name, const json_spirit::Value& value) {
  return target_ && target_->print_json(index, name, value);
}

// Forwarded as number text rather than left to the base default, so a target that overrides
// print_number keeps every digit as a number instead of receiving it through print_cstr.
bool Query_Result_Pipe_Printer::print_number(int index, const char* name, const char* text, unsigned long long len) {
  return target_ && target_->print_number(index, name, text, len);
}

}  // namespace sql
}  // namespace database
