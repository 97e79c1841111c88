#include "models/database/sql/query.h"

namespace database {
namespace sql {

Query_Entry::~Query_Entry() = default;

Query_Entry_Generator::~Query_Entry_Generator() = default;

bool Query_Entry_Generator::next() {
  const int rc = fetch();
  if (rc == 0) {
    ++index_;
    return true;
  }
  if (rc == 1) end_ = true;
  return false;
}

Query_Iterator::Query_Iterator(Query* query, Query_Entry_Generator* generator)
    : query_(query), generator_(generator) {
  if (generator_) valid_ = generator_->next() || generator_->end();
}

Query_Iterator& Query_Iterator::operator++() {
  if (generator_) valid_ = generator_->next() || generator_->end();
  return *this;
}

bool Query_Iterator::operator==(const Query_Iterator& other) const {
  if (query_ != other.query_) return false;
  if (generator_ && other.generator_) return generator_->index() == other.generator_->index();
  // Against the end sentinel: still "on data" only while valid and not at the end, so that a
  // failed fetch ends every loop exactly as the end of data does.
  if (generator_) return !(valid_ && !generator_->end());
  if (other.generator_) return !(other.valid_ && !other.generator_->end());
  return true;
}

Query::~Query() = default;

}  // namespace sql
}  // namespace database
