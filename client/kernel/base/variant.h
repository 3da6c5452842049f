// The tagged value of the client library: parameters, task arguments, packet fields and value
// arrays all use it. The tag is kept exactly (an 8-bit and a 32-bit integer are different tags)
// because stores decide their types from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/runtime/date_time.h"

namespace sarnol {

enum class VarType : std::uint8_t {
  Empty,
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  UInt8,
  UInt16,
  UInt32,
  Int64,
  UInt64,
  Double,
  Currency,  // 64-bit integer scaled by 10000
  Date,      // TDateTime
  String,
  Array,
};

class Variant {
 public:
  Variant() = default;  // Empty
  Variant(bool v) : type_(VarType::Bool), int_(v ? 1 : 0) {}
  Variant(int v) : type_(VarType::Int32), int_(v) {}
  Variant(unsigned v) : type_(VarType::UInt32), int_(v) {}
  Variant(long long v) : type_(VarType::Int64), int_(v) {}
  Variant(long v) : type_(VarType::Int64), int_(v) {}
  Variant(double v) : type_(VarType::Double), dbl_(v) {}
  Variant(std::string v) : type_(VarType::String), str_(std::move(v)) {}
  Variant(std::string_view v) : type_(VarType::String), str_(v) {}
  Variant(const char* v) : type_(VarType::String), str_(v ? v : "") {}
  Variant(std::vector<Variant> items)
      : type_(VarType::Array), arr_(std::make_shared<std::vector<Variant>>(std::move(items))) {}

  static Variant Null() { return Variant(VarType::Null); }
  static Variant Empty() { return Variant(); }
  // An integer with an explicit tag (Int8 ... UInt64, Bool, Currency as a raw scaled value).
  static Variant OfInteger(VarType tag, std::int64_t value);
  static Variant OfDate(TDateTime value);
  static Variant OfCurrency(double value);

  VarType Type() const noexcept { return type_; }
  bool IsEmpty() const noexcept { return type_ == VarType::Empty; }
  bool IsNull() const noexcept { return type_ == VarType::Null; }
  bool IsArray() const noexcept { return type_ == VarType::Array; }
  bool IsString() const noexcept { return type_ == VarType::String; }
  bool IsInteger() const noexcept;  // any integer tag, Bool excluded
  bool IsNumeric() const noexcept;  // integers, Double, Currency, Date

  // Conversions raise ConvertError when the value has no such form ("abc" as an integer, Null
  // as anything but a string or a boolean test).
  std::int32_t ToInt32() const;
  std::int64_t ToInt64() const;
  double ToDouble() const;
  bool ToBool() const;
  std::string ToString() const;  // Empty and Null give ""

  const std::vector<Variant>& Items() const;  // raises unless an array
  std::vector<Variant>& MutableItems();       // raises unless an array

  // Tagged-value comparison: both Empty, both Null, or equal after the usual conversions (numbers
  // by value, texts exactly, a text against a number by the text's numeric value).
  friend bool operator==(const Variant& a, const Variant& b);
  friend bool operator!=(const Variant& a, const Variant& b) { return !(a == b); }

 private:
  explicit Variant(VarType t) : type_(t) {}

  VarType type_ = VarType::Empty;
  std::int64_t int_ = 0;  // integers, Bool, Currency (scaled)
  double dbl_ = 0;        // Double, Date
  std::string str_;
  std::shared_ptr<std::vector<Variant>> arr_;
};

}  // namespace sarnol
