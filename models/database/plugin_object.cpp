#include "models/database/plugin_object.h"

#include "models/database/service.h"

namespace database {

Plugin_Object::~Plugin_Object() = default;

bool is_service_factory(const void* factory) {
  return factory != nullptr && factory == reinterpret_cast<const void*>(&_make_Database_Service);
}

void discard_plugin_object(void* made, void (*destroy)(void*), const void* factory) {
  if (made == nullptr) return;
  if (destroy != nullptr) {
    destroy(made);
    return;
  }
  // The service's factory always names its destroy function; anything else that gets here
  // passed the root test's first half, so it has the root.
  if (!is_service_factory(factory)) delete reinterpret_cast<Plugin_Object*>(made);
}

}  // namespace database
