/*
 * Starts a program with chosen descriptors, environment and signal state. spawnWithPipes() creates
 * the pipes and hands the program's ends to spawnWithDescriptors(), which places them on
 * descriptors 0 to 2 and spawns with the list built by environmentWith(). The caller keeps the
 * opposite ends and the pid, and has to wait for the process itself.
 */
#include "support/spawn_with_pipes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    // Names in changes are dropped here and added below only if they have a value, so none appears
    // twice. With A=0, B=2, C=3 and changes A to 1 and B unset, the result is C=3, A=1.
    if (changes.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

pid_t spawnWithDescriptors(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           std::array<int, 3> stdio, bool cleanSignals) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    const int given = stdio[static_cast<std::size_t>(fd)];
    if (given < 0) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      // The copy made by dup2 does not carry close-on-exec, so the program keeps it although the
      // pipe ends are opened with O_CLOEXEC.
      posix_spawn_file_actions_adddup2(&actions, given, fd);
    }
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (cleanSignals) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and the default set take effect only through these flags; without cleanSignals the
    // program inherits this process's signal state.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // envStrings and argvStrings own the text behind the pointer arrays and must outlive the spawn
  // call.
  auto envStrings = environmentWith(env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  return pid;
}

SpawnedProcess spawnWithPipes(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::optional<std::string>>& env, bool cleanSignals,
                              const std::set<int>& closed) {
  // ours[fd] is the test's end, theirs[fd] the program's; invalid for a closed descriptor.
  std::array<posix::UniqueFd, 3> ours;
  std::array<posix::UniqueFd, 3> theirs;
  std::array<int, 3> given{-1, -1, -1};
  for (int fd = 0; fd < 3; ++fd) {
    if (closed.contains(fd)) continue;
    int ends[2];
    // Close-on-exec keeps the test's ends out of the program. Otherwise it would hold the write
    // end of its own standard input and never see end of file there.
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const auto i = static_cast<std::size_t>(fd);
    // The program reads descriptor 0 and writes 1 and 2, so the ends swap roles for 0.
    ours[i].reset(fd == 0 ? ends[1] : ends[0]);
    theirs[i].reset(fd == 0 ? ends[0] : ends[1]);
    given[i] = theirs[i].get();
  }
  SpawnedProcess spawned;
  spawned.pid = spawnWithDescriptors(program, args, env, given, cleanSignals);
  spawned.in = std::move(ours[0]);
  spawned.out = std::move(ours[1]);
  spawned.err = std::move(ours[2]);
  // Returning closes the program's ends in this process, so the test's reads can reach end of file
  // once the program's copies are closed.
  return spawned;
}

}  // namespace testsupport
