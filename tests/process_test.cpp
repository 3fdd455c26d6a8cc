// The test process runner itself: other end-to-end tests rely on it reading
// both streams fully, feeding input, and reporting statuses faithfully.
#include "support/process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace velmic::testing {
namespace {

// Each of the four rounds fills stdout and then stderr with 256 KiB, 4 * 262144 = 1 << 20 bytes
// per stream. A runner that read stdout to its end before touching stderr would hang: the child
// blocks on a full stderr pipe while still holding stdout open.
TEST(RunProcess, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
  // 1 MiB on each stream, interleaved, far beyond a pipe's buffer.
  ProcessResult r = RunProcess({"sh", "-c",
                                "for i in 1 2 3 4; do head -c 262144 /dev/zero | tr '\\0' o; "
                                "head -c 262144 /dev/zero | tr '\\0' e >&2; done"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(1 << 20, 'o'));
  EXPECT_EQ(r.err, std::string(1 << 20, 'e'));
}

TEST(RunProcess, FeedsStandardInputThenClosesIt) {
  // cat echoes while it is still being fed, so input this large also needs writing and reading to
  // overlap. The "end" marker shows that the tail is not lost.
  std::string big(300000, 'x');
  big += "end";
  ProcessOptions opts;
  opts.stdin_data = big;
  ProcessResult r = RunProcess({"cat"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, big);
  // Without data the input is closed at once, so a reader sees its end.
  EXPECT_EQ(RunProcess({"cat"}).out, "");
}

TEST(RunProcess, StatusesEnvironmentAndDirectory) {
  EXPECT_EQ(RunProcess({"sh", "-c", "exit 3"}).status, 3);
  // A death by signal is reported the way shells do it, as 128 plus the signal number: SIGTERM
  // gives 143.
  EXPECT_EQ(RunProcess({"sh", "-c", "kill -TERM $$"}).status, 128 + 15);

  ::setenv("VELMIC_PROCESS_TEST_DROP", "present", 1);
  ProcessOptions opts;
  opts.env = {"VELMIC_PROCESS_TEST_SET=a b", "HOME=/nowhere"};
  // The variable is set in this process, so the child would otherwise inherit it. ${VAR-unset}
  // prints "unset" only for an absent variable, not for an empty one.
  opts.unset_env = {"VELMIC_PROCESS_TEST_DROP"};
  opts.cwd = MakeTempDir();
  ProcessResult r =
      RunProcess({"sh", "-c",
                  "echo \"$VELMIC_PROCESS_TEST_SET|${VELMIC_PROCESS_TEST_DROP-unset}|$HOME\"; pwd"},
                 opts);
  ::unsetenv("VELMIC_PROCESS_TEST_DROP");
  EXPECT_EQ(r.out, "a b|unset|/nowhere\n" + opts.cwd + "\n");
}

TEST(RunProcess, StandardErrorOnAPseudoTerminalPassesBytesUnchanged) {
  ProcessOptions opts;
  opts.stderr_is_pty = true;
  // The text reaches stderr only if descriptor 2 is a terminal, and "pipe" appears only if stdout
  // is not one.
  ProcessResult r = RunProcess(
      {"sh", "-c", "test -t 2 && printf 'tty\\nline\\n' >&2; test -t 1 || echo pipe"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "tty\nline\n");  // no "\r\n"
  EXPECT_EQ(r.out, "pipe\n");
  EXPECT_EQ(RunProcess({"sh", "-c", "test -t 2"}).status, 1);
}

TEST(RunProcess, TimeoutKillsTheChildAndFailsTheTest) {
  ProcessResult r;
  ProcessOptions opts;
  opts.timeout_seconds = 1;
  // The macro absorbs the expected failure, and r is declared outside it so that the status can be
  // checked afterwards.
  EXPECT_NONFATAL_FAILURE(r = RunProcess({"sleep", "30"}, opts), "still running after 1 s");
  EXPECT_EQ(r.status, 128 + 9);
}

TEST(RunProcess, MissingProgramFailsTheTest) {
  ProcessResult r;
  EXPECT_NONFATAL_FAILURE(r = RunProcess({"/nonexistent/program"}), "cannot execute");
  EXPECT_EQ(r.status, 127);
}

TEST(ChildProcess, RunsInTheBackgroundUntilStopped) {
  Result<ChildProcess> started =
      ChildProcess::Start({"sh", "-c", "echo ready; echo warn >&2; exec sleep 30"});
  ASSERT_TRUE(started.ok()) << started.error.message();
  ChildProcess child = std::move(started.value);
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(child.WaitForOutput("ready"));
  EXPECT_TRUE(child.WaitForOutput("warn", /*from_stderr=*/true));
  EXPECT_EQ(child.Wait(0), -1);  // still running
  EXPECT_EQ(child.Stop(), 128 + 15);
  EXPECT_FALSE(child.running());
}

TEST(ChildProcess, ReportsItsOwnEndAndFailsToStartMissingPrograms) {
  Result<ChildProcess> started = ChildProcess::Start({"sh", "-c", "echo done; exit 4"});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.value.Wait(10), 4);
  EXPECT_EQ(started.value.ReadStdout(), "done\n");
  EXPECT_FALSE(started.value.WaitForOutput("never", false, 1));

  // Here a missing program comes back as an error in the Result, whereas RunProcess records a test
  // failure and yields 127.
  Result<ChildProcess> missing = ChildProcess::Start({"/nonexistent/program"});
  EXPECT_FALSE(missing.ok());
}

TEST(TempFiles, WriteAndReadBack) {
  std::string dir = MakeTempDir();
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(MakeTempDir(), dir);
  // The explicit length keeps the bytes after the embedded NUL; without it the string would be
  // just "a".
  std::string content("a\0b\xff", 4);
  std::string path = WriteFile(dir, "f.bin", content);
  EXPECT_EQ(path, dir + "/f.bin");
  EXPECT_EQ(ReadFile(path), content);
}

}  // namespace
}  // namespace velmic::testing
