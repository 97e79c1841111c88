#ifndef MODELS_DATABASE_KEY2_VALUE_H
#define MODELS_DATABASE_KEY2_VALUE_H

namespace database {

// A row of a static lookup table: key text, key length, value. A table is an array of rows
// closed by a row whose key is null.
template <class T>
struct Key2_Value_T {
  const char* key;
  unsigned long long len;
  T value;
};

}  // namespace database

#endif
