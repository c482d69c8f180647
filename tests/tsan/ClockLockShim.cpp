// ThreadSanitizer builds only. libstdc++ 12's timed mutexes lock with pthread_mutex_clocklock,
// which gcc 12's TSan does not intercept: it would miss those locks, then report the unlock as
// an error and every access they guard as a race. This definition takes the place of glibc's in
// the programs of such a build and locks through pthread_mutex_trylock, which TSan does see.
#include <errno.h>
#include <pthread.h>
#include <time.h>

namespace {

bool Passed(const timespec& now, const timespec& limit) {
  return now.tv_sec > limit.tv_sec || (now.tv_sec == limit.tv_sec && now.tv_nsec >= limit.tv_nsec);
}

}  // namespace

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* abstime) {
  if (abstime == nullptr || abstime->tv_nsec < 0 || abstime->tv_nsec >= 1000000000L) return EINVAL;
  for (;;) {
    const int result = pthread_mutex_trylock(mutex);
    if (result != EBUSY) return result;
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return EINVAL;
    if (Passed(now, *abstime)) return ETIMEDOUT;
    const timespec pause{0, 1000000};  // 1 ms: a test build may poll
    nanosleep(&pause, nullptr);
  }
}
