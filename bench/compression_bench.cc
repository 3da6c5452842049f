// CompressData and the unpacking of a container, on 10 MB of generated task XML, against bare zlib
// doing the same deflate (same settings) and inflate on the same bytes. Then the packing of file
// parts (base64 of 100,000-byte pieces of real executables and libraries in get_file replies): our
// Huffman coder against zlib's Huffman-only deflate and libdeflate at its fastest level, and the
// unpacking of those parts as the client receives them against bare zlib and bare libdeflate.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "client/kernel/codecs/compression.h"
#include "client/kernel/codecs/huffman_deflate.h"

namespace {

// Two inputs are built on first use and then shared: a 10 MB XML text with the container packed
// from it, and a list of base64 file replies. main builds the text and its container first and
// checks that they match, then runs the benchmarks and prints their throughput as ratios to the
// library baselines. The file-part benchmarks all run through PackParts, which also leaves the
// packed totals in g_packed_sizes, so the size table can only be printed after the runs. Results
// are looked up by name, so renaming a benchmark means changing its string in main too.
constexpr std::size_t kPayloadSize = 10'000'000;

// A compare_files reply: one FILE element per file of a client folder, with varied names and
// values.
std::string TaskXml() {
  // The fixed seed gives the same text, and so the same packed size, in every run.
  std::mt19937 gen(7);
  // Gives 0 to bound - 1. The plain remainder, unlike a standard distribution, yields the same
  // values with every standard library.
  const auto next = [&gen](unsigned bound) { return static_cast<unsigned>(gen() % bound); };
  static const char* const kFolders[] = {"", "Данные\\", "bin\\", "reports\\templates\\", "help\\"};
  static const char* const kExt[] = {".dll", ".exe", ".xml", ".fr3", ".chm", ".bpl"};
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<FILES>\r\n";
  char line[256];
  while (xml.size() < kPayloadSize) {
    // Each draw has its own initializer, which fixes the order of the draws. As arguments of
    // snprintf they would be evaluated in an unspecified order, and the text could differ between
    // compilers.
    const char* folder = kFolders[next(5)];
    const unsigned module = next(5000);
    const char* ext = kExt[next(6)];
    const unsigned size = next(20'000'000);
    const unsigned crc = next(0xFFFFFFFFu);
    // Days stop at 28, so the date is valid in every month.
    const unsigned month = 1 + next(12), day = 1 + next(28);
    const unsigned hour = next(24), minute = next(60), second = next(60), msec = next(1000);
    const char* action = next(4) == 0 ? "delete" : "copy";
    std::snprintf(line, sizeof line,
                  "  <FILE name=\"%smodule_%u%s\" size=\"%u\" crc=\"%u\" "
                  "date=\"2023-%02u-%02uT%02u:%02u:%02u.%03u\" action=\"%s\"/>\r\n",
                  folder, module, ext, size, crc, month, day, hour, minute, second, msec, action);
    xml += line;
  }
  // The loop ends at or just past kPayloadSize. Cutting to 10 bytes less leaves room for the
  // closing tag (8 characters and the line break), so the text is exactly 10,000,000 bytes long;
  // the last FILE element may be cut short by this.
  xml.resize(kPayloadSize - 10);
  xml += "</FILES>\r\n";
  return xml;
}

// Generated by the first call, which main makes before any timing; later calls return the same
// string.
const std::string& Payload() {
  static const std::string payload = TaskXml();
  return payload;
}

// CompressData replaces its argument with the packed form, so it works on a copy and Payload()
// stays intact for the comparisons.
const std::string& Container() {
  static const std::string container = [] {
    std::string packed = Payload();
    sarnol::CompressData(packed);
    return packed;
  }();
  return container;
}

// Set-up, output allocation and clean-up all lie inside the loop, so they count towards the
// baseline's time.
void BM_ZlibDeflate(benchmark::State& state) {
  const std::string& in = Payload();
  for (auto _ : state) {
    z_stream z{};
    // Negative window bits select raw deflate, without zlib's header and checksum.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // The bound depends on the settings, so it is asked for after the initialization. With that
    // much room a single deflate call with Z_FINISH can complete the stream, and any result but
    // Z_STREAM_END is an error.
    const uLong bound = deflateBound(&z, in.size());
    // The buffer is left uninitialized, so no time goes into clearing it.
    const auto out = std::make_unique_for_overwrite<Bytef[]>(bound);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.get();
    z.avail_out = static_cast<uInt>(bound);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate failed");
    benchmark::DoNotOptimize(out.get());
    deflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}

void BM_CompressData(benchmark::State& state) {
  for (auto _ : state) {
    // Every iteration needs a fresh unpacked copy, because the call below packs the string in
    // place. The pause keeps that copying out of the measured time.
    state.PauseTiming();
    std::string data = Payload();
    state.ResumeTiming();
    sarnol::CompressData(data);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}

void BM_ZlibInflate(benchmark::State& state) {
  // The raw deflate data between the 16 bytes of magic and header and the 8-byte trailer.
  const std::string& in = Container();
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    const auto out = std::make_unique_for_overwrite<Bytef[]>(kPayloadSize);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + 16));
    // 24 is the 16 bytes in front plus the 8-byte trailer.
    z.avail_in = static_cast<uInt>(in.size() - 24);
    z.next_out = out.get();
    // The output has room for the payload and no more; a stream that unpacked to more would not
    // reach Z_STREAM_END and would be reported.
    z.avail_out = static_cast<uInt>(kPayloadSize);
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.get());
    inflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}

// libdeflate on the same raw deflate data, into a buffer of the payload's size.
void BM_LibdeflateInflate(benchmark::State& state) {
  const std::string& in = Container();
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(kPayloadSize);
    std::size_t got = 0;
    if (libdeflate_deflate_decompress(decompressor, in.data() + 16, in.size() - 24, out.get(),
                                      kPayloadSize, &got) != LIBDEFLATE_SUCCESS) {
      state.SkipWithError("inflate failed");
    }
    benchmark::DoNotOptimize(out.get());
  }
  libdeflate_free_decompressor(decompressor);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}

void BM_ReadResponseData(benchmark::State& state) {
  const std::string& in = Container();
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  // The returned buffer is a temporary that dies at the end of the statement, so each iteration
  // pays for both its allocation and its release.
  for (auto _ : state) benchmark::DoNotOptimize(sarnol::ReadResponseData(bytes).data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}

// File parts as the server sends them: a get_file reply around the base64 of 100,000 bytes, cut
// from real binaries (this program and the libraries it runs with), some 8 MB of parts in all.
constexpr std::size_t kPartSize = 100'000;

// Read and encoded once, on the first call. The set depends on the machine: a library that is not
// at the given path reads as empty and adds no parts.
const std::vector<std::string>& FileParts() {
  static const std::vector<std::string> parts = [] {
    std::vector<std::string> out;
    for (const char* path :
         {"/proc/self/exe", "/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
          "/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "/usr/lib/x86_64-linux-gnu/libz.so.1",
          "/usr/lib/x86_64-linux-gnu/libdeflate.so.0", "/usr/lib/x86_64-linux-gnu/libc.so.6"}) {
      std::ifstream file(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)), {});
      // At most 20 parts come from one file, and its last part may be shorter than kPartSize.
      for (std::size_t at = 0; at < bytes.size() && at < 2'000'000; at += kPartSize) {
        const std::size_t size = std::min(kPartSize, bytes.size() - at);
        // Base64 turns every 3 bytes, or a rest of 1 or 2, into 4 characters: 100,000 bytes give 4
        // * 33,334 = 133,336. The extra byte is for the terminating NUL that EVP_EncodeBlock
        // writes but leaves out of its result, so the resize drops it again.
        std::string text(4 * ((size + 2) / 3) + 1, '\0');
        text.resize(static_cast<std::size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(text.data()),
            reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(size))));
        // part_size is the number of raw bytes, not the length of the base64 text.
        out.push_back("<CLIENTUPDATE part_size=\"" + std::to_string(size) +
                      "\" finished=\"0\" time=\"2024-05-01T10:20:30.000\"><FILE>" + text +
                      "</FILE></CLIENTUPDATE>");
      }
    }
    return out;
  }();
  return parts;
}

// Counts the whole replies, markup and base64 included, since that is what the coders get as
// input.
std::size_t FilePartBytes() {
  std::size_t total = 0;
  for (const std::string& part : FileParts()) total += part.size();
  return total;
}

// Packed size of every part by the last run of each coder, for the size lines at the end.
std::map<std::string, std::size_t> g_packed_sizes;

// Packs every part with `pack(in, size, out, capacity)` returning the bytes written (0: failed).
template <class Pack>
void PackParts(benchmark::State& state, const char* name, std::size_t bound, Pack pack) {
  const std::vector<std::string>& parts = FileParts();
  // One output buffer serves all parts and is allocated before timing starts; each part overwrites
  // the one before.
  std::vector<std::uint8_t> out(bound);
  std::size_t packed = 0;
  for (auto _ : state) {
    // Restarted in each iteration, so the total stored below is that of one pass over the parts,
    // however many iterations ran.
    packed = 0;
    for (const std::string& part : parts) {
      const std::size_t n =
          pack(reinterpret_cast<const std::uint8_t*>(part.data()), part.size(), out.data(), bound);
      if (n == 0) state.SkipWithError("packing failed");
      packed += n;
      benchmark::DoNotOptimize(out.data());
    }
  }
  g_packed_sizes[name] = packed;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FilePartBytes()));
}

// A full part is 133,336 characters of base64 plus a short wrapper, and the bound of 265,536 is
// nearly twice that. It grows with kPartSize.
constexpr std::size_t kPartBound = 2 * kPartSize + 65536;

void BM_PartsHuffmanDeflate(benchmark::State& state) {
  PackParts(state, "HuffmanDeflate", kPartBound,
            [](const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t) {
              // The coder is not told the capacity, so kPartBound alone has to guarantee that its
              // output fits.
              return sarnol::HuffmanDeflate(in, size, out);
            });
}

// zlib's Huffman-only deflate (raw, memory level 9), its state reused from part to part.
void BM_PartsZlibHuffmanOnly(benchmark::State& state) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 9, Z_HUFFMAN_ONLY);
  PackParts(state, "zlib Z_HUFFMAN_ONLY", kPartBound,
            [&z](const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t cap) {
              // A finished stream takes no more input until it is reset; the reset keeps the
              // memory and settings and sets total_out back to 0. z is captured by reference
              // because zlib's internal state points back to this very structure.
              deflateReset(&z);
              z.next_in = const_cast<Bytef*>(in);
              z.avail_in = static_cast<uInt>(size);
              z.next_out = out;
              z.avail_out = static_cast<uInt>(cap);
              return deflate(&z, Z_FINISH) == Z_STREAM_END ? std::size_t{z.total_out} : 0;
            });
  deflateEnd(&z);
}

// libdeflate at level 1, its fastest, with one compressor for all parts.
void BM_PartsLibdeflateLevel1(benchmark::State& state) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
  PackParts(
      state, "libdeflate level 1", kPartBound,
      [compressor](const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t cap) {
        // Returns 0 when the output does not fit, which is what PackParts takes as failure.
        return libdeflate_deflate_compress(compressor, in, size, out, cap);
      });
  libdeflate_free_compressor(compressor);
}

// The whole container as the server packs a part.
void BM_PartsCompressDataFastest(benchmark::State& state) {
  PackParts(state, "CompressData kFastest", 0,
            [](const std::uint8_t* in, std::size_t size, std::uint8_t*, std::size_t) {
              std::string data(reinterpret_cast<const char*>(in), size);
              sarnol::CompressData(data, sarnol::PackEffort::kFastest);
              return data.size();
            });
}

// The parts packed as the server packs them (CompressData kFastest), for the unpacking cases.
const std::vector<std::string>& PackedParts() {
  static const std::vector<std::string> packed = [] {
    std::vector<std::string> out;
    for (std::string part : FileParts()) {
      sarnol::CompressData(part, sarnol::PackEffort::kFastest);
      out.push_back(std::move(part));
    }
    return out;
  }();
  return packed;
}

// Inflates the raw deflate data of every packed part (between the 16 bytes of magic and header and
// the 8-byte trailer) with `inflate(in, size, out, capacity)`, false when it fails.
template <class Inflate>
void InflateParts(benchmark::State& state, Inflate inflate) {
  const std::vector<std::string>& packed = PackedParts();
  std::vector<std::uint8_t> out(kPartBound);
  for (auto _ : state) {
    for (const std::string& part : packed) {
      if (!inflate(reinterpret_cast<const std::uint8_t*>(part.data()) + 16, part.size() - 24,
                   out.data(), out.size())) {
        state.SkipWithError("inflate failed");
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FilePartBytes()));
}

// zlib's inflate, its state reused from part to part.
void BM_PartsZlibInflate(benchmark::State& state) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  InflateParts(state,
               [&z](const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t cap) {
                 inflateReset(&z);
                 z.next_in = const_cast<Bytef*>(in);
                 z.avail_in = static_cast<uInt>(size);
                 z.next_out = out;
                 z.avail_out = static_cast<uInt>(cap);
                 return inflate(&z, Z_FINISH) == Z_STREAM_END;
               });
  inflateEnd(&z);
}

// libdeflate, one decompressor for all parts.
void BM_PartsLibdeflateInflate(benchmark::State& state) {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  InflateParts(state, [decompressor](const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                                     std::size_t cap) {
    std::size_t got = 0;
    return libdeflate_deflate_decompress(decompressor, in, size, out, cap, &got) ==
           LIBDEFLATE_SUCCESS;
  });
  libdeflate_free_decompressor(decompressor);
}

// The whole unpacking of each packed part as the client receives it, under a reply-size limit.
void BM_PartsReadResponseData(benchmark::State& state) {
  const std::vector<std::string>& packed = PackedParts();
  for (auto _ : state) {
    for (const std::string& part : packed) {
      const std::span bytes(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
      benchmark::DoNotOptimize(sarnol::ReadResponseData(bytes, 64u << 20).data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FilePartBytes()));
}

BENCHMARK(BM_PartsHuffmanDeflate)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_PartsZlibHuffmanOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_PartsLibdeflateLevel1)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_PartsCompressDataFastest)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK(BM_ZlibDeflate)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_CompressData)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond)->Repetitions(9)->UseRealTime();
BENCHMARK(BM_ReadResponseData)->Unit(benchmark::kMillisecond)->Repetitions(9)->UseRealTime();
BENCHMARK(BM_LibdeflateInflate)->Unit(benchmark::kMillisecond)->Repetitions(9)->UseRealTime();
BENCHMARK(BM_PartsZlibInflate)->Unit(benchmark::kMillisecond)->Repetitions(9)->UseRealTime();
BENCHMARK(BM_PartsLibdeflateInflate)->Unit(benchmark::kMillisecond)->Repetitions(9)->UseRealTime();
BENCHMARK(BM_PartsReadResponseData)->Unit(benchmark::kMillisecond)->Repetitions(9)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::string& payload = Payload();
  const std::string& container = Container();
  const auto unpacked = sarnol::ReadResponseData(
      std::span(reinterpret_cast<const std::uint8_t*>(container.data()), container.size()));
  const bool same = std::string(unpacked.begin(), unpacked.end()) + "\r\n" == payload;
  std::printf("10 MB of task XML packs to %.1f%%; unpacks to the same text: %s\n",
              100.0 * static_cast<double>(container.size()) / static_cast<double>(payload.size()),
              same ? "yes" : "NO");

  sarnol::bench::MinTimeReporter reporter;
  sarnol::bench::RunInterleaved(argc, argv, reporter);
  // The goal is at most 1.1 times bare zlib's time, i.e. at least 1/1.1 of its throughput.
  sarnol::bench::PrintRatio(reporter, "CompressData / bare zlib deflate throughput",
                            "BM_ZlibDeflate", "BM_CompressData", 1 / 1.1);
  sarnol::bench::PrintRatio(reporter, "unpack / bare zlib inflate throughput", "BM_ZlibInflate",
                            "BM_ReadResponseData", 1 / 1.1);
  sarnol::bench::PrintRatio(reporter, "bare libdeflate / bare zlib inflate throughput",
                            "BM_ZlibInflate", "BM_LibdeflateInflate", 1);
  sarnol::bench::PrintRatio(reporter, "unpack / bare libdeflate inflate throughput",
                            "BM_LibdeflateInflate", "BM_ReadResponseData", 1 / 1.1);

  const double part_bytes = static_cast<double>(FilePartBytes());
  std::printf("file parts: %zu replies, %.0f bytes\n", FileParts().size(), part_bytes);
  const struct {
    const char* name;
    const char* bench;
  } coders[] = {{"HuffmanDeflate", "BM_PartsHuffmanDeflate"},
                {"zlib Z_HUFFMAN_ONLY", "BM_PartsZlibHuffmanOnly"},
                {"libdeflate level 1", "BM_PartsLibdeflateLevel1"},
                {"CompressData kFastest", "BM_PartsCompressDataFastest"}};
  for (const auto& coder : coders) {
    const double seconds = reporter.Seconds(coder.bench);
    std::printf("%-22s %8.1f MB/s  packed to %5.1f%%\n", coder.name,
                seconds > 0 ? part_bytes / seconds / 1e6 : 0.0,
                100.0 * static_cast<double>(g_packed_sizes[coder.name]) / part_bytes);
  }
  sarnol::bench::PrintRatio(reporter, "file parts, HuffmanDeflate / zlib Huffman-only throughput",
                            "BM_PartsZlibHuffmanOnly", "BM_PartsHuffmanDeflate", 2);
  sarnol::bench::PrintRatio(reporter, "file parts, HuffmanDeflate / libdeflate level 1 throughput",
                            "BM_PartsLibdeflateLevel1", "BM_PartsHuffmanDeflate", 2);
  sarnol::bench::PrintRatio(reporter, "file parts, bare libdeflate / bare zlib inflate throughput",
                            "BM_PartsZlibInflate", "BM_PartsLibdeflateInflate", 1);
  sarnol::bench::PrintRatio(reporter, "file parts, unpack / bare zlib inflate throughput",
                            "BM_PartsZlibInflate", "BM_PartsReadResponseData", 1 / 1.1);
  return same ? 0 : 1;
}
