// A secret (a password, a key's pass phrase) as text whose bytes are overwritten with zeros before
// their memory is given back: on destruction, on assignment, on Clear() and when moved from. It is
// copied only on purpose (Copy()), so that no stray copy outlives the wiping. Any thread, one
// object per thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sarnol {

// Overwrites size bytes at data with zeros in a way the compiler may not drop as a dead store.
void WipeBytes(void* data, std::size_t size) noexcept;

class SecretText {
 public:
  SecretText() = default;
  // Takes the text over; what the moved string kept in place is wiped.
  explicit SecretText(std::string&& text) noexcept;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { Clear(); }

  // Replaces the text; the old one is wiped.
  void Assign(std::string_view text);
  // Wipes the text and leaves it empty.
  void Clear() noexcept;
  SecretText Copy() const { return SecretText(std::string(text_)); }

  const std::string& Text() const noexcept { return text_; }
  const char* c_str() const noexcept { return text_.c_str(); }
  bool empty() const noexcept { return text_.empty(); }
  std::size_t size() const noexcept { return text_.size(); }

 private:
  std::string text_;
};

}  // namespace sarnol
