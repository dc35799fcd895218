/*
 * Checks a log of sent notifications that hands out a number in begin, marks that row as answered
 * in finish, and shows its rows through rows. Tests backed by a directory close the log and open
 * it again on the same path, so what they compare has been through the disk; the in-memory ones
 * set the first number by hand to reach wraparound. The last test forks a writer, kills it in
 * mid-write and checks the store from the parent. The numbers carry the state: a row may be
 * trimmed away, yet its number is not given out a second time before the wrap.
 */
#include "relvane/traps/notification_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/temp_dir.h"

namespace relvane {
namespace {

// The sequence is not set here because begin assigns it; a test that compares whole rows fills in
// sequence and taken itself.
LoggedNotification note(std::string trigger, std::int64_t time = 100) {
  LoggedNotification n;
  n.time = time;
  n.trapOID = "1.3.6.1.4.1.3043.0";
  n.triggerID = std::move(trigger);
  n.eventID = "9000000001";
  n.value = 1;
  n.severity = 4;
  return n;
}

std::vector<std::uint32_t> sequences(const NotificationLog& log) {
  std::vector<std::uint32_t> out;
  for (const auto& n : *log.rows()) out.push_back(n.sequence);
  return out;
}

TEST(NotificationLog, NumbersGoOnAcrossReopenAndTheRowsAreThere) {
  testing::TempDir dir;
  {
    auto log = NotificationLog::open(dir.path(), 10);
    ASSERT_TRUE(log) << log.error().text();
    // A new store reports 0 and hands out 1 first, so 0 can stand for no number given yet.
    EXPECT_EQ((*log)->lastSequence(), 0u);
    EXPECT_EQ(*(*log)->begin(note("1")), 1u);
    EXPECT_EQ(*(*log)->begin(note("2")), 2u);
    ASSERT_TRUE((*log)->finish(2, true));
  }
  auto log = NotificationLog::open(dir.path(), 10);
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_EQ((*log)->lastSequence(), 2u);
  EXPECT_EQ(*(*log)->begin(note("3")), 3u);
  auto rows = (*log)->rows();
  ASSERT_EQ(rows->size(), 3u);
  LoggedNotification second = note("2");
  second.sequence = 2;
  second.taken = true;
  EXPECT_EQ((*rows)[1], second);
  EXPECT_FALSE((*rows)[0].taken);  // sent, never answered
}

TEST(NotificationLog, KeepsOnlyTheLastOnesAndAShrunkBoundTrimsOnOpen) {
  testing::TempDir dir;
  {
    auto log = NotificationLog::open(dir.path(), 3);
    ASSERT_TRUE(log);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*log)->begin(note(std::to_string(i))));
    EXPECT_EQ(sequences(**log), (std::vector<std::uint32_t>{3, 4, 5}));
  }
  // Opening with bound 2 trims 3, 4, 5 to 4, 5 before any write; the next begin gets 6 and pushes
  // 4 out.
  auto log = NotificationLog::open(dir.path(), 2);
  ASSERT_TRUE(log);
  EXPECT_EQ(sequences(**log), (std::vector<std::uint32_t>{4, 5}));
  ASSERT_TRUE((*log)->begin(note("x")));
  EXPECT_EQ(sequences(**log), (std::vector<std::uint32_t>{5, 6}));
}

TEST(NotificationLog, SizeZeroLogsNothingButStillCounts) {
  auto log = NotificationLog::inMemory(0, 7);
  EXPECT_EQ(*log->begin(note("1")), 7u);
  EXPECT_EQ(*log->begin(note("1")), 8u);
  EXPECT_TRUE(log->rows()->empty());
  EXPECT_TRUE(log->finish(8, true));  // gone from the log: nothing to mark
}

TEST(NotificationLog, WrapsAfterTheLargestUnsigned32ToOneAndIndexesByNumber) {
  auto log = NotificationLog::inMemory(10, NotificationLog::kMaxSequence - 1);
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(*log->begin(note(std::to_string(i))));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{4294967294u, 4294967295u, 1u, 2u}));
  EXPECT_EQ(log->lastSequence(), 2u);
  // Rows are ordered by number, not by age: after the wrap the newest rows, 1 and 2, come first.
  // That is why index 0 is number 1 and index 2 is 4294967294 below.
  EXPECT_EQ(sequences(*log), (std::vector<std::uint32_t>{1, 2, 4294967294u, 4294967295u}));
  ASSERT_TRUE(log->finish(1, true));
  EXPECT_TRUE((*log->rows())[0].taken);
  EXPECT_FALSE((*log->rows())[2].taken);
}

TEST(NotificationLog, SequenceOfSerials) {
  // Serial 0 maps to 0, and other serials run through 1 to 4294967295 and start again at 1,
  // skipping 0: 4294967296 gives 1, and two full rounds plus 3 give 3.
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 0}, {1, 1}, {4294967295u, 4294967295u}, {4294967296u, 1}, {2 * 4294967295ull + 3, 3}};
  for (auto [serial, want] : cases) EXPECT_EQ(NotificationLog::sequenceOf(serial), want) << serial;
}

TEST(NotificationLog, HeartbeatRowWithoutTriggerKeepsAbsentValues) {
  testing::TempDir dir;
  LoggedNotification beat;
  beat.time = 5;
  beat.trapOID = "1.3.6.1.4.1.3043.8.0.3";
  {
    auto log = NotificationLog::open(dir.path(), 5);
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->begin(beat));
  }
  auto log = NotificationLog::open(dir.path(), 5);
  ASSERT_TRUE(log);
  beat.sequence = 1;
  EXPECT_EQ((*(*log)->rows())[0], beat);
  EXPECT_FALSE((*(*log)->rows())[0].value.has_value());
}

TEST(NotificationLog, AnUnusableDirectoryIsAnErrorNamingIt) {
  testing::TempDir dir;
  const auto missing = dir.path() / "missing";
  auto file = dir.write("plain", "x");
  for (const auto& p : {missing, file}) {
    auto log = NotificationLog::open(p, 10);
    ASSERT_FALSE(log) << p;
    EXPECT_NE(log.error().text().find(p.string()), std::string::npos) << log.error().text();
  }
  // Root ignores the mode bits, so a directory without write permission proves nothing when the
  // test runs as root.
  if (geteuid() != 0) {
    const auto locked = dir.path() / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
    auto log = NotificationLog::open(locked, 10);
    ASSERT_FALSE(log);
    EXPECT_NE(log.error().text().find(locked.string()), std::string::npos) << log.error().text();
  }
}

TEST(NotificationLog, WallClockStartIsPastEveryEarlierSecond) {
  auto start = wallClockSequenceStart();
  EXPECT_GT(start, 1700000000u);  // 2023: any clock this runs on is later
}

// A writer killed at an arbitrary point of its writes: the store opens, no
// number it reported is handed out again, and the rows are whole.
TEST(NotificationLog, SurvivesAWriterKilledInTheMiddleOfAWrite) {
  testing::TempDir dir;
  std::uint32_t reported = 0;
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      auto log = NotificationLog::open(dir.path(), 50);
      // The child leaves through _exit so that it does not run the test program's exit handlers or
      // flush its copied buffers.
      if (!log) _exit(2);
      for (;;) {
        auto n = (*log)->begin(note("7"));
        if (!n) _exit(3);
        (void)(*log)->finish(*n, *n % 2 == 0);
        // Tell the parent after each commit, so it knows a floor.
        if (write(fds[1], &*n, sizeof *n) != sizeof *n) _exit(4);
      }
    }
    // With the parent's copy of the write end closed, a child that exits early ends the read below
    // instead of leaving it blocked.
    close(fds[1]);
    // Let it commit a few, then kill it with no warning while it writes.
    std::uint32_t n = 0;
    for (int i = 0; i < 20 + round * 7; ++i) ASSERT_EQ(read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    // This is a floor, not the last number: the child may have committed more before the signal
    // arrives.
    reported = n;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    close(fds[0]);

    auto log = NotificationLog::open(dir.path(), 50);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_GE((*log)->lastSequence(), reported);
    auto rows = (*log)->rows();
    ASSERT_FALSE(rows->empty());
    EXPECT_LE(rows->size(), 50u);
    EXPECT_EQ(rows->back().sequence, (*log)->lastSequence());
    for (std::size_t i = 1; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].sequence, (*rows)[i - 1].sequence + 1);
    for (const auto& r : *rows) {
      EXPECT_TRUE(r.triggerID == "7" || r.triggerID == "8") << r.triggerID;  // 8: the check after a round
      EXPECT_EQ(r.trapOID, "1.3.6.1.4.1.3043.0");
    }
    auto next = (*log)->begin(note("8"));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, (*log)->lastSequence());
    EXPECT_GT(*next, reported);
  }
}

}  // namespace
}  // namespace relvane
