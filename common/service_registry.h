#pragma once
// The service registry: the process-wide services are owned by holders
// (Initializer<T>) registered in one stack of registration levels, and are
// reached anywhere by their type with get_service<T>().
//
// Only the application shell changes the stack, on its user-interface thread,
// at start-up (push_stack, push_service..., startup_service) and at exit
// (shutdown_service, destroy_stack). The stack has no lock: get_service and
// has_service may be called from any thread because nothing changes the
// stack while other threads run. The services guard their own state.
//
// A stack operation without a level, and a lookup of a type that no level
// holds, are programming errors: both log a critical line and end the process.

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace virel {

// The holder of one service instance. Deleting a holder deletes the instance
// it still owns.
class InitializerBase {
public:
  InitializerBase() = default;
  InitializerBase(const InitializerBase&) = delete;
  InitializerBase& operator=(const InitializerBase&) = delete;
  virtual ~InitializerBase() = default;

  virtual void startup() = 0;
  virtual void hook_a() = 0;
  virtual void shutdown() = 0;
  virtual void hook_b() = 0;
  // Throws std::bad_function_call when the destroy function is empty.
  virtual void destroy() = 0;
  // Readable name of the service type, for log texts only.
  virtual std::string type_name() const = 0;
  // The instance, or null once it was released.
  virtual void* get() const = 0;
  // The key under which the holder is registered.
  virtual std::type_index type() const = 0;
};

// Readable (demangled) name of a type: "virel::Config".
std::string readable_type_name(const std::type_info& type);

// The holder of a T. The registering code sets the callables it needs after
// construction; each receives the owning pointer so that it may use, replace
// or release the instance. Empty startup, shutdown and hook callables do
// nothing; destroy_fn starts as "release the instance".
template <typename T>
class Initializer final : public InitializerBase {
public:
  using Function = std::function<void(std::unique_ptr<T>&)>;

  explicit Initializer(std::unique_ptr<T> service) : instance(std::move(service)) {
    destroy_fn = [](std::unique_ptr<T>& owned) { owned.reset(); };
  }

  void startup() override { call_if_set(startup_fn); }
  void hook_a() override { call_if_set(hook_a_fn); }
  void shutdown() override { call_if_set(shutdown_fn); }
  void hook_b() override { call_if_set(hook_b_fn); }
  void destroy() override { destroy_fn(instance); }
  std::string type_name() const override { return readable_type_name(typeid(T)); }
  void* get() const override { return instance.get(); }
  std::type_index type() const override { return std::type_index(typeid(T)); }

  std::unique_ptr<T> instance;
  Function startup_fn;
  Function shutdown_fn;
  Function hook_a_fn;
  Function hook_b_fn;
  Function destroy_fn;

private:
  void call_if_set(Function& fn) {
    if (fn) fn(instance);
  }
};

// Adds a new, empty top level.
void push_stack();
// Registers the holder in the top level. A holder of the same type already in
// the top level is deleted (with its instance, without shutdown or destroy);
// one in a lower level stays and is shadowed. Both cases log a warning.
void push_service(std::unique_ptr<InitializerBase> holder);
// Deletes the top level's holder of that type without shutdown or destroy;
// false when the top level holds none.
bool remove_service(std::type_index type);
// Starts the top level's holders in registration order. When a startup
// throws a std::exception, every holder of the level is shut down, last
// registered first (including those never started), and zuz_error
// "startup services failed" is thrown; the holders stay registered.
void startup_service();
// Shuts the top level's holders down in registration order; an exception
// passes through and stops the walk.
void shutdown_service();
// Destroys and deletes the top level's holders, last registered first, then
// removes the level. An exception from a destroy passes through and leaves
// that holder and the earlier ones in the level.
void destroy_stack();
// Returns when a level exists; otherwise logs a critical line naming the
// operation, flushes the log and ends the process silently (exit code 3).
void require_current_stack(const char* operation);

namespace registry_detail {
// The holder of the type in the highest level that has one, or null.
InitializerBase* find_holder(std::type_index type) noexcept;
[[noreturn]] void service_not_registered(const std::type_info& type) noexcept;
} // namespace registry_detail

// The registered instance (null once its holder released it). When no level
// holds T, logs "not added to InitializerStack: <T>", flushes and aborts.
template <typename T>
T* get_service() {
  InitializerBase* holder = registry_detail::find_holder(std::type_index(typeid(T)));
  if (holder == nullptr) registry_detail::service_not_registered(typeid(T));
  return static_cast<T*>(holder->get());
}

// Whether any level holds T; needs no level to exist and never logs.
template <typename T>
bool has_service() noexcept {
  return registry_detail::find_holder(std::type_index(typeid(T))) != nullptr;
}

} // namespace virel
