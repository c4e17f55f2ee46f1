// Starts another program for the end-to-end tests, with an environment of the
// test's own making.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <unistd.h>

#include "base/error.h"

extern char** environ;

namespace app::testing {

// Runs args[0] with args. Its environment: env ("NAME=value" entries), then
// every variable of this process whose name env does not set and drop (when
// given) does not refuse.
inline base::Result<pid_t> Spawn(std::vector<std::string> args, std::vector<std::string> env,
                                 const std::function<bool(std::string_view name)>& drop = {}) {
  auto nameOf = [](std::string_view v) { return v.substr(0, v.find('=')); };
  const size_t own = env.size();
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    const std::string_view name = nameOf(v);
    bool set = false;
    for (size_t i = 0; i < own && !set; ++i)
      set = nameOf(env[i]) == name;
    if (set || (drop && drop(name))) continue;
    env.emplace_back(v);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()); err != 0)
    return base::Fail(base::Errorf("spawn {}: error {}", args.at(0), err));
  return pid;
}

}  // namespace app::testing
