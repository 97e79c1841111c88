/*
 * Replaces placeholders between two delimiters with values set by name, scanning the text once
 * from left to right in render(). Names are trimmed of spaces and tabs before lookup, so "{{ name
 * }}" finds "name". The flags argument is not used.
 */
#include "platform/zudedoder/string_template.h"

namespace plinth {
namespace {

std::string trimmed(const std::string& s, std::string::size_type begin, std::string::size_type end) {
  while (begin < end && (s[begin] == ' ' || s[begin] == '\t')) ++begin;
  while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
  return s.substr(begin, end - begin);
}

}  // namespace

String_Template::String_Template(const std::string& text, const char* open, const char* close, int /*flags*/)
    : text_(text), open_(open ? open : ""), close_(close ? close : "") {}

void String_Template::set(const std::string& name, const std::string& value) { vars_[name] = value; }

std::string String_Template::render() const {
  // With no delimiters or no values nothing can be replaced, so the text comes back unchanged.
  if (open_.empty() || close_.empty() || vars_.empty()) return text_;
  std::string out;
  out.reserve(text_.size());
  std::string::size_type pos = 0;
  for (;;) {
    std::string::size_type open = text_.find(open_, pos);
    if (open == std::string::npos) break;
    std::string::size_type begin = open + open_.size();
    std::string::size_type close = text_.find(close_, begin);
    // An opening delimiter without a later closing one ends the scan, and the rest is copied as
    // written.
    if (close == std::string::npos) break;
    auto it = vars_.find(trimmed(text_, begin, close));
    out.append(text_, pos, open - pos);
    if (it != vars_.end()) {
      out += it->second;
      pos = close + close_.size();
    } else {
      // Keep the opening delimiter and look again right after it, so "{{x {{name}}" still finds
      // the inner placeholder.
      out += open_;
      pos = begin;
    }
  }
  out.append(text_, pos, std::string::npos);
  return out;
}

}  // namespace plinth
