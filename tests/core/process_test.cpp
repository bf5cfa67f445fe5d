/*
 * Runs real child processes, mostly short sh scripts, and checks what RunProcess reports: exit
 * code or signal, captured output, and the flags for timeout, cancellation and output over the
 * cap. Shell builds the options for a script and RunOk runs them, so a test sets only the options
 * it is about. Where a child would otherwise run on, elapsed time is bounded too, since a late
 * kill could still set the right flags. The trusted-program test starts no process: it alters
 * modes, owners or links in a new folder tree and matches the error text of CheckTrustedProgram.
 */
#include "core/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <fstream>
#include <thread>

#include "support/process_gone.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using tarnwick::testing::ProcessGone;

// Success here means that the child was started and its end reported; a non-zero exit or a kill
// still passes. After a failed start the caller goes on with a default result, so its own checks
// may fail as well.
ProcessResult RunOk(ProcessOptions o) {
  auto r = RunProcess(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : ProcessResult{};
}

ProcessOptions Shell(std::string script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  return o;
}

TEST(Process, ExitCodeAndOutputModes) {
  EXPECT_EQ(RunOk(Shell("exit 3")).exit_code, 3);
  // With no output mode set, both streams arrive in output in the order they were written.
  EXPECT_EQ(RunOk(Shell("echo a; echo b >&2; echo c")).output, "a\nb\nc\n");

  ProcessOptions sep = Shell("echo out; echo err >&2");
  sep.output = ProcessOptions::Output::kSeparate;
  ProcessResult r = RunOk(sep);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error_output, "err\n");
  EXPECT_EQ(r.exit_code, 0);

  // $$ is the shell's own pid, so it dies of the signal instead of exiting, and exit_code is -1.
  ProcessResult killed = RunOk(Shell("kill -TERM $$"));
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.term_signal, SIGTERM);
}

TEST(Process, StdinAndLargeOutputDoNotDeadlock) {
  // 3 MiB is far more than a pipe holds. If all input were written before any output was read, cat
  // would block on its full output and we on its full input. The timeout turns such a deadlock
  // into a failure.
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  ProcessOptions o;
  o.argv = {"cat"};
  o.stdin_data = big;
  o.timeout = 20s;
  ProcessResult r = RunOk(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 3 MiB strings.
  EXPECT_TRUE(r.output == big);

  // A child that never reads its stdin does not block us either.
  ProcessOptions deaf = Shell("exec 0<&-; echo done");
  // The shell closes its end of the pipe, so the write breaks off early; that must not fail the
  // run.
  deaf.stdin_data = big;
  EXPECT_EQ(RunOk(deaf).output, "done\n");
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  // The background sleep inherits the output pipe. Killing only the shell would leave that pipe
  // open for up to 30 seconds; its pid is printed so the test can look for it afterwards.
  ProcessOptions o = Shell("sleep 30 & echo $!; sleep 30");
  o.timeout = 300ms;
  const auto start = SteadyClock::now();
  ProcessResult r = RunOk(o);
  const auto took = SteadyClock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_LT(took, 1300ms);
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.output));
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST(Process, ContextCancelKills) {
  Context ctx = Context::Background().WithCancel();
  // The thread holds a copy of the context, so cancelling the copy has to reach the one the run
  // watches.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  ProcessOptions o;
  o.argv = {"sleep", "30"};
  o.context = &ctx;
  const auto start = SteadyClock::now();
  ProcessResult r = RunOk(o);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(SteadyClock::now() - start, 1100ms);

  // A context that reaches its own deadline is reported as cancelled, just like an explicit
  // Cancel.
  Context timed = Context::Background().WithTimeout(100ms);
  o.context = &timed;
  const auto again = SteadyClock::now();
  r = RunOk(o);
  EXPECT_TRUE(r.cancelled);
  EXPECT_LT(SteadyClock::now() - again, 1100ms);
}

TEST(Process, EnvironmentAndFolder) {
  setenv("TARNWICK_PROCESS_TEST", "outer", 1);
  ProcessOptions o = Shell("echo \"$TARNWICK_PROCESS_TEST $EXTRA_ONE\"; pwd");
  // An extra entry replaces the inherited variable, and of two entries with one name the later
  // wins: EXTRA_ONE is 2.
  o.extra_env = {"TARNWICK_PROCESS_TEST=inner", "EXTRA_ONE=1", "EXTRA_ONE=2"};
  testing::TempDir dir;
  o.cwd = dir.path();
  EXPECT_EQ(RunOk(o).output, "inner 2\n" + std::filesystem::canonical(dir.path()).string() + "\n");
  unsetenv("TARNWICK_PROCESS_TEST");
}

TEST(Process, StartFailures) {
  ProcessOptions o;
  o.argv = {"tarnwick-no-such-program"};
  auto r = RunProcess(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("tarnwick-no-such-program"), std::string::npos);
  EXPECT_FALSE(RunProcess(ProcessOptions{}));
}

// Descriptors opened without close-on-exec (sockets of the listeners and of clients)
// do not reach the child.
TEST(Process, TheChildGetsOnlyItsStandardStreams) {
  // Far above what the listing itself opens.
  const int raw = ::open("/dev/null", O_RDONLY);
  // F_DUPFD returns the lowest free descriptor from 200 up with close-on-exec cleared, so a plain
  // exec would pass it on.
  const int fd = ::fcntl(raw, F_DUPFD, 200);
  ::close(raw);
  ASSERT_GE(fd, 200);
  ProcessResult r = RunOk(Shell("ls /proc/self/fd"));
  ::close(fd);
  EXPECT_EQ(r.output.find(std::to_string(fd) + "\n"), std::string::npos) << r.output;
}

TEST(Process, ExecutablePath) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_absolute());
  // Renaming the test executable means changing this name too.
  EXPECT_EQ(p->filename(), "tarnwick_core_tests");
}

// A child that prints without end is stopped at the cap instead of filling our memory.
TEST(Process, OutputIsReadUpToTheCap) {
  struct Case {
    const char* name;
    ProcessOptions::Output output;
    const char* script;
  } cases[] = {
      {"merged", ProcessOptions::Output::kMerged, "yes tarnwick"},
      {"standard output", ProcessOptions::Output::kSeparate, "yes tarnwick"},
      {"standard error", ProcessOptions::Output::kSeparate, "yes tarnwick >&2"},
  };
  for (const auto& c : cases) {
    ProcessOptions o = Shell(c.script);
    o.output = c.output;
    o.max_output_bytes = 1u << 20;
    o.timeout = 20s;
    const auto start = SteadyClock::now();
    ProcessResult r = RunOk(o);
    // Well under the 20 second timeout, so the cap must be what ended the child.
    EXPECT_LT(SteadyClock::now() - start, 5s) << c.name;
    EXPECT_TRUE(r.output_too_large) << c.name;
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.term_signal, SIGKILL) << c.name;
    EXPECT_LE(r.output.size(), o.max_output_bytes) << c.name;
    EXPECT_LE(r.error_output.size(), o.max_output_bytes) << c.name;
    // Each script writes to one stream only, so the sum shows that stream was kept up to exactly 1
    // MiB, not dropped or cut short.
    EXPECT_EQ(r.output.size() + r.error_output.size(), o.max_output_bytes) << c.name;
  }
  // Output up to the cap is no failure.
  ProcessOptions fits = Shell("printf 1234");
  // Four bytes against a cap of 4: reaching the cap exactly does not set the flag.
  fits.max_output_bytes = 4;
  ProcessResult r = RunOk(fits);
  EXPECT_FALSE(r.output_too_large);
  EXPECT_EQ(r.output, "1234");
}

// A plug-in program runs only when neither it nor a folder between it and the plug-in
// root can be changed by another user.
TEST(Process, TrustedProgramsAreSafeFromOtherUsersUpToTheRoot) {
  namespace fs = std::filesystem;
  constexpr uid_t kOther = 65534;
  // Every case starts from a newly made tree and changes one thing, so the expected text can only
  // come from that change.
  struct Case {
    const char* name;
    std::function<bool(const fs::path& root, const fs::path& program)> change;  // false: cannot be set up here
    const char* error;  // empty: trusted
  } cases[] = {
      {"as installed", [](const fs::path&, const fs::path&) { return true; }, ""},
      {"program writable by everyone",
       [](const fs::path&, const fs::path& p) { return ::chmod(p.c_str(), 0757) == 0; }, "is writable by other users"},
      {"program writable by its group",
       [](const fs::path&, const fs::path& p) { return ::chmod(p.c_str(), 0775) == 0; }, "is writable by other users"},
      {"program of another user",
       [](const fs::path&, const fs::path& p) { return ::geteuid() == 0 && ::chown(p.c_str(), kOther, -1) == 0; },
       "is not owned by the current user"},
      {"folder of the chain writable by everyone",
       [](const fs::path& root, const fs::path&) { return ::chmod((root / "runtime").c_str(), 0777) == 0; },
       "is writable by other users"},
      {"the root writable by everyone",
       [](const fs::path& root, const fs::path&) { return ::chmod(root.c_str(), 01777) == 0; },
       "is writable by other users"},
      {"folder of the chain of another user",
       [](const fs::path& root, const fs::path&) {
         // Only root can give a folder away, so a run as another user reports this case as a
         // failure and goes on to the next.
         return ::geteuid() == 0 && ::chown((root / "runtime" / "bin").c_str(), kOther, -1) == 0;
       },
       "is not owned by the current user"},
      {"program linked from outside the root",
       [](const fs::path& root, const fs::path& p) {
         const fs::path outside = root.parent_path() / "elsewhere";
         // The copy keeps the mode and belongs to the current user, which leaves its location as
         // the only ground for refusal.
         fs::copy_file(p, outside);
         fs::remove(p);
         fs::create_symlink(outside, p);
         return true;
       },
       "lies outside the plug-in folder"},
      {"folder instead of a program",
       [](const fs::path&, const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
         return true;
       },
       "is not a regular file"},
  };
  for (const auto& c : cases) {
    // The "as installed" case therefore passes only if the check stops at the root and ignores the
    // folders above it.
    testing::TempDir dir;  // under the system's temp folder, itself writable by everyone
    const fs::path root = dir / "plugin";
    const fs::path program = root / "runtime" / "bin" / "recogniser";
    fs::create_directories(program.parent_path());
    testing::WriteFile(program, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    if (!c.change(root, program)) {
      ADD_FAILURE() << c.name << ": cannot be set up (needs root)";
      continue;
    }
    auto st = CheckTrustedProgram(root, program);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().text());
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().text().find(c.error), std::string::npos) << c.name << ": " << st.error().text();
    }
    ::chmod(root.c_str(), 0755);
  }
}

}  // namespace
}  // namespace tarnwick::core
