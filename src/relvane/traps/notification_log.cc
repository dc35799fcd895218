/*
 * Hands out notification numbers from a counter row in SQLite and keeps the newest notifications
 * beside it. Opening a store seeds the counter if it is new and loads the kept rows into memory.
 * From then on begin counts, logs and trims in one transaction, and finish later marks the row
 * with the outcome. Both write the database first, then the copy in memory, and then publish a
 * fresh list for readers, all under one mutex.
 */
#include "relvane/traps/notification_log.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace relvane {

namespace {

// A statement, finalized when it goes.
class Statement {
 public:
  // A failed prepare leaves a null statement. Binding to it does nothing, and step then returns
  // the connection's error code, so callers need to check only the result of step.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return st_ != nullptr; }
  sqlite3_stmt* get() { return st_; }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the string need not live until step.
  void bind(int i, const std::string& v) { sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void bind(int i, const std::optional<std::int32_t>& v) {
    if (v) sqlite3_bind_int64(st_, i, *v);
    else sqlite3_bind_null(st_, i);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return st_ ? sqlite3_step(st_) : sqlite3_errcode(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// sqlite3_open_v2 leaves the handle null when it cannot allocate one; there is no connection to
// ask for a message then.
Error sqliteError(sqlite3* db, const char* what) {
  return Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied into the error before sqlite3_free.
    Error e(std::string(msg ? msg : sqlite3_errmsg(db)));
    sqlite3_free(msg);
    return fail(std::move(e));
  }
  return {};
}

std::string columnText(sqlite3_stmt* st, int i) {
  const auto* p = sqlite3_column_text(st, i);
  // The length is asked after the text, as the text call may convert the value. Taking it from
  // SQLite keeps text with a NUL byte inside whole.
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

std::optional<std::int32_t> columnOptional(sqlite3_stmt* st, int i) {
  // SQLite reads a NULL as integer 0, so without this test an unset severity would look like
  // severity 0.
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return static_cast<std::int32_t>(sqlite3_column_int64(st, i));
}

// The counter is a table of its own, held to one row by the CHECK, because trimming may empty the
// log and the count must outlast that.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS counter(id INTEGER PRIMARY KEY CHECK (id = 0), serial INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS log(serial INTEGER PRIMARY KEY, time INTEGER NOT NULL,"
    " trap_oid TEXT NOT NULL, trigger_id TEXT NOT NULL, event_id TEXT NOT NULL,"
    " value INTEGER, severity INTEGER, taken INTEGER NOT NULL);";

}  // namespace

std::uint32_t NotificationLog::sequenceOf(std::uint64_t serial) {
  if (serial == 0) return 0;
  // Serial 4294967295 gives 4294967295, and 4294967296 gives 4294967295 % 4294967295 + 1 = 1. A
  // plain modulo would give 0, which stands for no number handed out yet.
  return static_cast<std::uint32_t>((serial - 1) % kMaxSequence + 1);
}

std::uint32_t wallClockSequenceStart() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (s < 1) return 1;
  return NotificationLog::sequenceOf(static_cast<std::uint64_t>(s));
}

NotificationLog::NotificationLog(sqlite3* db, std::size_t keep) : db_(db), keep_(keep) {}

NotificationLog::~NotificationLog() {
  platform::MutexLock lock(mu_);
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<NotificationLog>> NotificationLog::open(const std::filesystem::path& dir, std::size_t keep) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return failf("state directory {}: {}", dir.string(), ec ? ec.message() : "not a directory");
  }
  const std::string file = (dir / kFileName).string();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle that holds the error text: the text is read first,
    // then the handle is closed.
    Error e = sqliteError(db, "cannot open");
    sqlite3_close_v2(db);
    return failf("state directory {}: {} {}", dir.string(), file, e.text());
  }
  // The log owns the handle from here on, so the early returns below close it through the
  // destructor.
  std::unique_ptr<NotificationLog> log(new NotificationLog(db, keep));
  // The write-ahead log keeps a commit whole across a crash; a full sync
  // makes it outlive a power cut too, so no number is handed out twice.
  if (auto st = exec(db, "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"); !st)
    return failf("state directory {}: {}: {}", dir.string(), file, st.error().text());
  if (auto st = log->prepare(1); !st) return failf("state directory {}: {}: {}", dir.string(), file, st.error().text());
  return log;
}

std::unique_ptr<NotificationLog> NotificationLog::inMemory(std::size_t keep, std::uint32_t firstSequence) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    throw std::bad_alloc();
  std::unique_ptr<NotificationLog> log(new NotificationLog(db, keep));
  // A first number of 0 is raised to 1, since prepare stores the number before it and 0 - 1 would
  // wrap.
  if (auto st = log->prepare(std::max<std::uint32_t>(firstSequence, 1)); !st) throw std::bad_alloc();
  return log;
}

Status NotificationLog::prepare(std::uint64_t firstSerialIfNew) {
  platform::MutexLock lock(mu_);
  if (auto st = exec(db_, kSchema); !st) return st;
  // The counter holds the last number used, so a store that shall begin at 500 is seeded with 499.
  // OR IGNORE leaves the counter of an existing store as it is.
  Statement seed(db_, "INSERT OR IGNORE INTO counter(id, serial) VALUES (0, ?)");
  seed.bind(1, static_cast<std::int64_t>(firstSerialIfNew - 1));
  if (seed.step() != SQLITE_DONE) return fail(sqliteError(db_, "cannot start the counter"));
  return loadRows();
}

Status NotificationLog::loadRows() {
  Statement counter(db_, "SELECT serial FROM counter WHERE id = 0");
  if (counter.step() != SQLITE_ROW) return fail(sqliteError(db_, "cannot read the counter"));
  lastSerial_ = static_cast<std::uint64_t>(sqlite3_column_int64(counter.get(), 0));
  Statement rows(db_,
                 "SELECT serial, time, trap_oid, trigger_id, event_id, value, severity, taken FROM log"
                 " WHERE serial > ? ORDER BY serial");
  // With a last serial of 250 and keep 100 this loads serials above 150, that is 151 to 250. The
  // comparison keeps the unsigned subtraction from wrapping while the count is still below keep.
  rows.bind(1, static_cast<std::int64_t>(lastSerial_ > keep_ ? lastSerial_ - keep_ : 0));
  logged_.clear();
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    sqlite3_stmt* s = rows.get();
    auto serial = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    LoggedNotification n;
    n.sequence = sequenceOf(serial);
    n.time = sqlite3_column_int64(s, 1);
    n.trapOID = columnText(s, 2);
    n.triggerID = columnText(s, 3);
    n.eventID = columnText(s, 4);
    n.value = columnOptional(s, 5);
    n.severity = columnOptional(s, 6);
    n.taken = sqlite3_column_int64(s, 7) != 0;
    logged_.emplace_back(serial, std::move(n));
  }
  // The loop also ends on an error. Nothing is published then, so a log read halfway is not shown
  // to readers.
  if (rc != SQLITE_DONE) return fail(sqliteError(db_, "cannot read the log"));
  publish();
  return {};
}

// Builds a new list instead of changing the published one, which readers may still hold. Must run
// after every change of logged_, or readers keep seeing the former state.
void NotificationLog::publish() {
  auto rows = std::make_shared<Rows>();
  rows->reserve(logged_.size());
  for (const auto& [serial, n] : logged_) rows->push_back(n);
  // Ascending by the number a manager indexes them with, which after a
  // wrap is not the order they were sent in.
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  auto old = rows_.exchange(std::move(rows));
}

Result<std::uint32_t> NotificationLog::begin(LoggedNotification entry) {
  platform::MutexLock lock(mu_);
  // IMMEDIATE takes SQLite's write lock before the counter is read, so no other connection can
  // count between the read and the update and arrive at the same serial.
  if (auto st = exec(db_, "BEGIN IMMEDIATE"); !st) return failf("notification log: {}", st.error().text());
  // The handle is taken under the lock; the analysis cannot follow a lambda.
  auto rollback = [db = db_](Error e) -> Result<std::uint32_t> {
    (void)exec(db, "ROLLBACK");
    return failf("notification log: {}", e.text());
  };
  // Read inside the transaction: the file, not this process, holds the count.
  Statement counter(db_, "SELECT serial FROM counter WHERE id = 0");
  if (counter.step() != SQLITE_ROW) return rollback(sqliteError(db_, "cannot read the counter"));
  const auto serial = static_cast<std::uint64_t>(sqlite3_column_int64(counter.get(), 0)) + 1;
  Statement bump(db_, "UPDATE counter SET serial = ? WHERE id = 0");
  bump.bind(1, static_cast<std::int64_t>(serial));
  if (bump.step() != SQLITE_DONE) return rollback(sqliteError(db_, "cannot count"));
  // With keep 0 notifications are still numbered, but no row is written.
  if (keep_ > 0) {
    Statement insert(db_,
                     "INSERT OR REPLACE INTO log(serial, time, trap_oid, trigger_id, event_id, value, severity, taken)"
                     " VALUES (?, ?, ?, ?, ?, ?, ?, 0)");
    insert.bind(1, static_cast<std::int64_t>(serial));
    insert.bind(2, entry.time);
    insert.bind(3, entry.trapOID);
    insert.bind(4, entry.triggerID);
    insert.bind(5, entry.eventID);
    insert.bind(6, entry.value);
    insert.bind(7, entry.severity);
    if (insert.step() != SQLITE_DONE) return rollback(sqliteError(db_, "cannot log"));
  }
  Statement trim(db_, "DELETE FROM log WHERE serial <= ?");
  // Serial 250 with keep 100 deletes up to 150 and leaves 151 to 250. With keep 0 everything up to
  // the new serial goes; while serial is not above keep, the bound is 0 and nothing does.
  trim.bind(1, static_cast<std::int64_t>(serial > keep_ ? serial - keep_ : 0));
  if (trim.step() != SQLITE_DONE) return rollback(sqliteError(db_, "cannot trim"));
  if (auto st = exec(db_, "COMMIT"); !st) return rollback(st.error());

  // Memory changes only after the commit, so each failure above leaves the last serial and the
  // rows as they were.
  lastSerial_ = serial;
  entry.sequence = sequenceOf(serial);
  entry.taken = false;
  if (keep_ > 0) logged_.emplace_back(serial, entry);
  // The same edge as the trim in the file: for serial 250 and keep 100, row 150 goes (150 + 100 <=
  // 250) and row 151 stays.
  std::erase_if(logged_, [&](const auto& row) { return row.first + keep_ <= serial; });
  publish();
  return entry.sequence;
}

Status NotificationLog::finish(std::uint32_t sequence, bool taken) {
  platform::MutexLock lock(mu_);
  // Searched from the newest row back: the outcome usually concerns a recent one, and should a
  // number occur twice after a wrap, the later row is meant.
  auto it = std::find_if(logged_.rbegin(), logged_.rend(), [&](const auto& row) { return row.second.sequence == sequence; });
  if (it == logged_.rend()) return {};
  Statement update(db_, "UPDATE log SET taken = ? WHERE serial = ?");
  update.bind(1, taken ? 1 : 0);
  // The file stores no sequence number, so the row is addressed by its serial.
  update.bind(2, static_cast<std::int64_t>(it->first));
  if (update.step() != SQLITE_DONE) return fail(sqliteError(db_, "notification log: cannot record the outcome"));
  // Reached only once the file has the outcome; after a failed update the row in memory still
  // agrees with it.
  it->second.taken = taken;
  publish();
  return {};
}

// Takes the mutex, unlike rows(), so it can wait for a begin or finish that is writing.
std::uint32_t NotificationLog::lastSequence() const {
  platform::MutexLock lock(mu_);
  return sequenceOf(lastSerial_);
}

}  // namespace relvane
