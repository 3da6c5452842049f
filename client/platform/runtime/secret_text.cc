#include "client/platform/runtime/secret_text.h"

#include <utility>

namespace sarnol {

void WipeBytes(void* data, std::size_t size) noexcept {
  // Writes through a volatile pointer are kept: the C library's explicit_bzero is not everywhere.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

namespace {

// Wipes the buffer a string holds, all of its capacity, and empties it. A moved-from string keeps
// a short text in its own buffer, so the source of every move passes through here too.
void WipeString(std::string& text) noexcept {
  WipeBytes(text.data(), text.capacity());
  text.clear();
}

}  // namespace

SecretText::SecretText(std::string&& text) noexcept : text_(std::move(text)) {
  WipeString(text);
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  WipeString(other.text_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    Clear();
    text_ = std::move(other.text_);
    WipeString(other.text_);
  }
  return *this;
}

void SecretText::Assign(std::string_view text) {
  Clear();
  text_.assign(text.data(), text.size());
}

void SecretText::Clear() noexcept {
  WipeString(text_);
}

}  // namespace sarnol
