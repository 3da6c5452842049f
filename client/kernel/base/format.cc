#include "client/kernel/base/format.h"

#include <cstdint>
#include <optional>

#include "client/platform/runtime/exceptions.h"

namespace sarnol {
namespace {

class Formatter {
 public:
  Formatter(std::string_view format, const std::vector<Variant>& args)
      : format_(format), args_(args) {}

  std::string Run() {
    while (pos_ < format_.size()) {
      const size_t percent = format_.find('%', pos_);
      if (percent == std::string_view::npos) {
        out_.append(format_.substr(pos_));
        break;
      }
      out_.append(format_.substr(pos_, percent - pos_));
      pos_ = percent + 1;
      Directive();
    }
    // The output is moved out, so a Formatter serves for one run; Format creates a new one for
    // each call.
    return std::move(out_);
  }

 private:
  [[noreturn]] void Invalid() const {
    throw ConvertError("Format '" + std::string(format_) +
                       "' invalid or incompatible with argument");
  }

  // Running out of format text inside a directive is an error, so "50%" and "%5" both raise.
  char Peek() const {
    if (pos_ >= format_.size()) Invalid();
    return format_[pos_];
  }

  const Variant& NextArg() {
    if (next_arg_ >= args_.size()) Invalid();
    return args_[next_arg_++];
  }

  // A run of digits or "*" (a value taken from the arguments); nothing when neither is there.
  std::optional<std::int64_t> Number() {
    if (Peek() == '*') {
      ++pos_;
      const Variant& arg = NextArg();
      if (!arg.IsInteger()) Invalid();
      return arg.ToInt64();
    }
    if (Peek() < '0' || Peek() > '9') return std::nullopt;
    std::int64_t value = 0;
    while (Peek() >= '0' && Peek() <= '9') {
      value = value * 10 + (format_[pos_++] - '0');
      // Checking after each digit keeps the 64-bit value from overflowing however long the run is.
      // 2147483647 is the highest number accepted.
      if (value > INT32_MAX) Invalid();
    }
    return value;
  }

  void Directive() {
    if (Peek() == '%') {
      out_ += '%';
      ++pos_;
      return;
    }
    // A leading number may be an index or a width, and only the character after it tells: "%1:s"
    // picks an argument, "%8s" sets a width. A "*" here takes its argument before the value does,
    // so "%*d" with 5 and 42 gives "   42".
    std::optional<std::int64_t> number = Number();
    if (number && Peek() == ':') {
      ++pos_;
      if (*number < 0) Invalid();
      // Later directives continue from the chosen index. With two arguments "%1:s %s" raises,
      // since the second directive looks for a third one, while "%0:s %0:s" repeats the first.
      next_arg_ = static_cast<size_t>(*number);
      number.reset();
    }
    bool left = false;
    if (!number && Peek() == '-') {
      left = true;
      ++pos_;
    }
    std::int64_t width = number ? *number : 0;
    if (!number) width = Number().value_or(0);
    std::optional<std::int64_t> precision;
    if (Peek() == '.') {
      ++pos_;
      precision = Number().value_or(0);
    }
    const char type = static_cast<char>(Peek() | 0x20);  // the type letter in either case
    ++pos_;
    std::string text;
    switch (type) {
      case 'd':
        text = Integer(NextArg(), precision, 10, true);
        break;
      case 'u':
        text = Integer(NextArg(), precision, 10, false);
        break;
      case 'x':
        text = Integer(NextArg(), precision, 16, false);
        break;
      case 's':
        text = String(NextArg(), precision);
        break;
      default:
        Invalid();
    }
    Pad(text, width, left);
  }

  std::string Integer(const Variant& arg, std::optional<std::int64_t> precision, unsigned base,
                      bool is_signed) const {
    if (!arg.IsInteger()) Invalid();
    const std::int64_t value = arg.ToInt64();
    const VarType type = arg.Type();
    const bool wide = type == VarType::Int64 || type == VarType::UInt64;
    bool negative = false;
    std::uint64_t magnitude;
    if (type == VarType::UInt64) {
      magnitude = static_cast<std::uint64_t>(value);
    } else if (is_signed && value < 0) {
      negative = true;
      // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose positive
      // counterpart does not fit a signed number.
      magnitude = 0 - static_cast<std::uint64_t>(value);
    } else if (wide) {
      magnitude = static_cast<std::uint64_t>(value);
    } else {
      // A 32-bit argument reads as its 32 bits: -1 is FFFFFFFF.
      magnitude = static_cast<std::uint32_t>(value);
    }
    std::string digits;
    do {
      digits.insert(digits.begin(), "0123456789ABCDEF"[magnitude % base]);
      magnitude /= base;
    } while (magnitude != 0);
    // Zeros are added before the sign, so precision counts digits alone: "%.5d" of -42 gives
    // "-00042". A negative precision from "*" changes nothing.
    if (precision && static_cast<std::int64_t>(digits.size()) < *precision)
      digits.insert(0, static_cast<size_t>(*precision) - digits.size(), '0');
    return negative ? "-" + digits : digits;
  }

  std::string String(const Variant& arg, std::optional<std::int64_t> precision) const {
    if (!arg.IsString()) Invalid();
    std::string text = arg.ToString();
    // Precision counts characters and the cut falls between them, so "%.2s" of "Привет" keeps
    // "Пр", which is four bytes.
    if (precision && *precision >= 0) text.resize(CharPrefixBytes(text, *precision));
    return text;
  }

  // The number of bytes of the first count characters (code points) of a UTF-8 text.
  static size_t CharPrefixBytes(std::string_view text, std::int64_t count) {
    size_t i = 0;
    for (std::int64_t k = 0; k < count && i < text.size(); ++k) {
      ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
  }

  static std::int64_t CharCount(std::string_view text) {
    std::int64_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
  }

  // Width counts code points, not bytes: "%5s" of "Да" gets three blanks. Text longer than the
  // width is left whole, and a negative width from "*" adds no padding.
  void Pad(const std::string& text, std::int64_t width, bool left) {
    const std::int64_t fill = width - CharCount(text);
    if (fill > 0 && !left) out_.append(static_cast<size_t>(fill), ' ');
    out_ += text;
    if (fill > 0 && left) out_.append(static_cast<size_t>(fill), ' ');
  }

  std::string_view format_;
  const std::vector<Variant>& args_;
  size_t pos_ = 0;
  size_t next_arg_ = 0;
  std::string out_;
};

}  // namespace

std::string Format(std::string_view format, const std::vector<Variant>& args) {
  return Formatter(format, args).Run();
}

}  // namespace sarnol
