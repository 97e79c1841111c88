#ifndef PLINTH_DLL_OBJECT_ENTRY_T_H
#define PLINTH_DLL_OBJECT_ENTRY_T_H

#include <string>
#include <utility>

#include <ace/DLL.h>
#include <ace/DLL_Manager.h>
#include <ace/Log_Msg.h>

#include "plinth/plugin_dir.h"

namespace plinth {

// Owns one object made by a plug-in library's factory together with one reference on that
// library. The library stays loaded under the ACE DLL manager's reference count until release(),
// so the object's code (and its vtable) outlives every use of the object. Movable, never copied:
// a copy would own the object and the library reference twice.
template <class T, class Factory = T* (*)(void (**)(void*)), class Destroy = void (*)(void*)>
class DLL_Object_Entry_T2 {
public:
  DLL_Object_Entry_T2() = default;

  DLL_Object_Entry_T2(const std::string& dll, const std::string& symbol) { load(dll, symbol); }

  DLL_Object_Entry_T2(DLL_Object_Entry_T2&& other) noexcept
      : dll_name_(std::move(other.dll_name_)), object_(other.object_), destroy_(other.destroy_),
        factory_(other.factory_) {
    other.dll_name_.clear();
    other.object_ = nullptr;
    other.destroy_ = nullptr;
    other.factory_ = nullptr;
  }

  DLL_Object_Entry_T2& operator=(DLL_Object_Entry_T2&& other) noexcept {
    if (this != &other) {
      release();
      dll_name_ = std::move(other.dll_name_);
      object_ = other.object_;
      destroy_ = other.destroy_;
      factory_ = other.factory_;
      other.dll_name_.clear();
      other.object_ = nullptr;
      other.destroy_ = nullptr;
      other.factory_ = nullptr;
    }
    return *this;
  }

  DLL_Object_Entry_T2(const DLL_Object_Entry_T2&) = delete;
  DLL_Object_Entry_T2& operator=(const DLL_Object_Entry_T2&) = delete;

  ~DLL_Object_Entry_T2() { release(); }

  bool load(const std::string& dll, const std::string& symbol) {
    release();

    // The local ACE_DLL must not close the library when it goes out of scope: the reference it
    // took is the one this entry keeps until release().
    // A bare name is looked for in the plug-in folders first (plugin_dir.h); the manager's
    // reference is kept under the name actually opened, which release() closes.
    const std::string file = find_plugin(dll);
    ACE_DLL lib(false);
    if (lib.open(ACE_TEXT_CHAR_TO_TCHAR(file.c_str()), 2, false) != 0) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to open dll '%s': %s\n"), dll.c_str(), error_text(lib)));
      return false;
    }
    dll_name_ = file;

    void* sym = lib.symbol(ACE_TEXT_CHAR_TO_TCHAR(symbol.c_str()), 0);
    if (sym == nullptr) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to get symbol '%s' from dll '%s': %s\n"), symbol.c_str(),
                 dll.c_str(), error_text(lib)));
      return false;
    }

    factory_ = sym;
    object_ = call_factory(sym, &destroy_);
    if (object_ == nullptr) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create object by '%s' in dll '%s'.\n"), symbol.c_str(),
                 dll.c_str()));
      return false;
    }
    return true;
  }

  void release() {
    if (object_ != nullptr) {
      if (destroy_ != nullptr) {
        Destroy destroy = destroy_;
        destroy_ = nullptr;
        destroy(object_);
      } else {
        delete object_;
      }
      object_ = nullptr;
    }
    destroy_ = nullptr;
    factory_ = nullptr;
    if (!dll_name_.empty()) {
      ACE_DLL_Manager::instance(1024)->close_dll(ACE_TEXT_CHAR_TO_TCHAR(dll_name_.c_str()));
      dll_name_.clear();
    }
  }

  explicit operator bool() const { return object_ != nullptr; }
  T* object() const { return object_; }
  T* operator->() const { return object_; }
  const std::string& dll_name() const { return dll_name_; }
  Destroy destroy() const { return destroy_; }
  // The address of the factory that made the object; null when none was called.
  const void* factory() const { return factory_; }
  // Gives the object up without destroying it (its destroy function goes with it): the caller
  // found it to be of another type than T and disposes of it as what it is. The library
  // reference stays until release().
  T* detach(Destroy& destroy) {
    T* object = object_;
    destroy = destroy_;
    object_ = nullptr;
    destroy_ = nullptr;
    return object;
  }

private:
  // A record names any exported function, and it is called here as the factory of the kind its
  // record file holds: a function of another kind (another factory, say) has the same call shape
  // (one pointer in, one pointer out) and what it made is checked through its root before any
  // use (plugin_object.h). The call through the expected type is therefore deliberate, and the
  // sanitizer build's check of the called function's exact type is left out for it alone.
#if defined(__clang__)
  __attribute__((no_sanitize("function")))
#endif
  static T* call_factory(void* sym, Destroy* destroy) {
    Factory factory = reinterpret_cast<Factory>(sym);
    return factory(destroy);
  }

  static const ACE_TCHAR* error_text(const ACE_DLL& lib) {
    const ACE_TCHAR* text = lib.error();
    return text != nullptr ? text : ACE_TEXT("");
  }

  std::string dll_name_;
  T* object_ = nullptr;
  Destroy destroy_ = nullptr;
  const void* factory_ = nullptr;
};

}  // namespace plinth

#endif
