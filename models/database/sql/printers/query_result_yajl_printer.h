#ifndef MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_YAJL_PRINTER_H
#define MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_YAJL_PRINTER_H

#include <cstddef>

#include <yajl/yajl_gen.h>

#include "models/database/sql/printers/query_result_printer.h"
#include "platform/zudedoder/io_base.h"

namespace database {
namespace sql {

// Writes the result stream as JSON through a caller's YAJL generator. Every operation is one
// generator call and succeeds exactly when the generator accepts it; pairing keys with values
// and placing commas is the generator's business.
//
// Numbers are written without printf: integers as their decimal digits, doubles in the shortest
// form that reads back to the same double (a real without a fraction or exponent gets ".0", so
// it reads back as a real). NaN and the infinities have no JSON spelling: print_double refuses
// them (false), as the generator's own double call does, rather than writing another value.
class Query_Result_YAJL_Printer : public Query_Result_Printer {
public:
  // `gen` is not owned and may be null (every operation then fails).
  explicit Query_Result_YAJL_Printer(yajl_gen_t* gen) : gen_(gen) {}
  // With an output stream. Two ways, chosen by how `gen` is configured:
  // - `gen` prints through a callback (IO_Base::yajl_print into `out`): YAJL's callback cannot
  //   report a refused write, so the stream marks itself failed() and every operation from the
  //   one whose bytes were refused on answers false, which stops generation there.
  // - `gen` has no print callback and gathers its text in its own buffer: the printer moves that
  //   text to `out` in one write whenever it holds DRAIN_SIZE bytes, instead of one write per
  //   token, and at flush(). The operation whose text is refused answers false, and so does
  //   every later one. Call flush() at the end; nothing is written after it.
  // `out` is not owned.
  Query_Result_YAJL_Printer(yajl_gen_t* gen, plinth::IO_Base* out);

  static constexpr std::size_t DRAIN_SIZE = 64 * 1024;
  // Writes what the generator still holds (buffer mode); false when the stream refuses it or
  // refused an earlier piece. True at once in callback mode and without a stream.
  bool flush();

  bool start_map() override;
  bool end_map() override;
  bool start_array() override;
  bool end_array() override;
  bool print_key(int index, const char* key) override;
  bool print_name(int index, const char* name) override;
  bool print_int(int index, const char* name, long long value) override;
  // Values above the signed range are written as their exact decimal digits.
  bool print_uint(int index, const char* name, unsigned long long value) override;
  bool print_null(int index, const char* name) override;
  bool print_double(int index, const char* name, double value) override;
  bool print_bool(int index, const char* name, bool value) override;
  bool print_cstr(int index, const char* name, const char* str, unsigned long long len) override;
  // The raw bytes become the JSON string.
  bool print_custr(int index, const char* name, const unsigned char* data, unsigned long long len) override;
  bool print_json(int index, const char* name, const json_spirit::Value& value) override;
  bool print_number(int index, const char* name, const char* text, unsigned long long len) override;

protected:
  // Not owned; derived printers may swap it (a fresh generator per JSON cell).
  yajl_gen gen_;

private:
  bool done(yajl_gen_status status) {
    if (status != yajl_gen_status_ok) return false;
    if (out_ == nullptr) return true;
    return drain_ ? drain(false) : !out_->failed();
  }
  // Buffer mode: writes the generator's text when it holds DRAIN_SIZE bytes (any amount when
  // `all`); false once a write was refused.
  bool drain(bool all);

  plinth::IO_Base* out_ = nullptr;
  bool drain_ = false;    // the generator buffers; the printer writes
  bool refused_ = false;  // a drained piece was refused
};

}  // namespace sql
}  // namespace database

#endif
