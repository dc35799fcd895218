// The subtree sessions by name, with the AgentX clients that carry them.
// Filled at start-up (the daemon opens one client and one session per
// subtree); afterwards handler assignment installs registries in them, the
// traps pick one to send a notification through, and "/metrics" counts them.
// Sessions are never removed; every member is thread-safe.
//
// Locks, in the order they may be taken:
//   1. the assignment lock, held by an Assignment for a whole handler
//      assignment, across its reads of the mapping and host-group tables;
//   2. the tables' own locks;
//   3. the directory lock: a leaf, held only to read or change the names.
// A session's handler slot is replaced after the directory lock is released.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentx/client.h"
#include "agentx/handler.h"
#include "agentx/session.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace relvane {

class SessionDirectory {
 public:
  SessionDirectory() = default;
  SessionDirectory(const SessionDirectory&) = delete;
  SessionDirectory& operator=(const SessionDirectory&) = delete;

  // Files a subtree's session under its name, with the client that carries
  // it (null when the caller keeps the client). A name filed again keeps
  // the later session.
  void add(const std::string& name, std::shared_ptr<agentx::Session> session,
           std::unique_ptr<agentx::Client> client = nullptr) EXCLUDES(mutex_);

  // One handler assignment at a time: an assignment reads the tables and
  // installs what it built while it holds the assignment lock, so an
  // earlier one can never overwrite a later one's registries with older
  // ones.
  class Assignment {
   public:
    // Installs the registry in the named subtree's session; requests in
    // progress finish on the registry they began with. A name without a
    // session is skipped.
    void install(const std::string& name, std::shared_ptr<agentx::Handler> registry);

   private:
    friend class SessionDirectory;
    explicit Assignment(SessionDirectory& dir) : dir_(dir), lock_(dir.assignmentMutex_) {}
    SessionDirectory& dir_;
    platform::MutexLock lock_;  // for the Assignment's whole life
  };
  // Waits for the assignment in progress, if any.
  Assignment beginAssignment() { return Assignment(*this); }

  // A session chosen at random for a notification; null when there is none.
  std::shared_ptr<agentx::Session> pick() const EXCLUDES(mutex_);
  // The names filed, in order.
  std::vector<std::string> names() const EXCLUDES(mutex_);
  std::size_t size() const EXCLUDES(mutex_);
  // Of the sessions whose client the directory carries, those registered on
  // their connection right now.
  std::size_t registeredSubtrees() const EXCLUDES(mutex_);
  // Each subtree by name: whether the directory carries its client, and if
  // so whether its session is registered on the connection right now.
  struct SubtreeState {
    std::string name;
    bool carried = false;
    bool registered = false;
  };
  std::vector<SubtreeState> subtreeStates() const EXCLUDES(mutex_);

 private:
  platform::Mutex assignmentMutex_ ACQUIRED_BEFORE(mutex_);
  mutable platform::Mutex mutex_;
  std::map<std::string, std::shared_ptr<agentx::Session>> sessions_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<agentx::Client>> clients_ GUARDED_BY(mutex_);
  std::map<std::string, agentx::Client*> carriers_ GUARDED_BY(mutex_);  // name -> its client
};

}  // namespace relvane
