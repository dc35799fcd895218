/*
 * Holds the subtree sessions in a map by name and hands them out to callers on several threads.
 * Methods copy what they need under the directory lock and call into sessions and clients only
 * after releasing it, so a slow call there doesn't block the directory. Registries go in through
 * an Assignment, which holds the separate assignment lock for its lifetime.
 */
#include "relvane/serve/session_directory.h"

#include <iterator>
#include <random>
#include <utility>

namespace relvane {

void SessionDirectory::add(const std::string& name, std::shared_ptr<agentx::Session> session,
                           std::unique_ptr<agentx::Client> client) {
  platform::MutexLock lock(mutex_);
  sessions_[name] = std::move(session);
  if (client) {
    // The raw pointer must be taken before the move below empties client; clients_ keeps the
    // object alive for it.
    carriers_[name] = client.get();
    clients_.push_back(std::move(client));
  }
}

void SessionDirectory::Assignment::install(const std::string& name, std::shared_ptr<agentx::Handler> registry) {
  std::shared_ptr<agentx::Session> session;
  {
    platform::MutexLock lock(dir_.mutex_);
    auto it = dir_.sessions_.find(name);
    if (it == dir_.sessions_.end()) return;
    // The copied pointer keeps the session alive once the lock is gone.
    session = it->second;
  }
  // The registry it replaces is freed here, outside the directory lock.
  session->SetHandler(std::move(registry));
}

std::shared_ptr<agentx::Session> SessionDirectory::pick() const {
  // Each thread has its own generator, so drawing from it needs no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  platform::MutexLock lock(mutex_);
  // Must come before the range below: with no sessions, size() - 1 would wrap to the largest
  // size_t.
  if (sessions_.empty()) return nullptr;
  std::uniform_int_distribution<std::size_t> choose(0, sessions_.size() - 1);
  auto it = sessions_.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(choose(rng)));
  return it->second;
}

std::vector<std::string> SessionDirectory::names() const {
  platform::MutexLock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(sessions_.size());
  for (const auto& [name, session] : sessions_) out.push_back(name);
  return out;
}

std::size_t SessionDirectory::size() const {
  platform::MutexLock lock(mutex_);
  return sessions_.size();
}

std::size_t SessionDirectory::registeredSubtrees() const {
  // Clients are never removed: their addresses stay good after the lock.
  std::vector<agentx::Client*> clients;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& c : clients_) clients.push_back(c.get());
  }
  std::size_t n = 0;
  for (auto* c : clients) n += c->RegisteredSubtrees();
  return n;
}

std::vector<SessionDirectory::SubtreeState> SessionDirectory::subtreeStates() const {
  std::vector<std::pair<std::string, agentx::Client*>> named;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& [name, session] : sessions_) {
      auto it = carriers_.find(name);
      named.emplace_back(name, it == carriers_.end() ? nullptr : it->second);
    }
  }
  // One client carries one subtree's session: its count is that subtree's.
  std::vector<SubtreeState> out;
  out.reserve(named.size());
  // The clients are asked one after another without the lock, so the states may come from slightly
  // different moments.
  for (const auto& [name, client] : named)
    out.push_back({name, client != nullptr, client != nullptr && client->RegisteredSubtrees() > 0});
  return out;
}

}  // namespace relvane
