/*
 * Builds a main()-style argument vector from a record's argument text. ACE_ARGV splits the text
 * without substituting anything; each word then goes through substitute_environment, which handles
 * the first $NAME itself when the name is over-long or $APPDATA is unset, and otherwise leaves the
 * work to strenvdup.
 */
#include "models/database/record_args.h"

#include <ace/ARGV.h>
#include <ace/Default_Constants.h>
#include <ace/OS_NS_stdlib.h>
#include <ace/OS_NS_string.h>

#include "platform/zudedoder/file_util.h"

namespace database {

bool substitute_environment(std::string& text) {
  const std::string::size_type dollar = text.find('$');
  if (dollar == std::string::npos) return true;
  // The characters at which strenvdup ends a name.
  const std::size_t name_len = ACE_OS::strcspn(text.c_str() + dollar + 1, "$~!#%^&*()-+=\\|/?,.;:'\"`[]{} \t\n\r");
  if (name_len >= static_cast<std::size_t>(ACE_DEFAULT_ARGV_BUFSIZ)) return true;
  static const char appdata[] = "APPDATA";
  if (text.compare(dollar + 1, name_len, appdata) == 0) {
    const char* value = ACE_OS::getenv(appdata);
    if (value == nullptr || *value == '\0') {
      std::string folder("$APPDATA");
      plinth::expand_environment_strings(folder);
      // The $ and the name are replaced together: for "$APPDATA/x", name_len is 7, so eight
      // characters give way to the expanded folder.
      text.replace(dollar, name_len + 1, folder);
      return true;
    }
  }
  ACE_TCHAR* substituted = ACE_OS::strenvdup(text.c_str());
  // A null here comes only from a failed allocation. The text is then left unchanged, so the word
  // stays as written.
  if (substituted == nullptr) return false;
  text = substituted;
  ACE_OS::free(substituted);
  return true;
}

Record_Args::Record_Args(const std::string& text) {
  // Split only: substitution is done below, word by word, as ACE_ARGV would do it.
  ACE_ARGV split(ACE_TEXT_CHAR_TO_TCHAR(text.c_str()), false);
  words_.reserve(static_cast<std::size_t>(split.argc()));
  for (int i = 0; i < split.argc(); ++i) {
    std::string word(ACE_TEXT_ALWAYS_CHAR(split[i]));
    substitute_environment(word);
    words_.push_back(std::move(word));
  }
  // The pointers are taken only after words_ is complete, because growing words_ would move the
  // strings they point into. The final null entry marks the end, as after main()'s last argument.
  pointers_.reserve(words_.size() + 1);
  for (std::string& word : words_) pointers_.push_back(&word[0]);
  pointers_.push_back(nullptr);
}

}  // namespace database
