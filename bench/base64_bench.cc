// Decoding a file part of the server update: a 100,000-byte part as base64 inside an XML reply.
// Baselines, measured in the same run: OpenSSL's EVP_DecodeBlock for the decoder, and a bare
// pugixml parse plus EVP_DecodeBlock for the whole reply.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <pugixml.hpp>
#include <random>
#include <string>
#include <vector>

#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/base64.h"

namespace {

using sarnol::Base64ToBytes;

// Not a multiple of 3: 100,000 = 3 * 33,333 + 1, so the encoded text ends in two padding
// characters and the decoders have to handle them.
constexpr size_t kPartSize = 100000;

// The fixed seed makes every call return the same bytes, which lets the benchmarks compare a
// decoded text with a fresh call.
std::vector<std::uint8_t> PartBytes() {
  std::vector<std::uint8_t> bytes(kPartSize);
  std::mt19937 random(1);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// A line length of 0 gives one unbroken line. Otherwise CR LF follows every piece, the last one
// included: at 76 characters, 133,336 become 1,755 lines, the last of 32 characters.
std::string Encoded(size_t line_length) {
  const std::vector<std::uint8_t> bytes = PartBytes();
  // The extra byte is for the terminating zero that EVP_EncodeBlock writes. The resize to the
  // returned length, here 133,336 of 133,337, drops it again.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                  bytes.data(), static_cast<int>(bytes.size()))));
  if (line_length == 0) return text;
  std::string lines;
  for (size_t i = 0; i < text.size(); i += line_length)
    lines += text.substr(i, line_length) + "\r\n";
  return lines;
}

std::string Reply() {
  return "<RESULT name=\"MainController.exe\" part=\"3\" parts=\"12\"><DATA><![CDATA[" +
         Encoded(0) + "]]></DATA></RESULT>";
}

// EVP_DecodeBlock takes no line breaks and returns the padding as zero bytes.
std::vector<std::uint8_t> EvpDecode(const std::string& text) {
  // Four characters give three bytes, so 133,336 characters need room for 100,002. The text length
  // has to be a multiple of 4, or EVP_DecodeBlock reports an error.
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) std::abort();
  // Each trailing equals sign stands for one zero byte too many: 100,002 less two gives the
  // 100,000 real bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --n;
  out.resize(static_cast<size_t>(n));
  return out;
}

void BM_EvpDecodeBlock(benchmark::State& state) {
  const std::string text = Encoded(0);
  for (auto _ : state) benchmark::DoNotOptimize(EvpDecode(text));
  // The rate counts decoded bytes, not base64 characters, in all five benchmarks, which keeps
  // their figures comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartSize));
}

void BM_Base64ToBytes(benchmark::State& state) {
  const std::string text = Encoded(0);
  // Checked once before timing, so a decoder that returns wrong bytes ends the run and yields no
  // figure.
  if (Base64ToBytes(text) != PartBytes()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(Base64ToBytes(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartSize));
}

void BM_Base64ToBytesLines(benchmark::State& state) {
  const std::string text = Encoded(76);
  if (Base64ToBytes(text) != PartBytes()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(Base64ToBytes(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartSize));
}

void BM_PugixmlAndEvpReply(benchmark::State& state) {
  const std::string reply = Reply();
  for (auto _ : state) {
    // The document is built and destroyed in every iteration, so its allocations count towards the
    // baseline as they do for the parsed element in BM_ReplyPart.
    pugi::xml_document document;
    document.load_buffer(reply.data(), reply.size(), pugi::parse_default, pugi::encoding_utf8);
    benchmark::DoNotOptimize(
        EvpDecode(document.document_element().child("DATA").first_child().value()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartSize));
}

// Times the full path of a received part: parsing the reply, taking the text of DATA and decoding
// it.
void BM_ReplyPart(benchmark::State& state) {
  const std::string reply = Reply();
  for (auto _ : state) {
    const sarnol::XmlElement root = sarnol::ElementFromText(reply, true);
    benchmark::DoNotOptimize(Base64ToBytes(sarnol::GetChildCData(root, "DATA")));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartSize));
}

BENCHMARK(BM_EvpDecodeBlock);
BENCHMARK(BM_Base64ToBytes);
BENCHMARK(BM_Base64ToBytesLines);
BENCHMARK(BM_PugixmlAndEvpReply);
BENCHMARK(BM_ReplyPart);

// Keeps the time per iteration of every benchmark for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // This is CPU time per iteration in the run's own time unit. No benchmark here sets a unit, so
    // the times can be divided directly. A later run of the same name replaces the earlier one.
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
  }
  // Time over time, so 2.00 means twice as slow as the baseline. at() throws std::out_of_range for
  // a name that was not run, and the ratios in main need all five benchmarks.
  double Ratio(const std::string& name, const std::string& baseline) const {
    return times_.at(name) / times_.at(baseline);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("ratio Base64ToBytes / EVP_DecodeBlock: %.2f\n",
              reporter.Ratio("BM_Base64ToBytes", "BM_EvpDecodeBlock"));
  std::printf("ratio Base64ToBytes with line breaks / EVP_DecodeBlock: %.2f\n",
              reporter.Ratio("BM_Base64ToBytesLines", "BM_EvpDecodeBlock"));
  std::printf(
      "ratio reply part (ElementFromText, GetChildCData, Base64ToBytes) / "
      "pugixml + EVP_DecodeBlock: %.2f\n",
      reporter.Ratio("BM_ReplyPart", "BM_PugixmlAndEvpReply"));
  benchmark::Shutdown();
  return 0;
}
