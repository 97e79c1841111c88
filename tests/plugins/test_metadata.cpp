// Schema descriptor plug-in for the contract tests; counts its live objects.

#include <cstdlib>
#include <cstring>
#include <new>

#include "models/database/metadata.h"
#include "plugins/test_plugin_control.h"

namespace {

Test_Metadata_State g_state;

class Test_Metadata : public database::Metadata {
public:
  explicit Test_Metadata(unsigned long long flags) : database::Metadata("test", 1, flags) { ++g_state.alive; }
  ~Test_Metadata() override { --g_state.alive; }

  // "-r N" makes init answer N.
  int init(int argc, char** argv) override {
    ++g_state.init_calls;
    int result = 0;
    // The i + 1 < argc bound keeps argv[i + 1] in range, so a trailing "-r" with no value is
    // ignored. When "-r" repeats, the last one wins: "-r 2 -r 5" answers 5.
    for (int i = 0; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "-r") == 0) result = std::atoi(argv[i + 1]);
    }
    return result;
  }
  std::string get_create_script(const database::Database&) const override { return std::string(); }
  std::string get_drop_script(const database::Database&) const override { return std::string(); }
  bool get_template_table_sql(const database::Database&, const std::string&, const std::string&,
                              std::ostringstream&) const override {
    return false;
  }
};

// Counts the call first, then deletes through the base pointer; the overriding destructor runs and
// lowers alive.
void destroy_metadata(void* p) {
  ++g_state.destroy_calls;
  delete static_cast<database::Metadata*>(p);
}

}  // namespace

extern "C" {

database::Metadata* _make_Test_Metadata(void (**destroy)(void*)) {
  if (destroy != nullptr) *destroy = destroy_metadata;
  // Nothrow new yields null instead of throwing, and *destroy is already set even then.
  return new (std::nothrow) Test_Metadata(0);
}

database::Metadata* _make_Test_Metadata_Encrypted(void (**destroy)(void*)) {
  if (destroy != nullptr) *destroy = destroy_metadata;
  // Same as the plain factory but constructs with the ENCRYPT flag, and both share one set of
  // counters.
  return new (std::nothrow) Test_Metadata(database::Metadata::ENCRYPT);
}

// Returns the address of the single state block the tests read and compare against.
Test_Metadata_State* test_metadata_state() { return &g_state; }
}
