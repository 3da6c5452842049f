// The server's side of the part-by-part transfer of large data packets: a packet put into a reply
// by reference becomes a transfer of the session, read by the client in parts ("getPart") and
// forgotten when the client drops it ("dropPart") or the session ends. A session holds at most so
// many transfers at once. Transfer identifiers are random and known only to their session. Safe
// from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sarnol {

class TransferStore {
 public:
  // The largest part served, whatever a request asks for.
  static constexpr std::size_t kMaxPart = 4 << 20;

  explicit TransferStore(std::size_t max_per_session);

  // Opens one transfer for each packet and returns their identifiers, in order; all or none.
  // Raises ENError when the session would hold more transfers than allowed.
  std::vector<std::string> Open(std::int64_t session,
                                const std::vector<std::shared_ptr<const std::string>>& packets);
  // The bytes from position `from` (the first byte is 1), at most `length` of them (and at most
  // kMaxPart); empty past the end. Raises ENError for a transfer the session does not hold.
  std::string Part(std::int64_t session, const std::string& id, std::uint64_t from,
                   std::uint64_t length);
  // Forgets the transfer; raises ENError for one the session does not hold.
  void Drop(std::int64_t session, const std::string& id);
  void DropSession(std::int64_t session);
  std::size_t Count(std::int64_t session);

 private:
  struct Transfer {
    std::int64_t session = 0;
    std::shared_ptr<const std::string> bytes;
  };
  const std::size_t max_per_session_;
  std::mutex mutex_;
  std::unordered_map<std::string, Transfer> transfers_;
  std::unordered_map<std::int64_t, std::size_t> per_session_;
};

}  // namespace sarnol
