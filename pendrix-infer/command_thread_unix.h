// Running the program's command on a thread of its own, for a process whose main thread must stay
// free for something else: the main dispatch queue, which the system's model framework may use.
//
// runOnCommandThread() is called once, on the main thread, and never returns there once the thread
// is started: that thread ends the process when the command is done. It does not wait for, stop or
// join anything else that runs in the process.
#pragma once

namespace px::infer {

/// Runs command(argc, argv) on a new thread with the main thread's usual 8 MiB of stack, which then
/// ends the process with the status it returned (exit()), while the calling thread goes into
/// serveMainThread() (which never returns). When no thread can be started, runs command on the
/// calling thread and returns its status instead.
int runOnCommandThread(int (*command)(int argc, char** argv), int argc, char** argv, void (*serveMainThread)());

}  // namespace px::infer
