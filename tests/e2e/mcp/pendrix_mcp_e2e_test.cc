// Runs the built pendrix-mcp as the assistant would: a scratch HOME with a registration file, an
// explicit environment, and mcp_probe registered as the server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "common/json.h"
#include "common/testing/temp_dir_test.h"

namespace {

using px::testing::RunResult;

const std::string kLauncher = PENDRIX_MCP;
const std::string kProbe = MCP_PROBE;
const std::string kHint =
    "Open Pendrix Desktop, go to Preferences > Integrations > AI Assistants, and set up the Claude plugin.";

std::string quoted(const std::string& s) {
  px::JsonWriter w;
  w.string(s);
  return w.take();
}

// A registration naming command with args (JSON array text) and env (JSON object text).
std::string registration(const std::string& command, const std::string& args = "[]",
                         const std::string& env = "{}") {
  return R"({"version":1,"command":)" + quoted(command) + R"(,"args":)" + args + R"(,"env":)" + env + "}";
}

class PendrixMcp : public px::testing::TempDirTest {
 protected:
  std::string home() const { return path("home"); }
  std::string folder() const { return home() + "/.pendrix"; }
  std::string file() const { return folder() + "/claude-plugin.json"; }

  void writeRegistration(const std::string& content, mode_t mode = 0600) {
    ::mkdir(folder().c_str(), 0700);
    writeFile(file(), content, mode);
  }

  std::vector<std::string> baseEnv() const { return {"HOME=" + home(), "PATH=/usr/bin:/bin"}; }

  RunResult launch(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   bool nobody = false) {
    std::vector<std::string> argv = {kLauncher};
    argv.insert(argv.end(), args.begin(), args.end());
    return px::testing::runProgram(nobody ? px::testing::asNobody(argv) : argv, env);
  }

  // The launcher (argv[0] of its own) under an address-space limit of kib KiB (RLIMIT_AS).
  RunResult launchLimited(size_t kib, const std::vector<std::string>& env) {
    return px::testing::runProgram({"/usr/bin/prlimit", "--as=" + std::to_string(kib * 1024), "--", kLauncher}, env);
  }

  // Lets the user nobody reach the scratch home (but no further than each row allows).
  void openScratchToNobody() {
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
  }

  void freshHome() {
    px::testing::removeTree(home());
    ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
  }
};

std::string pluginLine(const std::string& text) { return "Pendrix plugin: " + text + "\n"; }

// Each row sets up a fresh home; the empty want means the file is accepted and the probe runs.
TEST_F(PendrixMcp, RegistrationFileChecks) {
  const std::string reg = file();
  const std::string valid = registration(kProbe);
  std::string mib = registration(kProbe);
  mib.resize(1048576, ' ');
  std::string mibPlusOne = mib + " ";
  const struct Row {
    const char* why;
    std::function<void()> setup;
    std::string want;
    bool nobody = false;
    std::vector<std::string> env = {};  // empty: baseEnv()
  } rows[] = {
      {"HOME unset", [] {}, "The home folder could not be found ($HOME is not defined).", false,
       {"PATH=/usr/bin:/bin"}},
      {"HOME empty", [] {}, "The home folder could not be found ($HOME is not defined).", false,
       {"HOME=", "PATH=/usr/bin:/bin"}},
      {"no .pendrix folder", [] {}, "Pendrix Desktop has not set up this plugin. " + kHint},
      {"no file in .pendrix", [&] { ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0); },
       "Pendrix Desktop has not set up this plugin. " + kHint},
      {".pendrix is a regular file", [&] { writeFile(folder(), valid, 0600); },
       reg + " could not be opened (not a directory). " + kHint},
      {"the file is a symbolic link to a valid file",
       [&] {
         writeRegistration(valid);
         ASSERT_EQ(::rename(reg.c_str(), (folder() + "/real.json").c_str()), 0);
         ASSERT_EQ(::symlink("real.json", reg.c_str()), 0);
       },
       reg + " could not be opened (too many levels of symbolic links). " + kHint},
      {".pendrix is a symbolic link to a folder",
       [&] {
         ASSERT_EQ(::mkdir(path("home/elsewhere").c_str(), 0700), 0);
         writeFile(path("home/elsewhere/claude-plugin.json"), valid, 0600);
         ASSERT_EQ(::symlink("elsewhere", folder().c_str()), 0);
       },
       ""},
      {"a directory at the path",
       [&] {
         ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
         ASSERT_EQ(::mkdir(reg.c_str(), 0700), 0);
       },
       reg + " is not a regular file."},
      {"a named pipe at the path (must not block)",
       [&] {
         ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
         ASSERT_EQ(::mkfifo(reg.c_str(), 0600), 0);
       },
       reg + " is not a regular file."},
      {"owned by another user, mode 0644: owner first",
       [&] {
         writeRegistration(valid, 0644);
         ASSERT_EQ(::chown(reg.c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
       },
       reg + " belongs to another user."},
      {"mode 0600", [&] { writeRegistration(valid, 0600); }, ""},
      {"mode 0400", [&] { writeRegistration(valid, 0400); }, ""},
      {"mode 0700", [&] { writeRegistration(valid, 0700); }, ""},
      {"mode 0640", [&] { writeRegistration(valid, 0640); },
       reg + " can be read or changed by other users. " + kHint},
      {"mode 0604", [&] { writeRegistration(valid, 0604); },
       reg + " can be read or changed by other users. " + kHint},
      {"mode 0601", [&] { writeRegistration(valid, 0601); },
       reg + " can be read or changed by other users. " + kHint},
      {"exactly 1 MiB", [&] { writeRegistration(mib); }, ""},
      {"1 MiB and one byte", [&] { writeRegistration(mibPlusOne); }, reg + " is not valid JSON. " + kHint},
      {"empty file", [&] { writeRegistration(""); }, reg + " is not valid JSON. " + kHint},
      {"version 2", [&] { writeRegistration(R"({"version":2})"); },
       reg + " was written for a different version of this plugin. Update Pendrix Desktop and the plugin."},
      {"relative command", [&] { writeRegistration(registration("probe")); },
       reg + " is incomplete. " + kHint},
      {"a folder on the way denies access",
       [&] {
         openScratchToNobody();
         writeRegistration(valid);
         ASSERT_EQ(::chown(reg.c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
         ASSERT_EQ(::chown(folder().c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
         ASSERT_EQ(::chmod(folder().c_str(), 0000), 0);
       },
       reg + " could not be opened (permission denied). " + kHint, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    freshHome();
    row.setup();
    if (HasFatalFailure()) return;
    RunResult got = launch({}, row.env.empty() ? baseEnv() : row.env, row.nobody);
    ASSERT_FALSE(got.timedOut);
    if (row.want.empty()) {
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(got.err, "");
      EXPECT_TRUE(got.out.starts_with("{\"pid\":")) << got.out;
    } else {
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.err, pluginLine(row.want));
      EXPECT_EQ(got.out, "");
    }
  }
}

struct Spawned {
  pid_t pid = -1;
  int status = -1;
  std::string out;
};

// Like runProgram, but keeps the process ID, to compare with the one the probe reports.
Spawned spawnWithPid(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input) {
  Spawned result;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args, envs;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  int rc = posix_spawn(&result.pid, args[0], &actions, nullptr, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc == 0) {
    // Small enough to sit in the pipe whether or not the child reads yet.
    (void)!::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (rc == 0) waitpid(result.pid, &result.status, 0);
  return result;
}

std::vector<std::string> strings(const px::JsonValue* array) {
  std::vector<std::string> out;
  if (array && array->type() == px::JsonType::kArray) {
    for (const auto& item : array->items()) out.emplace_back(item.asString());
  }
  return out;
}

TEST_F(PendrixMcp, BecomesTheRegisteredProgram) {
  writeRegistration(registration(
      kProbe, R"(["--stdio","two words",""])",
      R"({"PATH":"/registered/bin","ELECTRON_RUN_AS_NODE":"1","EMPTY":"","":"x"})"));
  const std::vector<std::string> env = {
      "HOME=" + home(),
      "PATH=/usr/bin:/bin",
      "electron_run_as_node=1",
      "ELECTRON_RUN_A\xC5\xBF_NODE=1",
      "Path=/differs/in/case",
      "NOEQUALS",
      "=inherited",
      "KEEP=1",
  };
  // Extra arguments, as an assistant might add, go nowhere.
  Spawned got = spawnWithPid({kLauncher, "--extra", "value"}, env, "{\"jsonrpc\":\"2.0\"}\nsecond line\n");
  ASSERT_TRUE(WIFEXITED(got.status)) << got.status;
  EXPECT_EQ(WEXITSTATUS(got.status), 0);

  size_t eol = got.out.find('\n');
  ASSERT_NE(eol, std::string::npos) << got.out;
  px::Result<px::JsonDocument> report = px::readJson(std::string_view(got.out).substr(0, eol));
  ASSERT_TRUE(report) << got.out;
  const px::JsonValue* pid = report->find("pid");
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(static_cast<pid_t>(pid->asNumber()), got.pid);  // replaced, not forked
  EXPECT_EQ(strings(report->find("argv")), (std::vector<std::string>{kProbe, "--stdio", "two words", ""}));

  std::vector<std::string> started = strings(report->find("env"));
  const std::vector<std::string> survivors = {"HOME=" + home(), "Path=/differs/in/case", "NOEQUALS", "KEEP=1"};
  ASSERT_EQ(started.size(), survivors.size() + 4) << got.out;
  EXPECT_EQ(std::vector<std::string>(started.begin(), started.begin() + 4), survivors);
  std::vector<std::string> tail(started.begin() + 4, started.end());
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"=x", "ELECTRON_RUN_AS_NODE=1", "EMPTY=", "PATH=/registered/bin"}));

  for (const std::string& target : strings(report->find("fds"))) {
    EXPECT_EQ(target.find("claude-plugin.json"), std::string::npos) << "inherited " << target;
  }
  EXPECT_EQ(got.out.substr(eol + 1), "{\"jsonrpc\":\"2.0\"}\nsecond line\n");  // streams pass through
}

TEST_F(PendrixMcp, StartFailures) {
  const std::string notExecutable = path("home/server.js");
  const std::string garbage = path("home/garbage");
  const struct Row {
    const char* why;
    std::function<void()> setup;
    std::string command;
    std::string args;
    std::string reason;
    bool nobody = false;
  } rows[] = {
      {"missing command", [] {}, "/nonexistent/mcp-server", "[]", "no such file or directory"},
      {"no execute permission",
       [&] {
         openScratchToNobody();
         writeFile(notExecutable, "#!/bin/sh\n", 0644);
         ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
         writeRegistration(registration(notExecutable));
         // The registration must belong to the real user of the launcher: nobody.
         ASSERT_EQ(::chown(file().c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
       },
       notExecutable, "", "permission denied", true},
      {"not a program", [&] { writeFile(garbage, std::string("\x7f\x01\x02\x03not a program\n", 18), 0755); },
       garbage, "[]", "exec format error"},
      {"an argument with a NUL byte", [] {}, kProbe, R"(["a\u0000b"])", "invalid argument"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    freshHome();
    row.setup();
    if (HasFatalFailure()) return;
    if (!row.args.empty()) writeRegistration(registration(row.command, row.args));
    RunResult got = launch({}, baseEnv(), row.nobody);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, pluginLine("Pendrix could not be started at " + row.command + " (" + row.reason +
                                  "). " + kHint));
  }
}

// HOME is unset throughout, so the launch form reports the missing home while the user-path form,
// which never reads the registration, gives its own error.
TEST_F(PendrixMcp, UserPathOptions) {
  const std::string windowsOnly = "pendrix-mcp: The user's PATH is kept this way only on Windows.\n";
  const std::string launchForm = pluginLine("The home folder could not be found ($HOME is not defined).");
  const struct {
    std::vector<std::string> args;
    std::string want;
  } rows[] = {
      {{"--user-path-has", "/usr/local/bin"}, windowsOnly},
      {{"--add-to-user-path", "/opt/bin"}, windowsOnly},
      {{"--remove-from-user-path", "/opt/bin"}, windowsOnly},
      {{"--add-to-user-path", "bin"}, "pendrix-mcp: bin is not an absolute path.\n"},
      {{"--remove-from-user-path", "~/bin"}, "pendrix-mcp: ~/bin is not an absolute path.\n"},
      {{"--user-path-has", ""}, "pendrix-mcp:  is not an absolute path.\n"},
      {{"--user-path-has"}, launchForm},                    // option without its folder
      {{"--user-path-has", "/a", "/b"}, launchForm},        // one argument too many
      {{"--USER-PATH-HAS", "/a"}, launchForm},              // options match letter case
      {{"/a", "--user-path-has"}, launchForm},              // entry 1 is no option
      {{}, launchForm},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    RunResult got = launch(row.args, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, row.want);
  }
}

// Running out of memory is an answer. Under every address-space limit from a little more than a
// start needs to more than the launch needs, the launcher either starts the server or ends with
// its one failure line, never with an abort. The registration holds 0.85 MB of arguments.
TEST_F(PendrixMcp, OutOfMemoryIsTheReadFailureLine) {
  if (px::testing::kAddressSanitizer) GTEST_SKIP() << "a sanitizer runtime cannot start under a small address-space limit";
  std::string args = "[";
  for (int i = 0; i < 20000; ++i) args.append(i ? "," : "").append(quoted(std::string(40, 'a')));
  args += "]";
  writeRegistration(registration("/bin/true", args));
  const std::string outOfMemory = pluginLine(file() + " could not be read (out of memory). " + kHint);
  int failed = 0, started = 0;
  for (size_t kib = 2048; kib <= 12288; kib += 512) {
    SCOPED_TRACE(::testing::Message() << kib << " KiB");
    RunResult got = launchLimited(kib, baseEnv());
    ASSERT_FALSE(got.signaled) << got.status;
    if (got.status == 1) {
      EXPECT_EQ(got.err, outOfMemory);
      ++failed;
    } else {
      EXPECT_EQ(got.status, 0);  // /bin/true ran in the launcher's place
      EXPECT_EQ(got.err, "");
      ++started;
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(started, 0);
  // 32 MiB, which used to end in an abort, holds the whole launch now.
  writeRegistration(registration(kProbe, args));
  RunResult got = launchLimited(32768, baseEnv());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(got.out.starts_with("{\"pid\":")) << got.out.substr(0, 200);
}

// A failure line that cannot be written changes nothing: status 1, no death by SIGPIPE, in the
// launch form (before and after an execve that failed) and in the user-path form.
TEST_F(PendrixMcp, FailureLineToAPipeNobodyReads) {
  writeRegistration(registration("/nonexistent/mcp-server"));
  const struct {
    const char* why;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } rows[] = {
      {"registration unusable", {}, {"PATH=/usr/bin:/bin"}},
      {"start failed", {}, baseEnv()},
      {"user-path form", {"--user-path-has", "/usr/local/bin"}, baseEnv()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    std::vector<std::string> argv = {kLauncher};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    px::testing::RunOptions closed;
    closed.stderrClosed = true;
    RunResult got = px::testing::runProgram(argv, row.env, closed);
    ASSERT_FALSE(got.signaled) << "killed by signal " << got.status - 128;
    EXPECT_EQ(got.status, 1);
  }
}

// SIGPIPE is set aside only for the failure line: a server started while the caller ignores it
// starts ignoring it too, one started with the default keeps the default.
TEST_F(PendrixMcp, ServerKeepsTheCallersSigpipeDisposition) {
  writeRegistration(registration(kProbe));
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "ignored" : "default");
    struct sigaction set {}, saved {};
    set.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    sigemptyset(&set.sa_mask);
    sigaction(SIGPIPE, &set, &saved);  // a spawned program inherits an ignored signal
    Spawned got = spawnWithPid({kLauncher}, baseEnv(), "");
    sigaction(SIGPIPE, &saved, nullptr);
    px::Result<px::JsonDocument> report = px::readJson(std::string_view(got.out).substr(0, got.out.find('\n')));
    ASSERT_TRUE(report) << got.out;
    ASSERT_NE(report->find("sigpipeIgnored"), nullptr);
    EXPECT_EQ(report->find("sigpipeIgnored")->asBool(), ignored);
  }
}

}  // namespace
