/*
 * Keeps TLS sessions and refusal pauses per destination, and ties each store to an SSL_CTX. One
 * mutex guards both the session list and the pause table, so calls from several threads take
 * turns. After a handshake fails with an offered session, refuse drops that session and starts a
 * pause; the caller asks refused before find, since find itself does not look at pauses. The
 * context owns its store through an ex-data slot, and freeing the context deletes the store.
 */
#include "session_store.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>

namespace cvssl_internal {
namespace {

std::atomic<long long> refusalPauseMs{
    std::chrono::duration_cast<std::chrono::milliseconds>(SessionStore::kRefusalPause).count()};

}  // namespace

void SessionStore::setRefusalPauseForTests(std::chrono::milliseconds pause) {
  // Affects later refusals only: refuse turns the pause into a fixed end time.
  refusalPauseMs.store(pause.count());
}

SslSessionPtr SessionStore::find(const std::string& destination) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->destination != destination) continue;
    if (now >= it->expires || SSL_SESSION_is_resumable(it->session.get()) != 1) {
      entries_.erase(it);
      return nullptr;
    }
    // The list keeps its own reference, so the returned handle stays valid even if the entry is
    // replaced or evicted.
    SSL_SESSION_up_ref(it->session.get());
    return SslSessionPtr(it->session.get());
  }
  return nullptr;
}

void SessionStore::keep(const std::string& destination, SSL_SESSION* session) {
  // The lifetime the server announced for its ticket, or the session's own
  // timeout; never more than kMaxAge.
  long lifetime = static_cast<long>(SSL_SESSION_get_ticket_lifetime_hint(session));
  // A hint of 0 falls back to the timeout: 0 with a timeout of 300 gives 300 seconds, while a hint
  // of 7200 is cut to 3600.
  if (lifetime <= 0) lifetime = SSL_SESSION_get_timeout(session);
  std::chrono::seconds age(std::min<long>(lifetime, static_cast<long>(kMaxAge.count())));
  if (age.count() <= 0) return;
  SSL_SESSION_up_ref(session);
  Entry entry{destination, SslSessionPtr(session), std::chrono::steady_clock::now() + age};

  std::lock_guard<std::mutex> lock(mutex_);
  entries_.remove_if([&](const Entry& e) { return e.destination == destination; });
  // The destination's old entry is already gone, so replacing one of 64 sessions evicts no other.
  if (entries_.size() >= kMaxSessions) entries_.pop_back();
  entries_.push_front(std::move(entry));
}

void SessionStore::refuse(const std::string& destination) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.remove_if([&](const Entry& e) { return e.destination == destination; });
  const auto now = std::chrono::steady_clock::now();
  // Pauses that are over go first; a full table keeps the pauses it has.
  for (auto it = refused_.begin(); it != refused_.end();) {
    it = it->second <= now ? refused_.erase(it) : std::next(it);
  }
  if (refused_.size() < kMaxSessions) {
    refused_[destination] = now + std::chrono::milliseconds(refusalPauseMs.load());
  }
}

bool SessionStore::refused(const std::string& destination) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = refused_.find(destination);
  if (it == refused_.end()) return false;
  if (it->second > std::chrono::steady_clock::now()) return true;
  refused_.erase(it);
  return false;
}

namespace {

void freeStore(void*, void* store, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionStore*>(store);
}

int storeIndex() {
  // Registered once per process; another registration would give a different slot, where earlier
  // stores could not be found.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeStore);
  return index;
}

}  // namespace

bool attachSessionStore(SSL_CTX* ctx) {
  if (storeIndex() < 0) return false;
  auto* store = new (std::nothrow) SessionStore;
  if (store == nullptr) return false;
  if (SSL_CTX_set_ex_data(ctx, storeIndex(), store) != 1) {
    // The context took no ownership, so freeStore will not run for this store.
    delete store;
    return false;
  }
  return true;
}

SessionStore* sessionStoreOf(SSL_CTX* ctx) {
  if (storeIndex() < 0) return nullptr;
  return static_cast<SessionStore*>(SSL_CTX_get_ex_data(ctx, storeIndex()));
}

}  // namespace cvssl_internal
