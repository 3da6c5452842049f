/*
 * Writes, signs, reads and verifies the text manifest of a release. ManifestBody produces the
 * header, serial, expiry and file lines, and SignedManifestText adds a last line with the
 * signature over exactly those bytes. ParseManifest accepts the lines in that order only and keeps
 * the body as it stood in the text, so that VerifyManifest checks the bytes that were signed.
 * Parsing alone does not show who signed; a caller that needs this has to go through
 * VerifyManifest.
 */
#include "client/updater/2_description/release_manifest.h"

#include <charconv>
#include <cstdio>
#include <set>

#include "client/kernel/codecs/base64.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

constexpr std::string_view kHeader = "release-manifest 1";
// The prefixes include their blank, so the value starts right at the prefix's length.
constexpr std::string_view kSerial = "serial ";
constexpr std::string_view kExpires = "expires ";
constexpr std::string_view kFile = "file ";
constexpr std::string_view kSignature = "signature ";

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // The year is counted from 1 March, which puts the leap day at its end; January and February
  // belong to the year before.
  year -= month <= 2;
  // Integer division truncates towards zero; taking 399 off a negative year makes it round down.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the year is 1969, era 4, year of era 369, day of year 306 and day of era 135080:
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// Decimal digits; with canonical set, none but "0" itself may begin with a zero, so that one
// number has one text.
template <class Number>
bool ReadNumber(std::string_view text, Number& value, bool canonical = false) {
  if (text.empty() || text.size() > 19) return false;
  if (canonical && text.size() > 1 && text[0] == '0') return false;
  // from_chars would take a minus sign for a signed type, so everything but digits is refused
  // first; from_chars then refuses a number too large for the type.
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Must not return: ParseManifest goes on after each call as if its check had held.
[[noreturn]] void RaiseLine(std::size_t line, const std::string& what) {
  throw ManifestError("Манифест выпуска повреждён: строка " + std::to_string(line) + ": " + what);
}

// The one key for Find and for both duplicate checks, so that names differing only in letter case
// count as the same file everywhere.
std::string NameKey(std::string_view name) {
  return UpperCase(name);
}

}  // namespace

// The pointer leads into files and holds only until that list changes or goes away.
const ManifestFile* ReleaseManifest::Find(std::string_view name) const {
  const std::string key = NameKey(name);
  for (const ManifestFile& file : files) {
    if (NameKey(file.name) == key) return &file;
  }
  return nullptr;
}

bool IsManifestFileName(std::string_view name) {
  if (name.size() < 2 || name.size() > 4096 || name[0] != '\\' || !IsValidUtf8(name)) return false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = name.find('\\', start);
    // For the last part end is npos, and substr cuts the oversized length at the end of the name.
    const std::string_view part = name.substr(start, end - start);
    // An empty part comes from a doubled or trailing backslash; "." and ".." would let a name
    // point elsewhere than it reads, even out of the folder.
    if (part.empty() || part == "." || part == "..") return false;
    for (const char c : part) {
      const auto byte = static_cast<unsigned char>(c);
      // A line feed in a name would split its manifest line in two. Blanks are allowed, as the
      // name comes last on its line.
      if (byte < 0x20 || byte == 0x7F ||
          std::string_view("/:*?\"<>|").find(c) != std::string_view::npos) {
        return false;
      }
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string ManifestTimeText(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // The remainder of a negative time is negative, so a day is borrowed: -1 gives day -1 and 86399
  // seconds, which is 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // The civil date of a day count (the inverse of DaysFromCivil).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365. Day 0 has day of era 135080: (135080 - 92 + 3
  // - 0) / 365 = 369, which leaves day of year 306.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0. Day of year 306 gives mp 10, so day 1 and month 1; the year
  // gains one for January and February: 369 + 1600 + 1 = 1970.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  char text[96];
  // Four digits are the least width, not the most. ManifestTimeFromText reads back the years 1970
  // to 9999 only.
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), month, day, static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

bool ManifestTimeFromText(std::string_view text, std::int64_t& seconds) {
  // 2027-02-02T10:00:00Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Read without the canonical rule, since fields such as "02" begin with a zero.
  if (!ReadNumber(text.substr(0, 4), year) || !ReadNumber(text.substr(5, 2), month) ||
      !ReadNumber(text.substr(8, 2), day) || !ReadNumber(text.substr(11, 2), hour) ||
      !ReadNumber(text.substr(14, 2), minute) || !ReadNumber(text.substr(17, 2), second)) {
    return false;
  }
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes the table. The table gives February 29 days, and the
  // leap test takes the last one away in ordinary years: 2000 has it, 2100 does not.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  // 2027-02-02T10:00:00Z is day 20851: 20851 * 86400 + 36000 = 1801562400. The output is set on
  // success only.
  seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

std::string ManifestBody(const ReleaseManifest& manifest) {
  std::string body(kHeader);
  body += "\n";
  body.append(kSerial).append(std::to_string(manifest.serial)).append("\n");
  body.append(kExpires).append(ManifestTimeText(manifest.expires)).append("\n");
  std::set<std::string> names;
  for (const ManifestFile& file : manifest.files) {
    // Refuses the names that ParseManifest would refuse, so that a manifest is not signed and then
    // found unreadable.
    if (!IsManifestFileName(file.name)) {
      throw ManifestError("Имя файла не может войти в манифест выпуска: " + file.name);
    }
    if (!names.insert(NameKey(file.name)).second) {
      throw ManifestError("Файл указан в манифесте выпуска дважды: " + file.name);
    }
    body.append(kFile)
        .append(std::to_string(file.size))
        .append(" ")
        .append(Sha256Hex(file.sha256))
        .append(" ")
        .append(file.name)
        .append("\n");
  }
  return body;
}

std::string SignedManifestText(const ReleaseManifest& manifest, const SecretText& private_key_pem) {
  const std::string body = ManifestBody(manifest);
  // The signed bytes include the body's last line feed but nothing of the signature line.
  return body + std::string(kSignature) + Base64Text(Ed25519Sign(private_key_pem, body)) + "\n";
}

ParsedManifest ParseManifest(std::string_view text) {
  if (text.size() > kMaxManifestSize) {
    throw ManifestError("Манифест выпуска больше " + std::to_string(kMaxManifestSize >> 20) +
                        " МБ");
  }
  ParsedManifest parsed;
  std::set<std::string> names;
  std::size_t line_number = 0;
  std::size_t position = 0;
  bool have_serial = false, have_expires = false, signed_ = false;
  while (position < text.size()) {
    ++line_number;
    const std::size_t end = text.find('\n', position);
    // The last line needs its line feed too, so a text cut off within a line is refused.
    if (end == std::string_view::npos) RaiseLine(line_number, "нет конца строки");
    const std::string_view line = text.substr(position, end - position);
    const std::size_t line_start = position;
    position = end + 1;
    // Checked ahead of the line kinds, so nothing unsigned can follow the signature.
    if (signed_) RaiseLine(line_number, "текст после подписи");
    if (line.find('\r') != std::string_view::npos) RaiseLine(line_number, "возврат каретки");
    if (line_number == 1) {
      if (line != kHeader) RaiseLine(line_number, "это не манифест выпуска");
    } else if (line.starts_with(kSerial) && !have_serial && line_number == 2) {
      if (!ReadNumber(line.substr(kSerial.size()), parsed.manifest.serial, true)) {
        RaiseLine(line_number, "номер выпуска не является числом");
      }
      have_serial = true;
    } else if (line.starts_with(kExpires) && !have_expires && line_number == 3) {
      if (!ManifestTimeFromText(line.substr(kExpires.size()), parsed.manifest.expires)) {
        RaiseLine(line_number, "срок действия не является временем UTC");
      }
      have_expires = true;
    } else if (line.starts_with(kFile) && have_expires) {
      const std::string_view rest = line.substr(kFile.size());
      const std::size_t size_end = rest.find(' ');
      // Without this test npos + 1 would wrap to 0 and the search would start again at the front.
      const std::size_t hash_end =
          size_end == std::string_view::npos ? size_end : rest.find(' ', size_end + 1);
      ManifestFile file;
      if (hash_end == std::string_view::npos ||
          !ReadNumber(rest.substr(0, size_end), file.size, true) ||
          !Sha256FromHex(rest.substr(size_end + 1, hash_end - size_end - 1), file.sha256)) {
        RaiseLine(line_number, "строка файла не из размера, SHA-256 и имени");
      }
      // The rest of the line is the name, blanks included.
      file.name = std::string(rest.substr(hash_end + 1));
      if (!IsManifestFileName(file.name)) RaiseLine(line_number, "недопустимое имя файла");
      if (!names.insert(NameKey(file.name)).second) {
        RaiseLine(line_number, "файл указан дважды: " + file.name);
      }
      parsed.manifest.files.push_back(std::move(file));
    } else if (line.starts_with(kSignature) && have_expires) {
      std::vector<std::uint8_t> raw;
      try {
        raw = Base64ToBytes(line.substr(kSignature.size()));
      } catch (const Exception&) {
        RaiseLine(line_number, "подпись не в base64");
      }
      parsed.signature.assign(raw.begin(), raw.end());
      // Copied from the text rather than written anew from the parsed fields, so the signature is
      // checked over the bytes received.
      parsed.body = std::string(text.substr(0, line_start));
      signed_ = true;
    } else {
      RaiseLine(line_number, "неизвестная строка");
    }
  }
  // An empty text ends here too, as does one cut off before its signature line.
  if (!signed_) throw ManifestError("Манифест выпуска не подписан");
  return parsed;
}

ReleaseManifest VerifyManifest(std::string_view text, const std::vector<std::string>& trusted_keys,
                               std::size_t* signer) {
  ParsedManifest parsed = ParseManifest(text);
  for (std::size_t i = 0; i < trusted_keys.size(); ++i) {
    // The first key that verifies wins, and signer gets its index; when none does, or no keys are
    // given, signer is left alone and ManifestError is raised. Serial and expiry are returned as
    // read, for the caller to judge.
    if (Ed25519Verify(trusted_keys[i], parsed.body, parsed.signature)) {
      if (signer) *signer = i;
      return std::move(parsed.manifest);
    }
  }
  throw ManifestError("Манифест выпуска не подписан доверенным ключом издателя");
}

}  // namespace sarnol
