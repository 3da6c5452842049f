/*
 * Keeps packets in memory under random identifiers so that a session can read them piece by piece.
 * Open registers a reply's packets, Part copies out a range, and Drop or DropSession removes them.
 * One mutex guards both maps, and per_session_ must match the number of entries in transfers_ for
 * each session, with no entry for zero.
 */
#include "server/jobs/transfer_store.h"

#include <openssl/rand.h>

#include <algorithm>

#include "client/platform/runtime/exceptions.h"
#include "server/base/server_error.h"

namespace sarnol {
namespace {

std::string RandomTransferId() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    throw Exception("No random bytes for a transfer identifier");
  }
  // The shift makes the number fit a signed 64-bit integer and the lowest bit makes it nonzero: 0
  // gives 1, and 8 gives 4 | 1 = 5.
  return std::to_string((value >> 1) | 1);
}

[[noreturn]] void Unknown(const std::string& id) {
  RaiseServerError("Передача данных \"" + id + "\" не найдена.");
}

}  // namespace

TransferStore::TransferStore(std::size_t max_per_session) : max_per_session_(max_per_session) {}

std::vector<std::string> TransferStore::Open(
    std::int64_t session, const std::vector<std::shared_ptr<const std::string>>& packets) {
  std::vector<std::string> ids;
  if (packets.empty()) return ids;
  std::lock_guard lock(mutex_);
  std::size_t& held = per_session_[session];
  if (held + packets.size() > max_per_session_) {
    const std::size_t now = held;
    // The lookup above created this entry, so a refused session without transfers must not leave a
    // zero behind.
    if (held == 0) per_session_.erase(session);
    RaiseServerError("Слишком много незавершённых передач данных: у сессии их " +
                     std::to_string(now) + ", ответу нужно ещё " + std::to_string(packets.size()) +
                     ", а больше " + std::to_string(max_per_session_) +
                     " нельзя. Завершите прежние передачи (dropPart).");
  }
  for (const auto& bytes : packets) {
    std::string id = RandomTransferId();
    while (transfers_.count(id)) id = RandomTransferId();
    transfers_[id] = Transfer{session, bytes};
    ids.push_back(std::move(id));
  }
  held += packets.size();
  return ids;
}

std::string TransferStore::Part(std::int64_t session, const std::string& id, std::uint64_t from,
                                std::uint64_t length) {
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(mutex_);
    const auto it = transfers_.find(id);
    if (it == transfers_.end() || it->second.session != session) Unknown(id);
    // The copied pointer keeps the bytes alive if the transfer is dropped meanwhile, so the part
    // is copied outside the lock.
    bytes = it->second.bytes;
  }
  if (from < 1 || from > bytes->size()) return {};
  // For 10 bytes, from 8 and length 100 this gives 3. The check above keeps both subtractions from
  // wrapping.
  const std::uint64_t n = std::min<std::uint64_t>({length, kMaxPart, bytes->size() - (from - 1)});
  return bytes->substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(n));
}

void TransferStore::Drop(std::int64_t session, const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = transfers_.find(id);
  if (it == transfers_.end() || it->second.session != session) Unknown(id);
  transfers_.erase(it);
  if (--per_session_[session] == 0) per_session_.erase(session);
}

void TransferStore::DropSession(std::int64_t session) {
  std::lock_guard lock(mutex_);
  std::erase_if(transfers_, [&](const auto& entry) { return entry.second.session == session; });
  per_session_.erase(session);
}

std::size_t TransferStore::Count(std::int64_t session) {
  std::lock_guard lock(mutex_);
  const auto it = per_session_.find(session);
  return it == per_session_.end() ? 0 : it->second;
}

}  // namespace sarnol
