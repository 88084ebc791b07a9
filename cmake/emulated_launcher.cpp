// A host program standing in for one of the build's target programs when the
// tests run under emulation: it runs the target program under qemu-user, so
// that the tests can start the trainer and the tool as if they were native.
//
// It is linked statically, so a preloaded test shim (LD_PRELOAD, built for
// the target) is not loaded into it; it hands the shim to the emulated
// program instead, and keeps the argv[0] it was given.
//
// Built by cmake/emulated_executables.cmake with EMULATOR, SYSROOT and
// TARGET_PROGRAM defined.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args{EMULATOR, "-L", SYSROOT, "-0", argc > 0 ? argv[0] : TARGET_PROGRAM};
  if (const char* preload = std::getenv("LD_PRELOAD")) {
    args.push_back("-E");
    args.push_back(std::string("LD_PRELOAD=") + preload);
    unsetenv("LD_PRELOAD");
  }
  args.push_back(TARGET_PROGRAM);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);

  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  execv(EMULATOR, pointers.data());
  std::perror(EMULATOR);
  return 127;
}
