#include "pendrix-infer/command_thread_unix.h"

#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

namespace px::infer {
namespace {

// What the main thread gets on both systems. Set explicitly: other threads get only 512 KiB on
// macOS by default, and the stack limit (whatever the caller set) on Linux.
constexpr size_t kCommandStackSize = size_t{8} << 20;

struct CommandCall {
  int (*command)(int, char**) = nullptr;
  int argc = 0;
  char** argv = nullptr;
};

// Static rather than on the main thread's stack: serving the main queue ends the main thread
// (pthread_exit), which takes its frames down while the command still runs.
CommandCall theCall;

extern "C" {
static void* runCommandThenExit(void*) {
  // exit() rather than _exit(): the process ends as it would had main returned the status (the
  // leak check of a sanitizer build runs then). Every line is written by now, and the model's
  // objects are released; threads of the framework may still run, and nothing of ours that they
  // use has a destructor that runs at exit.
  std::exit(theCall.command(theCall.argc, theCall.argv));
}
}

}  // namespace

int runOnCommandThread(int (*command)(int, char**), int argc, char** argv, void (*serveMainThread)()) {
  theCall = CommandCall{command, argc, argv};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return command(argc, argv);
  // pthread_* give their error number rather than setting errno; any failure, a thread limit or no
  // memory for its stack, leaves the command to this thread.
  int err = pthread_attr_setstacksize(&attr, kCommandStackSize);
  if (err == 0) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (err == 0) err = pthread_create(&thread, &attr, &runCommandThenExit, nullptr);
  pthread_attr_destroy(&attr);
  // Running it here is the program without the main queue: it works with any framework that does
  // not need that queue, rather than failing with every one.
  if (err != 0) return command(argc, argv);
  serveMainThread();
  // Not reached (serveMainThread never returns); were it reached, the main thread still must not
  // end the process before the command does.
  for (;;) ::pause();
}

}  // namespace px::infer
