#ifndef PLATFORM_ZUDEDODER_STRING_TEMPLATE_H
#define PLATFORM_ZUDEDODER_STRING_TEMPLATE_H

#include <map>
#include <string>

namespace plinth {

// Text with named placeholders between two delimiters ("{{" and "}}"). Known names are replaced
// by their values; unknown names and unmatched delimiters stay as written.
class String_Template {
public:
  String_Template(const std::string& text, const char* open = "{{", const char* close = "}}",
                  int flags = 0);

  void set(const std::string& name, const std::string& value);
  std::string render() const;

private:
  std::string text_;
  std::string open_;
  std::string close_;
  std::map<std::string, std::string> vars_;
};

}  // namespace plinth

#endif
