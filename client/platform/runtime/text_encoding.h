// Text conversions at the program's edges. Texts inside the program are UTF-8; these convert to
// UTF-16 code units, to and from Windows-1251 (the ANSI code page of files and peers written on
// Windows), and fold letter case by Unicode simple case mapping (Cyrillic included).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sarnol {

// UTF-8 <-> UTF-16. Malformed UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

bool IsValidUtf8(std::string_view bytes);

// Windows-1251. Characters the code page cannot represent become '?'.
std::string Utf8ToCp1251(std::string_view text);
std::string Cp1251ToUtf8(std::string_view bytes);

// Text without a byte-order mark read from outside: UTF-8 when valid, Windows-1251 otherwise.
// A UTF-8 or UTF-16LE byte-order mark is honoured and dropped.
std::string DecodeExternalText(std::string_view bytes);

// Case by the user's locale: every cased letter, not ASCII alone.
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
// Case of the ASCII letters a-z alone.
std::string AsciiUpperCase(std::string_view text);
std::string AsciiLowerCase(std::string_view text);

// Comparison without regard to letter case: <0, 0, >0 over the case-folded code points.
int CompareText(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);
// Case-sensitive comparison by code points.
int CompareStr(std::string_view a, std::string_view b);

// Removes leading and trailing blanks and control characters (code points up to 0x20).
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

// A decimal 32-bit integer, with optional sign and surrounding blanks; also "$hex" and "0x" forms.
// Raises ConvertError ("\"X\" не является целым числом") for anything else.
int StrToInt(std::string_view text);
long long StrToInt64(std::string_view text);
bool TryStrToInt(std::string_view text, int& value);
bool TryStrToInt64(std::string_view text, long long& value);
// As StrToInt and TryStrToInt, for a value that must be a decimal integer: "$1A" and "0x1A" are
// no integers here.
int DecimalToInt(std::string_view text);
bool TryDecimalToInt(std::string_view text, int& value);

}  // namespace sarnol
