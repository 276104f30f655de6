// Linux: Asio's reactor waits with epoll_wait. Defining it here puts every
// poll of the reactor through end_of_pass's policy (one poll per pass on a
// loop that works in passes); the wait itself is epoll_pwait without a
// signal mask, which is what epoll_wait is.
#include <sys/epoll.h>

#include "base/end_of_pass.hpp"

extern "C" int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  if (!kiv::end_of_pass::reactor_poll_wanted(timeout != 0)) return 0;
  return epoll_pwait(epfd, events, maxevents, timeout, nullptr);
}
