// A program run the plain way, as a host without any channel would do it:
// posix_spawn with standard input from /dev/null and both output streams
// into pipes, read until both end, then waitpid.
#ifndef NK_BENCH_SUPPORT_SPAWN_H
#define NK_BENCH_SUPPORT_SPAWN_H

#include <string>
#include <vector>

namespace nk {
namespace bench {

struct SpawnResult {
  bool started = false;
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
};

// argv[0] is looked up in the PATH when it holds no "/". environment: the
// program's environment (NAME=VALUE), the caller's own when null.
SpawnResult Spawn(const std::vector<std::string>& argv,
                  const std::vector<std::string>* environment = nullptr);

// Milliseconds of one Spawn of /bin/true: the cost of a bare program start.
double BareTrueMilliseconds();

}  // namespace bench
}  // namespace nk

#endif
