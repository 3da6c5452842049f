// CompressData and the unpacking of a container, on 10 MB of generated task XML, against bare zlib
// doing the same deflate (same settings) and inflate on the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "client/kernel/codecs/compression.h"

namespace {

constexpr std::size_t kPayloadSize = 10'000'000;

// A compare_files reply: one FILE element per file of a client folder, with varied names and
// values.
std::string TaskXml() {
  std::mt19937 gen(7);
  const auto next = [&gen](unsigned bound) { return static_cast<unsigned>(gen() % bound); };
  static const char* const kFolders[] = {"", "Данные\\", "bin\\", "reports\\templates\\", "help\\"};
  static const char* const kExt[] = {".dll", ".exe", ".xml", ".fr3", ".chm", ".bpl"};
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<FILES>\r\n";
  char line[256];
  while (xml.size() < kPayloadSize) {
    const char* folder = kFolders[next(5)];
    const unsigned module = next(5000);
    const char* ext = kExt[next(6)];
    const unsigned size = next(20'000'000);
    const unsigned crc = next(0xFFFFFFFFu);
    const unsigned month = 1 + next(12), day = 1 + next(28);
    const unsigned hour = next(24), minute = next(60), second = next(60), msec = next(1000);
    const char* action = next(4) == 0 ? "delete" : "copy";
    std::snprintf(line, sizeof line,
                  "  <FILE name=\"%smodule_%u%s\" size=\"%u\" crc=\"%u\" "
                  "date=\"2023-%02u-%02uT%02u:%02u:%02u.%03u\" action=\"%s\"/>\r\n",
                  folder, module, ext, size, crc, month, day, hour, minute, second, msec, action);
    xml += line;
  }
  xml.resize(kPayloadSize - 10);
  xml += "</FILES>\r\n";
  return xml;
}

const std::string& Payload() {
  static const std::string payload = TaskXml();
  return payload;
}

const std::string& Container() {
  static const std::string container = [] {
    std::string packed = Payload();
    sarnol::CompressData(packed);
    return packed;
  }();
  return container;
}

void BM_ZlibDeflate(benchmark::State& state) {
  const std::string& in = Payload();
  for (auto _ : state) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    const uLong bound = deflateBound(&z, in.size());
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
    z.avail_in = static_cast<uInt>(in.size() - 24);
    z.next_out = out.get();
    z.avail_out = static_cast<uInt>(kPayloadSize);
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.get());
    inflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}

void BM_ReadResponseData(benchmark::State& state) {
  const std::string& in = Container();
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  for (auto _ : state) benchmark::DoNotOptimize(sarnol::ReadResponseData(bytes).data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}

BENCHMARK(BM_ZlibDeflate)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_CompressData)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond)->Repetitions(9)->UseRealTime();
BENCHMARK(BM_ReadResponseData)->Unit(benchmark::kMillisecond)->Repetitions(9)->UseRealTime();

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
  return same ? 0 : 1;
}
