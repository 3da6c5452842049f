/*
 * Checks text digests, CRC-32 over buffers, streams and files, and ISO date-time text, against
 * fixed values and against zlib. The CRC tests fill buffers with seeded random bytes, take the
 * expected value from zlib and compare it with the incremental, stream or file function. File
 * tests run in a fixture with its own temporary folder, and failures are matched by exception type
 * and exact message. The date-time tests go both ways for valid text and then list the inputs the
 * reader must refuse.
 */
#include "client/kernel/codecs/digests.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/exceptions.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol {
namespace {

using testing::ExpectError;

// The reference value. crc32_z takes a size_t length, where plain crc32 takes an unsigned int, and
// it returns 0 for a null pointer, which an empty vector's data() may be.
std::uint32_t ZlibCrc(const void* data, std::size_t size) {
  return static_cast<std::uint32_t>(
      crc32_z(0, static_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
}

// The standard fixes the output of mt19937 for a given seed, so a failing size or offset fails
// again with the same bytes. The cast keeps the low eight bits of each number.
std::vector<unsigned char> RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> out(size);
  for (auto& b : out) b = static_cast<unsigned char>(gen());
  return out;
}

// MD5 is taken over the UTF-16 form, so the last case hashes 6 Cyrillic units plus 2 for the
// emoji, 16 bytes in all. The empty text gives the MD5 of no bytes.
TEST(TextDigest, HashesUtf16LittleEndianCodeUnits) {
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "4144E195F46DE78A3623DA7364D04F11"},  // bytes 61 00, not 61 alone
      {"abc", "CE1473CF80C6B3FDA8E3DFC006ADC315"},
      {"Я", "CC04C832F9F01BCC97870FF9A0BE2D76"},
      {"Пароль😀", "A6B79A4D76C660CFA47987E7071ECD03"},  // a surrogate pair counts two units
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DigestToHex(TextDigest(c.text)), c.hex);
  }
}

TEST(TextDigest, RawBytesAndUpperCaseHex) {
  EXPECT_EQ(DigestToHex(Md5Digest("a")), "0CC175B9C0F1B6A831C399E269772661");
  Digest d{};
  // Steps through high and low nibbles, digits and letters: index 5 gives 0xFF, and index 6 gives
  // 0x112, which the cast cuts to 0x12. That byte and 0x25 after it would show a lost or misplaced
  // digit.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xA0 + i * 0x13);
  EXPECT_EQ(DigestToHex(d), "A0B3C6D9ECFF1225384B5E718497AABD");
}

TEST(Crc32, MatchesZlibOverLengthsAlignmentsAndSplits) {
  // The well-known CRC-32 check value; the next line requires that zero bytes leave a running CRC
  // as it was.
  EXPECT_EQ(Crc32Update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32Update(0x12345678u, "", 0), 0x12345678u);
  // Must hold the longest length plus the largest offset, 69000 + 8 bytes, or the loops below
  // would read past the end.
  const std::vector<unsigned char> data = RandomBytes(70000, 7);
  const std::size_t lengths[] = {0,   1,    2,    3,    7,    15,   16,    17,   31,
                                 63,  64,   65,   127,  128,  129,  255,   256,  257,
                                 511, 1023, 1024, 4095, 4096, 4097, 65536, 69000};
  for (const std::size_t length : lengths) {
    for (std::size_t offset = 0; offset < 9; ++offset) {
      SCOPED_TRACE(::testing::Message() << "length " << length << ", offset " << offset);
      const unsigned char* p = data.data() + offset;
      const std::uint32_t whole = ZlibCrc(p, length);
      ASSERT_EQ(Crc32Update(0, p, length), whole);
      // Feeding the result of the first part into the second must equal one pass. For length 16
      // and offset 8 the cut is 13, leaving 3 bytes. For length 2 and offset 3 the cut would be 3,
      // so the check below skips it before length - cut wraps around.
      const std::size_t cut = length / 3 + offset;
      if (cut <= length) {
        ASSERT_EQ(Crc32Update(Crc32Update(0, p, cut), p + cut, length - cut), whole);
      }
    }
  }
}

// A stream buffer that fails after handing out some bytes, as a failing disk would.
class FailingBuf : public std::streambuf {
 public:
  // The read area points into the member, not the parameter, so the bytes live as long as the
  // buffer does. Once they are used up the stream calls underflow, which throws.
  explicit FailingBuf(std::string data) : data_(std::move(data)) {
    setg(data_.data(), data_.data(), data_.data() + data_.size());
  }

 protected:
  int_type underflow() override { throw std::runtime_error("device error"); }

 private:
  std::string data_;
};

TEST(StreamCrc32, WholeStreamFromStartAndPositionKept) {
  EXPECT_EQ(StreamCrc32(nullptr), 0u);
  std::istringstream empty;
  EXPECT_EQ(StreamCrc32(&empty), 0u);

  const std::vector<unsigned char> bytes = RandomBytes(3 * 4096 + 100, 3);
  const std::string data(bytes.begin(), bytes.end());
  std::istringstream stream(data);
  // Starts in the middle, so a CRC taken from the current position would differ from that of the
  // whole 12388 bytes.
  stream.seekg(5000);
  EXPECT_EQ(StreamCrc32(&stream), ZlibCrc(data.data(), data.size()));
  EXPECT_EQ(stream.tellg(), std::istream::pos_type(5000));
  // A stream already read to its end still gives the whole CRC and stays usable.
  std::string rest((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  EXPECT_EQ(StreamCrc32(&stream), ZlibCrc(data.data(), data.size()));
  // istreambuf_iterator reads the buffer directly and sets no flags on the stream, so an eofbit or
  // failbit found here would have been left by StreamCrc32.
  EXPECT_TRUE(stream.good());
}

TEST(StreamCrc32, ReadFailureIsNotAChecksum) {
  // std::istream catches what its buffer throws while reading and sets badbit, so the caller sees
  // a stream state rather than the runtime_error. The test wants that reported as InOutError, not
  // as a CRC of the bytes read so far.
  FailingBuf buf("some bytes");
  std::istream stream(&buf);
  testing::ExpectError<InOutError>([&] { StreamCrc32(&stream); }, "Stream read error");
}

class FileCrc32Test : public ::testing::Test {
 protected:
  // The view carries its length, so zero bytes in the content don't end it and an empty vector
  // makes an empty file.
  std::string Write(const std::string& name, const std::vector<unsigned char>& bytes) {
    return testing::WriteFile(
        temp_ / name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Turns a native path into the backslash form that FileCrc32 must also accept; it works on its
  // own copy.
  static std::string Windows(std::string path) {
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }
  static void ExpectOpenError(const std::string& path, const std::string& message) {
    testing::ExpectError<FileOpenError>([&] { FileCrc32(path); }, message);
  }

  testing::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  std::string dir_ = temp_.str();
};

TEST_F(FileCrc32Test, ContentOfFilesOfManySizes) {
  // From 16 MiB on a file is read in ranges side by side; their CRCs must join exactly.
  for (const std::size_t size : {0ul, 1ul, 4096ul, 4097ul, 262144ul, 262145ul, 3000001ul,
                                 16ul << 20, (16ul << 20) + 1, (37ul << 20) + 12345}) {
    SCOPED_TRACE(size);
    // The size doubles as the seed, so the contents differ from one size to the next although the
    // file name stays the same.
    const auto bytes = RandomBytes(size, static_cast<unsigned>(size));
    const std::string path = Write("f.bin", bytes);
    EXPECT_EQ(FileCrc32(Windows(path)), ZlibCrc(bytes.data(), bytes.size()));
  }
}

// The file is written as Servintf.dll and asked for as SERVINTF.DLL, so on a case-sensitive file
// system the name has to be looked up without regard to case.
TEST_F(FileCrc32Test, NamesDifferingOnlyInCaseAreOneFile) {
  const auto bytes = RandomBytes(5000, 7);
  const std::string path = Write("Servintf.dll", bytes);
  EXPECT_EQ(FileCrc32(Windows(dir_) + "\\SERVINTF.DLL"), ZlibCrc(bytes.data(), bytes.size()));
}

TEST_F(FileCrc32Test, FilesThatCannotBeReadAreOpenErrors) {
  const std::string missing = (temp_ / "missing.dll").string();  // in the platform's own form
  ExpectOpenError(missing,
                  "Не удалось открыть файл \"" + missing + "\". Файл или папка не найдены");
  ExpectOpenError(dir_, "Не удалось открыть файл \"" + dir_ + "\". Is a directory");
}

// A TDateTime counts days from 1899-12-30, with the time as the fraction. Zero gives empty text, a
// whole day drops the time, and a bare fraction drops the date. Before the base day the fraction
// still counts forward in the day: -1 - 0.25 = -1.25 is 06:00 on 1899-12-29, not 18:00 the day
// before.
TEST(IsoDateTime, WritesAndReadsBack) {
  const struct {
    TDateTime value;
    const char* text;
  } cases[] = {
      {0, ""},
      {EncodeDate(2023, 5, 5), "2023-05-05"},
      {EncodeDate(2023, 5, 5) + EncodeTime(14, 3, 7, 45), "2023-05-05T14:03:07.045"},
      {EncodeTime(12, 0, 0, 0), "12:00:00.000"},
      {EncodeTime(0, 0, 0, 1), "00:00:00.001"},
      {EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 999), "9999-12-31T23:59:59.999"},
      {EncodeDate(1899, 12, 29), "1899-12-29"},
      {EncodeDate(1899, 12, 29) - EncodeTime(6, 0, 0, 0), "1899-12-29T06:00:00.000"},
      {EncodeDate(1600, 2, 29) - EncodeTime(18, 30, 0, 0), "1600-02-29T18:30:00.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DateTimeToIsoText(c.value), c.text);
    // 1e-9 of a day is about 0.09 ms, so a result one millisecond off fails.
    EXPECT_NEAR(IsoTextToDateTime(c.text), c.value, 1e-9);
  }
}

// The digits after the seconds count milliseconds as a plain integer, as the server reads them.
TEST(IsoDateTime, ReadsShortMillisecondsAsAPlainCount) {
  const TDateTime base = EncodeDate(2023, 5, 5) + EncodeTime(14, 3, 7, 0);
  // One digit is 5 ms, not half a second; likewise .45 and .045 below both mean 45 ms.
  EXPECT_NEAR(IsoTextToDateTime("2023-05-05T14:03:07.5"), base + 5 / kMSecsPerDay, 1e-9);
  EXPECT_NEAR(IsoTextToDateTime("2023-05-05T14:03:07.45"), base + 45 / kMSecsPerDay, 1e-9);
  EXPECT_NEAR(IsoTextToDateTime("2023-05-05T14:03:07.045"), base + 45 / kMSecsPerDay, 1e-9);
  // Separators are not checked.
  EXPECT_NEAR(IsoTextToDateTime("2023/05/05 14.03.07,045"), base + 45 / kMSecsPerDay, 1e-9);
}

// Two stages raise the same ConvertError: text of the wrong shape is quoted in the message, while
// well-formed text with an impossible value gets the encoder's message. The characters ':' and '/'
// stand right beside '9' and '0' in ASCII, so subtracting '0' unchecked would read them as 10 and
// -1.
TEST(IsoDateTime, MalformedTextsFailWithTheirMessage) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"2023-05-05T14:03:07", "\"2023-05-05T14:03:07\" не является датой и временем"},
      {"2023-05-05T14:03:07.0456", "\"2023-05-05T14:03:07.0456\" не является датой и временем"},
      {"2023-5-5", "\"2023-5-5\" не является датой и временем"},
      {"x", "\"x\" не является датой и временем"},
      // Every number field must be digits: none is read as some other value.
      {"2023-05-0:", "\"2023-05-0:\" не является датой и временем"},
      {"20/3-05-05", "\"20/3-05-05\" не является датой и временем"},
      {"12:00:00.0x1", "\"12:00:00.0x1\" не является датой и временем"},
      {"2023-05-05T14:03:07.-5", "\"2023-05-05T14:03:07.-5\" не является датой и временем"},
      {"2023-05-05T14:03:07. 5", "\"2023-05-05T14:03:07. 5\" не является датой и временем"},
      // Impossible values fail in the date and time encoding.
      {"2023-13-01", "Invalid argument to date encode"},
      {"2023-02-29", "Invalid argument to date encode"},
      {"0000-01-01", "Invalid argument to date encode"},
      {"25:00:00.000", "Invalid argument to time encode"},
      {"2023-05-05T23:60:00.000", "Invalid argument to time encode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::ExpectError<ConvertError>([&] { IsoTextToDateTime(c.text); }, c.message);
  }
}

}  // namespace
}  // namespace sarnol
