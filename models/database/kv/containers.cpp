/*
 * Implements the sorted set's copying, its linear member lookups and its lazily created range
 * option, and compiles the two hash-map instantiations that the header declares extern.
 */
#include "models/database/kv/containers.h"

#include <algorithm>
#include <cerrno>
#include <new>

namespace database {
namespace kv {

// These pair with the header's extern declarations, so files that include it do not instantiate
// these classes again.
template class Hashes_Map<std::string>;
template class Hashes_Map<json_spirit::Value>;

ZSet::ZSet(const ZSet& other) : nodes(other.nodes) {
  // A copy that cannot get its option falls back to the initial values on its own get_option().
  if (other.option_) option_.reset(new (std::nothrow) ZSet_Option(*other.option_));
}

ZSet& ZSet::operator=(const ZSet& other) {
  if (this != &other) {
    // The copy is made first and then moved in: if copying the nodes throws, *this is left as it
    // was.
    ZSet copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ZSet::~ZSet() = default;

std::size_t ZSet::find(const std::string& member) const {
  // The comparison goes through ZNode's member-only equality, so scores play no part.
  return static_cast<std::size_t>(std::find(nodes.begin(), nodes.end(), member) - nodes.begin());
}

double* ZSet::value(const std::string& member) {
  const std::size_t i = find(member);
  return i == nodes.size() ? nullptr : &nodes[i].score;
}

ZSet& ZSet::insert(double score, const std::string& member, unsigned int flags) {
  const std::size_t i = find(member);
  if (i == nodes.size()) {
    nodes.emplace_back(score, member);
  } else if (flags & UPDATE) {
    nodes[i].score = score;
  }
  return *this;
}

ZSet& ZSet::insert(double score, std::string&& member, unsigned int flags) {
  const std::size_t i = find(member);
  if (i == nodes.size()) {
    nodes.emplace_back(score, std::move(member));
  } else if (flags & UPDATE) {
    nodes[i].score = score;
  }
  return *this;
}

bool ZSet::erase(const std::string& member) {
  // std::remove keeps the other nodes in their order: erasing a from a, b, a leaves b.
  const auto kept = std::remove(nodes.begin(), nodes.end(), member);
  if (kept == nodes.end()) return false;
  nodes.erase(kept, nodes.end());
  return true;
}

ZSet_Option* ZSet::get_option() {
  if (!option_) {
    option_.reset(new (std::nothrow) ZSet_Option);
    if (!option_) errno = ENOMEM;
  }
  return option_.get();
}

}  // namespace kv
}  // namespace database
