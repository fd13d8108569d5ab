#pragma once
// The per-user directories of the helper and the server: under
// $XDG_RUNTIME_DIR when it is set, else "<name>-<uid>" in $TMPDIR (or /tmp),
// where any local user could have made one first. Whatever is found there
// must be a real directory owned by us and closed to others before anything
// of ours goes in.

#include <optional>
#include <string>

#include "posix/unique_fd.h"

namespace posix {

// The environment variable when it holds an absolute path; none otherwise (XDG
// base directories must be absolute, and a relative one is ignored).
std::optional<std::string> absoluteVariable(const char* name);

// The variables that choose the place; empty or relative values count as unset.
struct PlaceVariables {
  std::optional<std::string> runtimeDirectory;  // XDG_RUNTIME_DIR
  std::optional<std::string> tmpDirectory;      // TMPDIR

  static PlaceVariables current();
};

// "$XDG_RUNTIME_DIR/<name>", or "$TMPDIR/<name>-<uid>" (TMPDIR defaulting to /tmp).
std::string perUserDirectoryPath(const std::string& name, const PlaceVariables& variables);

// The directory at path, made 0700 when missing, opened without following a
// link. Invalid, with *error saying why in words a person can act on, when it
// is not a directory, belongs to another user, or is open to others and
// cannot be closed.
UniqueFd openPrivateDirectory(const std::string& path, std::string* error);

}  // namespace posix
