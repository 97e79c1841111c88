#ifndef MODELS_DATABASE_KV_CONTAINERS_H
#define MODELS_DATABASE_KV_CONTAINERS_H

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json_spirit/json_spirit.h"

namespace database {
namespace kv {

// The members of a server-side set, in ascending byte order. Members are byte strings.
class Set {
public:
  using Members = std::set<std::string>;
  using const_iterator = Members::const_iterator;

  bool find(const std::string& member) const { return members_.count(member) != 0; }
  // Adds the member unless present.
  Set& insert(std::string member) {
    members_.insert(std::move(member));
    return *this;
  }
  bool erase(const std::string& member) { return members_.erase(member) != 0; }
  void clear() { members_.clear(); }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  const Members& members() const { return members_; }

private:
  Members members_;
};

// One member of a sorted set. Equality is by member only.
struct ZNode {
  ZNode(double score_, std::string member_) : score(score_), member(std::move(member_)) {}

  bool operator==(const ZNode& other) const { return member == other.member; }
  bool operator==(const std::string& other) const { return member == other; }
  bool operator!=(const ZNode& other) const { return !(*this == other); }

  double score;
  std::string member;
};

// What a range query over a sorted set selects: scores in [min, max] (both inclusive), the
// first `count` of them (-1: all) after skipping `offset`, in ascending score order.
// The initial min is the smallest positive normal double, so a query with the defaults leaves out
// members scored 0 or below; set min to -HUGE_VAL to include them.
struct ZSet_Option {
  double min = 2.2250738585072014e-308;
  double max = 1.7976931348623157e308;
  long long offset = 0;
  int count = -1;
};

// The members of a sorted set with their scores, in insertion order (not sorted by score).
// Lookups are linear.
class ZSet {
public:
  // ZSet::insert flag: an existing member takes the new score (in place).
  static constexpr unsigned int UPDATE = 1;

  ZSet() = default;
  ZSet(const ZSet& other);
  ZSet& operator=(const ZSet& other);
  ZSet(ZSet&&) noexcept = default;
  ZSet& operator=(ZSet&&) noexcept = default;
  ~ZSet();

  // Index of the first node with that member; size() when there is none.
  std::size_t find(const std::string& member) const;
  bool exists(const std::string& member) const { return find(member) != nodes.size(); }
  // The score of the first node with that member, or null.
  double* value(const std::string& member);
  // Appends a new member; a present member keeps its score unless flags has UPDATE. Never adds
  // a second node for one member.
  ZSet& insert(double score, const std::string& member, unsigned int flags);
  ZSet& insert(double score, std::string&& member, unsigned int flags);
  // Removes every node with that member; true when one was removed.
  bool erase(const std::string& member);
  // The range query option, created with its initial values on the first call; null (errno
  // ENOMEM) when it cannot be allocated.
  ZSet_Option* get_option();
  // The option if one was created, else null; never creates one.
  const ZSet_Option* option() const { return option_.get(); }

  std::size_t size() const { return nodes.size(); }
  bool empty() const { return nodes.empty(); }

  std::vector<ZNode> nodes;

private:
  std::unique_ptr<ZSet_Option> option_;
};

// The fields of a server-side hash, by field name. Field names are byte strings.
template <class T>
class Hashes_Map {
public:
  using Fields = std::unordered_map<std::string, T>;
  using iterator = typename Fields::iterator;
  using const_iterator = typename Fields::const_iterator;

  bool exists(const std::string& field) const { return fields_.count(field) != 0; }
  // Sets the field, replacing any previous value.
  Hashes_Map& insert(std::string field, T value) {
    fields_.insert_or_assign(std::move(field), std::move(value));
    return *this;
  }
  // The stored value, or null when the field is absent.
  T* value(const std::string& field) {
    auto it = fields_.find(field);
    return it == fields_.end() ? nullptr : &it->second;
  }
  const T* value(const std::string& field) const {
    auto it = fields_.find(field);
    return it == fields_.end() ? nullptr : &it->second;
  }
  bool erase(const std::string& field) { return fields_.erase(field) != 0; }
  void clear() { fields_.clear(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  iterator begin() { return fields_.begin(); }
  iterator end() { return fields_.end(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  const Fields& fields() const { return fields_; }

private:
  Fields fields_;
};

extern template class Hashes_Map<std::string>;
extern template class Hashes_Map<json_spirit::Value>;

}  // namespace kv
}  // namespace database

#endif
