#include "startup/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "posix/unique_fd.h"

namespace startup {

bool openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: the lower ones are open by now.
    posix::UniqueFd opened(::open("/dev/null", O_RDWR));
    if (opened.get() != fd) return false;
    opened.release();  // stays open as the standard descriptor
  }
  return true;
}

}  // namespace startup
