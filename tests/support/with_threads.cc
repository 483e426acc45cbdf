// The server under test with `--threads THREADS` before the arguments it is given, in
// this process's place, so that a test sees the server itself: its process, its
// signals, its exit status. A program rather than a script: a user that may run the
// server but not read the build tree (a test runs it as nobody) can run this too.
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  std::vector<char*> args;
  args.reserve(static_cast<std::size_t>(argc) + 3);
  static char server[] = SERVER;
  static char option[] = "--threads";
  static char threads[] = THREADS;
  args.push_back(server);
  args.push_back(option);
  args.push_back(threads);
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  ::execv(server, args.data());
  std::perror(server);
  return 127;
}
