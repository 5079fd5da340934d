// Sanitizer builds only: tells AddressSanitizer and ThreadSanitizer when a
// stackful coroutine of boost::asio::spawn switches stacks.
//
// Boost 1.74's spawn runs on Boost.Coroutine, whose stack switch
// (coroutine_context::jump in libboost_coroutine) carries no sanitizer
// annotations in Debian's build. Unannotated, each sanitizer goes wrong in
// its own way:
//  - ASan does not know the coroutine's stack. An exception unwinding frames
//    there leaves their redzones and scope marks poisoned (the unpoisoning at
//    a throw covers the thread's own stack only), and later frames on the
//    same stack are reported as stack-buffer-overflow or
//    stack-use-after-scope.
//  - TSan keeps one shadow call stack per thread. A coroutine that leaves
//    one thread and resumes on another pops frames that thread never pushed,
//    and the shadow stack runs off its end (a SEGV inside TSan, often at
//    thread exit).
// The link wraps jump and the stack-owning constructor of coroutine_context
// (-Wl,--wrap, see the top CMakeLists.txt) so that every switch goes
// through the sanitizers' fiber interfaces first.
//
// Threads: any. Contexts are keyed by address in one table under a mutex; a
// coroutine may resume on another thread than the one it left.

#include <pthread.h>

#include <cstddef>
#include <mutex>
#include <unordered_map>

#include <boost/coroutine/detail/coroutine_context.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

using boost::coroutines::detail::coroutine_context;
using boost::coroutines::detail::preallocated;
using ContextFunction = void (*)(boost::context::detail::transfer_t);

struct Stack {
  const void* bottom = nullptr;
  std::size_t size = 0;
};

struct Context {
  // Where the context resumes: its own stack, or for a context that stands
  // for whoever resumed a coroutine, the stack it was on when it left.
  Stack stack;
  // The coroutine's stack before it first ran (ASan must be told that the
  // new stack starts there, since the first switch does not return into
  // jump).
  bool fresh = false;
#if defined(__SANITIZE_THREAD__)
  void* fiber = nullptr;
  bool own_fiber = false; // created here, and destroyed here when the address is reused
#endif
};

std::mutex table_mutex;

std::unordered_map<const coroutine_context*, Context>& table() {
  // Never destroyed: coroutines may still switch while static objects go.
  static auto* contexts = new std::unordered_map<const coroutine_context*, Context>();
  return *contexts;
}

// The stack this thread runs on now.
thread_local Stack current_stack;
#if defined(__SANITIZE_ADDRESS__)
// A switch into a fresh coroutine is still to be finished on its side.
thread_local bool entering_fresh = false;
#endif

Stack thread_stack() {
  Stack stack;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* bottom = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &bottom, &size) == 0) stack = Stack{bottom, size};
    pthread_attr_destroy(&attributes);
  }
  return stack;
}

Stack running_stack() {
  if (current_stack.bottom == nullptr) current_stack = thread_stack();
  return current_stack;
}

Stack own_stack(coroutine_context& context) {
  const boost::coroutines::stack_context& stack = context.stack_ctx();
  if (stack.sp == nullptr) return {};
  return Stack{static_cast<const char*>(stack.sp) - stack.size, stack.size};
}

} // namespace

extern "C" {

void* __real__ZN5boost10coroutines6detail17coroutine_context4jumpERS2_Pv(coroutine_context* self,
                                                                         coroutine_context* other, void* param);
void __real__ZN5boost10coroutines6detail17coroutine_contextC1EPFvNS_7context6detail10transfer_tEERKNS1_12preallocatedE(
    coroutine_context* self, ContextFunction function, const preallocated* allocated);

// coroutine_context::coroutine_context(ctx_fn, preallocated const&): a new
// coroutine, perhaps at the address of one that ended.
void __wrap__ZN5boost10coroutines6detail17coroutine_contextC1EPFvNS_7context6detail10transfer_tEERKNS1_12preallocatedE(
    coroutine_context* self, ContextFunction function, const preallocated* allocated) {
  __real__ZN5boost10coroutines6detail17coroutine_contextC1EPFvNS_7context6detail10transfer_tEERKNS1_12preallocatedE(
      self, function, allocated);
  std::lock_guard lock(table_mutex);
  Context& entry = table()[self];
#if defined(__SANITIZE_THREAD__)
  // The coroutine that had this address has ended; its fiber runs no more.
  if (entry.own_fiber) __tsan_destroy_fiber(entry.fiber);
#endif
  entry = Context{};
  entry.stack = own_stack(*self);
  entry.fresh = true;
#if defined(__SANITIZE_THREAD__)
  entry.fiber = __tsan_create_fiber(0);
  entry.own_fiber = true;
#endif
}

// void* coroutine_context::jump(coroutine_context& other, void* param):
// leaves self for other; returns when something jumps back to self.
void* __wrap__ZN5boost10coroutines6detail17coroutine_context4jumpERS2_Pv(coroutine_context* self,
                                                                         coroutine_context* other, void* param) {
#if defined(__SANITIZE_ADDRESS__)
  if (entering_fresh) {
    entering_fresh = false;
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
  }
#endif
  Stack target;
  bool fresh = false;
#if defined(__SANITIZE_THREAD__)
  void* target_fiber = nullptr;
#endif
  {
    std::lock_guard lock(table_mutex);
    Context& mine = table()[self];
    const Stack own = own_stack(*self);
    mine.stack = own.bottom != nullptr ? own : running_stack();
    mine.fresh = false;
#if defined(__SANITIZE_THREAD__)
    void* const running = __tsan_get_current_fiber();
    if (mine.own_fiber && mine.fiber != running) {
      // A coroutine's context that ended, now reused for one that stands for
      // a resumer.
      __tsan_destroy_fiber(mine.fiber);
      mine.own_fiber = false;
    }
    mine.fiber = running;
#endif
    Context& theirs = table()[other];
    const Stack their_own = own_stack(*other);
    if (their_own.bottom != nullptr) theirs.stack = their_own;
    target = theirs.stack;
    fresh = theirs.fresh;
#if defined(__SANITIZE_THREAD__)
    if (theirs.fiber == nullptr) {
      theirs.fiber = __tsan_create_fiber(0);
      theirs.own_fiber = true;
    }
    target_fiber = theirs.fiber;
#endif
  }
  current_stack = target;
#if defined(__SANITIZE_ADDRESS__)
  void* fake_stack = nullptr;
  entering_fresh = fresh;
  __sanitizer_start_switch_fiber(&fake_stack, target.bottom, target.size);
#else
  (void)fresh;
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(target_fiber, 0);
#endif
  void* result = __real__ZN5boost10coroutines6detail17coroutine_context4jumpERS2_Pv(self, other, param);
  // Back on self's stack, perhaps on another thread.
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  return result;
}

} // extern "C"
