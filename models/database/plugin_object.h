#ifndef MODELS_DATABASE_PLUGIN_OBJECT_H
#define MODELS_DATABASE_PLUGIN_OBJECT_H

#include <string>

namespace database {

// The root of every object that a record's factory makes: connectors, schema descriptors and
// registrars. A record names any exported function of any library, and the loader calls it as
// the factory of the kind its record file holds; the root lets the loader ask what the object
// is before it uses it as one. Each kind derives from this class first and from nothing else,
// so the pointer a factory returns (to any kind) is the address of its root.
class Plugin_Object {
public:
  virtual ~Plugin_Object();
};

// True when `factory` is the database service's factory: it makes an ACE service object,
// which has no Plugin_Object root and is told apart by the factory's address.
bool is_service_factory(const void* factory);

// `made` as a T when the factory at `factory` made a T; null when it made another kind.
// `made` is what the factory returned, typed as the record expected and not yet used.
template <class T>
T* plugin_kind(T* made, const void* factory) {
  if (made == nullptr || is_service_factory(factory)) return nullptr;
  Plugin_Object* root = reinterpret_cast<Plugin_Object*>(static_cast<void*>(made));
  return dynamic_cast<T*>(root);
}

// Destroys an object of the wrong kind that a factory made: through the factory's destroy
// function when it gave one, else through the root's virtual destructor.
void discard_plugin_object(void* made, void (*destroy)(void*), const void* factory);

// For the record loaders: true when `entry` holds a T. Otherwise its object is disposed of as
// what it is, the entry is released, and the result is false.
template <class T, class Entry>
bool keep_plugin_kind(Entry& entry) {
  if (plugin_kind<T>(entry.object(), entry.factory()) != nullptr) return true;
  const void* factory = entry.factory();
  void (*destroy)(void*) = nullptr;
  T* made = entry.detach(destroy);
  discard_plugin_object(made, destroy, factory);
  entry.release();
  return false;
}

}  // namespace database

#endif
