#ifndef MODELS_DATABASE_SQL_PRINTERS_PRINTER_TEXT_H
#define MODELS_DATABASE_SQL_PRINTERS_PRINTER_TEXT_H

// Text helpers shared by the stream printers: number formatting without locale or iostreams,
// and the XML text and name rules that keep every document well-formed. Internal to the
// library: not installed.

#include <cstddef>
#include <string>

namespace database {
namespace sql {
namespace printer_text {

// Room for any number text below: the longest is "%f" of -DBL_MAX (317 characters).
constexpr std::size_t NUMBER_BUFFER_SIZE = 330;

// Each writes the text at `out` and returns the end; `out` holds NUMBER_BUFFER_SIZE bytes.
// The digits are those of "%lld", "%llu" and "%f" in the C locale ("inf", "-inf", "nan",
// "-nan" for the special values).
char* format_int(char* out, long long value);
char* format_uint(char* out, unsigned long long value);
char* format_double(char* out, double value);
// The shortest text that reads back to the same double ("0.1", "1e-09", "1e+300", "-0"); the
// special values as in format_double.
char* format_double_round_trip(char* out, double value);
// One of the two above.
inline char* format_double(char* out, double value, bool round_trip) {
  return round_trip ? format_double_round_trip(out, value) : format_double(out, value);
}

// True when the `len` bytes are a number as JSON writes one: an optional "-", "0" or digits
// without a leading zero, optionally "." and digits, optionally "e" or "E", a sign and digits.
// Printers write number text that passes as a number and anything else as text.
bool is_number_text(const char* text, std::size_t len);

// Appends `len` bytes as XML character data. & < > are escaped (and " in attributes); CR is
// written as a character reference, and in attributes tab and LF too, so a parser's line-end
// and attribute normalisation gives back the same text. Anything XML 1.0 cannot carry (control
// characters, ill-formed UTF-8, U+FFFE, U+FFFF) becomes U+FFFD, one per maximal ill-formed
// subsequence.
void append_xml_text(std::string& out, const char* text, std::size_t len, bool attribute = false);

// Appends `len` bytes as a valid, namespace-free XML name: every character that may not stand in
// a name (":" included, and each ill-formed UTF-8 subsequence) becomes "_", and a name that would
// be empty or start with a character that may not begin a name gets a leading "_".
void append_xml_name(std::string& out, const char* name, std::size_t len);
std::string xml_name(const char* name);

}  // namespace printer_text
}  // namespace sql
}  // namespace database

#endif
