// The numbers of the notifications and the log of the last ones, in SQLite.
//
// Every notification gets the next number before its Notify is written, so a
// failed send still uses its number up and is logged as not taken; a
// manager that sees a gap reads the missing ones back from the log. Numbers
// are Unsigned32 on the wire: 1 .. 4294967295, then 1 again. Behind them is
// a 64-bit serial that never wraps; it orders the log and bounds its size.
//
// A store in a directory survives restarts and a crash in the middle of a
// write (write-ahead log, a full sync per commit): a number once handed out
// is never handed out again. The in-memory store is for a daemon that has no
// directory it may write: it starts at a number the caller picks.
//
// Thread-safe. Readers take the published rows and never wait for a write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/published.h"

struct sqlite3;

namespace relvane {

// One logged notification.
struct LoggedNotification {
  std::uint32_t sequence = 0;
  std::int64_t time = 0;  // Unix seconds when its number was taken
  std::string trapOID;    // its snmpTrapOID.0
  std::string triggerID;  // empty for one about no trigger (the heartbeat)
  std::string eventID;    // empty when it names no event
  std::optional<std::int32_t> value;
  std::optional<std::int32_t> severity;
  bool taken = false;  // snmpd answered the Notify without an error

  friend bool operator==(const LoggedNotification&, const LoggedNotification&) = default;
};

class NotificationLog {
 public:
  // The file of the store in a state directory.
  static constexpr const char* kFileName = "notifications.sqlite";
  // The largest sequence number; the one after it is 1.
  static constexpr std::uint32_t kMaxSequence = 0xFFFFFFFFu;

  // Opens (or makes) the store in dir, keeping the last `keep` notifications.
  // An error names the directory and what failed.
  static Result<std::unique_ptr<NotificationLog>> open(const std::filesystem::path& dir, std::size_t keep);
  // A store in memory whose first number is firstSequence (1 .. kMaxSequence).
  static std::unique_ptr<NotificationLog> inMemory(std::size_t keep, std::uint32_t firstSequence);

  ~NotificationLog();
  NotificationLog(const NotificationLog&) = delete;
  NotificationLog& operator=(const NotificationLog&) = delete;

  // Takes the next number and logs the notification under it, not taken yet
  // (its sequence is set here). Fails only when the store cannot be
  // written; then no number is handed out.
  Result<std::uint32_t> begin(LoggedNotification entry);
  // Records whether snmpd took the notification numbered sequence. One that
  // has left the log already is ignored.
  Status finish(std::uint32_t sequence, bool taken);

  // The last number handed out; 0 before the first one of a new store.
  std::uint32_t lastSequence() const;
  // The logged notifications, ascending by sequence number.
  using Rows = std::vector<LoggedNotification>;
  std::shared_ptr<const Rows> rows() const { return rows_.load(); }

  // The sequence number of a serial.
  static std::uint32_t sequenceOf(std::uint64_t serial);

 private:
  NotificationLog(sqlite3* db, std::size_t keep);
  Status prepare(std::uint64_t firstSerialIfNew);
  Status loadRows() REQUIRES(mu_);
  void publish() REQUIRES(mu_);

  mutable platform::Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);
  const std::size_t keep_;
  std::uint64_t lastSerial_ GUARDED_BY(mu_) = 0;
  // serial -> row, the newest `keep_` ones; mirrors the file.
  std::vector<std::pair<std::uint64_t, LoggedNotification>> logged_ GUARDED_BY(mu_);
  Published<Rows> rows_;
};

// A first number no earlier run can have reached: the wall clock in seconds,
// so a store in memory does not repeat a number of the run before it unless
// that run sent more than one notification a second over its whole life.
std::uint32_t wallClockSequenceStart();

}  // namespace relvane
