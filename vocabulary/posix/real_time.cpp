/*
 * Moves the calling thread to SCHED_FIFO, with one retry at a lower priority, and reports whether
 * it runs there.
 */
#include "posix/real_time.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

namespace posix {

namespace {

bool setFifo(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

}  // namespace

bool requestRealTime(int priority) {
  const int wanted =
      std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
  if (setFifo(wanted)) return true;
  // Without the privilege, RLIMIT_RTPRIO is the ceiling, and anything above it is refused outright.
  rlimit limit{};
  // A retry helps only when the limit lies below the wanted priority: wanted 20 with limit 15
  // tries 15, but limit 20 gives up.
  if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur < 1 ||
      limit.rlim_cur >= static_cast<rlim_t>(wanted)) {
    return false;
  }
  return setFifo(static_cast<int>(limit.rlim_cur));
}

bool runsRealTime() {
  int policy = 0;
  sched_param param{};
  // The reset flag may be reported along with the policy, so it is masked off before comparing.
  return ::pthread_getschedparam(::pthread_self(), &policy, &param) == 0 &&
         (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO;
}

}  // namespace posix
