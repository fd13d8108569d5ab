#pragma once
// A failed system call as an exception, for set-up steps that cannot go on
// without what the call would have made (a descriptor, most often). Its
// what() reads "call: reason", as perror would print it.

#include <cerrno>
#include <system_error>

namespace posix {

[[noreturn]] inline void throwErrno(const char* call) {
  throw std::system_error(errno, std::generic_category(), call);
}

}  // namespace posix
