// Under ThreadSanitizer only. Qt starts child processes with clone(CLONE_VM | CLONE_VFORK): the child
// runs on the parent's memory, and the sanitizer hooks it calls before exec change the parent's
// sanitizer state behind its back, which the sanitizer neither sees nor survives (locks it no longer
// knows are held, crashes inside its own allocator). Such a clone becomes a fork here, which the
// sanitizer knows; the child runs Qt's start-up function and ends with its result, as with vfork.
#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  auto* parentTid = va_arg(ap, pid_t*);
  void* tls = va_arg(ap, void*);
  auto* childTid = va_arg(ap, pid_t*);
  va_end(ap);
  constexpr int kVfork = CLONE_VM | CLONE_VFORK;
  if ((flags & kVfork) == kVfork && (flags & CLONE_THREAD) == 0) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn(arg));
    if (pid > 0 && (flags & CLONE_PIDFD) != 0) *parentTid = static_cast<pid_t>(syscall(SYS_pidfd_open, pid, 0));
    return pid;
  }
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const auto real = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
  return real(fn, stack, flags, arg, parentTid, tls, childTid);
}
#endif
