#include "client/kernel/base/variant.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

[[noreturn]] void CastError(const char* to) {
  throw ConvertError(std::string("Could not convert variant to type (") + to + ")");
}

// The number must fill the whole trimmed text: strtod stops at the x of "12.5x", short of the end,
// and the result is false. Empty text is refused first, since strtod consumes nothing of it and
// the end test would pass.
bool ParseDouble(const std::string& s, double& out) {
  const std::string t = Trim(s);
  if (t.empty()) return false;
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size();
}

// Fifteen significant digits drop binary noise, so 0.1 + 0.2 gives "0.3"; two nearly equal doubles
// may give the same text.
std::string FormatDouble(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

}  // namespace

Variant Variant::OfInteger(VarType tag, std::int64_t value) {
  Variant v(tag);
  // Bool is reduced to 0 or 1 because operator== compares int_ directly: a stored 5 would differ
  // from true.
  v.int_ = tag == VarType::Bool ? (value != 0) : value;
  return v;
}

Variant Variant::OfDate(TDateTime value) {
  Variant v(VarType::Date);
  v.dbl_ = value;
  return v;
}

Variant Variant::OfCurrency(double value) {
  Variant v(VarType::Currency);
  // Rounds to four decimals: 1.23456 becomes 12346, which reads back as 1.2346.
  v.int_ = std::llround(value * 10000.0);
  return v;
}

bool Variant::IsInteger() const noexcept {
  switch (type_) {
    case VarType::Int8:
    case VarType::Int16:
    case VarType::Int32:
    case VarType::UInt8:
    case VarType::UInt16:
    case VarType::UInt32:
    case VarType::Int64:
    case VarType::UInt64:
      return true;
    default:
      return false;
  }
}

bool Variant::IsNumeric() const noexcept {
  return IsInteger() || type_ == VarType::Double || type_ == VarType::Currency ||
         type_ == VarType::Date;
}

std::int64_t Variant::ToInt64() const {
  if (IsInteger() || type_ == VarType::Bool) return int_;
  switch (type_) {
    case VarType::Empty:
      return 0;
    case VarType::Double:
    case VarType::Date:
      return std::llround(dbl_);
    case VarType::Currency:
      return std::llround(static_cast<double>(int_) / 10000.0);
    case VarType::String: {
      long long v;
      // The integer parse goes first because a double has only 53 bits of precision:
      // 9007199254740993 would lose its last digit. Texts such as "2.5" are left to the double
      // parse, and llround takes halves away from zero, giving 3.
      if (TryStrToInt64(str_, v)) return v;
      double d;
      if (ParseDouble(str_, d)) return std::llround(d);
      throw ConvertError("Could not convert variant of type (String) into type (Integer)");
    }
    default:
      CastError("Integer");
  }
}

std::int32_t Variant::ToInt32() const {
  const std::int64_t v = ToInt64();
  if (v < INT32_MIN || v > INT32_MAX) {
    // An unsigned 32-bit value keeps its bits instead of raising: 4294967295 becomes -1.
    if (type_ == VarType::UInt32) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    throw ConvertError("Variant value out of range for type (Integer)");
  }
  return static_cast<std::int32_t>(v);
}

double Variant::ToDouble() const {
  if (IsInteger() || type_ == VarType::Bool) return static_cast<double>(int_);
  switch (type_) {
    case VarType::Empty:
      return 0;
    case VarType::Double:
    case VarType::Date:
      return dbl_;
    case VarType::Currency:
      return static_cast<double>(int_) / 10000.0;
    case VarType::String: {
      double d;
      if (ParseDouble(str_, d)) return d;
      throw ConvertError("Could not convert variant of type (String) into type (Double)");
    }
    default:
      CastError("Double");
  }
}

bool Variant::ToBool() const {
  switch (type_) {
    case VarType::Empty:
      return false;
    case VarType::String: {
      if (SameText(str_, "true")) return true;
      if (SameText(str_, "false")) return false;
      double d;
      if (ParseDouble(str_, d)) return d != 0;
      throw ConvertError("Could not convert variant of type (String) into type (Boolean)");
    }
    case VarType::Null:
    case VarType::Array:
      CastError("Boolean");
    default:
      // Anything but zero is true, so 0.4 gives true although ToInt64 rounds it to 0.
      return ToDouble() != 0;
  }
}

std::string Variant::ToString() const {
  switch (type_) {
    case VarType::Empty:
    case VarType::Null:
      return {};
    case VarType::String:
      return str_;
    case VarType::Bool:
      return int_ ? "True" : "False";
    case VarType::Double:
      return FormatDouble(dbl_);
    case VarType::Currency:
      return FormatDouble(static_cast<double>(int_) / 10000.0);
    case VarType::Date:
      return DateTimeToStr(dbl_);
    case VarType::Array:
      CastError("String");
    case VarType::UInt64:
      // The bits sit in a signed field; without the cast a value above the signed maximum would
      // print as negative.
      return std::to_string(static_cast<std::uint64_t>(int_));
    default:
      return std::to_string(int_);
  }
}

const std::vector<Variant>& Variant::Items() const {
  if (type_ != VarType::Array) CastError("Array");
  return *arr_;
}

std::vector<Variant>& Variant::MutableItems() {
  if (type_ != VarType::Array) CastError("Array");
  // Copies of a Variant share one vector, so it is cloned before a change while another copy holds
  // it. Fetch the reference again after copying the Variant: writes through an old one would reach
  // the copy too.
  if (arr_.use_count() > 1) arr_ = std::make_shared<std::vector<Variant>>(*arr_);
  return *arr_;
}

bool operator==(const Variant& a, const Variant& b) {
  if (a.type_ == VarType::Empty || b.type_ == VarType::Empty) return a.type_ == b.type_;
  if (a.type_ == VarType::Null || b.type_ == VarType::Null) return a.type_ == b.type_;
  if (a.type_ == VarType::Array || b.type_ == VarType::Array) {
    return a.type_ == b.type_ && (a.arr_ == b.arr_ || *a.arr_ == *b.arr_);
  }
  if (a.type_ == VarType::String && b.type_ == VarType::String) return a.str_ == b.str_;
  // Compared as integers, since large values that differ by one can become the same double.
  if ((a.IsInteger() || a.type_ == VarType::Bool) && (b.IsInteger() || b.type_ == VarType::Bool))
    return a.int_ == b.int_;
  // A text against a number compares by the text's numeric value; a text that is no number
  // differs from every number.
  double x, y;
  if (a.type_ == VarType::String) {
    if (!ParseDouble(a.str_, x)) return false;
  } else {
    x = a.ToDouble();
  }
  if (b.type_ == VarType::String) {
    if (!ParseDouble(b.str_, y)) return false;
  } else {
    y = b.ToDouble();
  }
  return x == y;
}

}  // namespace sarnol
