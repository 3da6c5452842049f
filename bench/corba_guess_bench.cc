// Guessing sessions at the CORBA front of the reference server (the program appserver, a process
// of its own) from one address over several connections, with 1,000 sessions open: the guesses
// answered per second, against the rate of calls of a real session (the baseline, measured first),
// and the expected time to a hit: a guess must name the low 32 bits of an open session's number
// and its 128-bit secret. The time it would take if the number alone decided is printed beside
// it. Then the server's peak memory while 16 calls without a session, of 60 MiB each, arrive at
// once (each is refused before it is unpacked or parsed). Settings from the environment:
// CORBA_GUESS_BENCH_SECONDS (10), _CONNECTIONS (8), _SESSIONS (1000).
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_processes.h"
#include "bench/bench_settings.h"
#include "bench/client_tree.h"
#include "client/kernel/codecs/digests.h"
#include "idl/appserver.hh"
#include "tests/support/loopback_port.h"

namespace sarnol::bench {
namespace {

const std::uint64_t kSeconds = Setting("CORBA_GUESS_BENCH_SECONDS", 10);
const std::uint64_t kConnections = Setting("CORBA_GUESS_BENCH_CONNECTIONS", 8);
const std::uint64_t kSessions = Setting("CORBA_GUESS_BENCH_SESSIONS", 1000);

Sarnol::Octets Bytes(const std::string& text) {
  Sarnol::Octets bytes;
  bytes.length(static_cast<CORBA::ULong>(text.size()));
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<CORBA::Octet>(text[i]);
  return bytes;
}

struct Tally {
  std::atomic<std::uint64_t> answered{0};  // looked up and found unknown (or, for a real key, open)
  std::atomic<std::uint64_t> refused{0};   // refused unlooked at
  std::atomic<std::uint64_t> hits{0};      // a guess that found a session
};

// Touch calls from `connections` threads for `seconds`, each with the key `make` gives; the
// calls per second answered.
template <class MakeKey>
double Run(Sarnol::SessionProvider_ptr provider, std::uint64_t connections, std::uint64_t seconds,
           MakeKey make, Tally& tally) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        try {
          if (provider->Touch(make())) ++tally.hits;
          ++tally.answered;
        } catch (const CORBA::NO_RESOURCES&) {
          ++tally.refused;
        } catch (const CORBA::Exception& e) {
          std::fprintf(stderr, "call failed: %s\n", e._name());
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return static_cast<double>(tally.answered) / static_cast<double>(seconds);
}

std::string Duration(double seconds) {
  char text[64];
  if (seconds < 120) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 3 * 86400) {
    std::snprintf(text, sizeof text, "%.1f h", seconds / 3600);
  } else {
    std::snprintf(text, sizeof text, "%.3g years", seconds / (365.25 * 86400));
  }
  return text;
}

}  // namespace
}  // namespace sarnol::bench

int main() {
  using namespace sarnol;
  using namespace sarnol::bench;
  BenchFolder folder("corba_guess_bench");
  const std::string root = folder.path().string();
  if (!Succeeded(Spawn({CU_APPSERVER, "--make-demo-release", root}))) {
    std::fprintf(stderr, "the demo release was not written\n");
    return 1;
  }
  const int corba_port = testing::UnusedLoopbackPort();
  AppServerProcess server(
      CU_APPSERVER, root + "/appserver.ini",
      {"--port", "0", "--corba-port", std::to_string(corba_port), "--log", root + "/requests.log"});
  const std::string connections = std::to_string(kConnections + 4);
  const char* options[][2] = {{"maxGIOPConnectionPerServer", connections.c_str()},
                              {"giopMaxMsgSize", "134217728"},
                              {nullptr, nullptr}};
  char program[] = "corba_guess_bench";
  char* argv[] = {program, nullptr};
  int argc = 1;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "omniORB4", options);
  const std::string location = "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(corba_port) + "/";
  CORBA::Object_var object = orb->string_to_object((location + "TransactEngine").c_str());
  Sarnol::TransactEngine_var engine = Sarnol::TransactEngine::_narrow(object);
  object = orb->string_to_object((location + "SessionProvider").c_str());
  Sarnol::SessionProvider_var provider = Sarnol::SessionProvider::_narrow(object);

  const Sarnol::Octets login =
      Bytes("<SESSIONPROVIDER action=\"login\" LOGIN=\"nobody\" PASSWORD=\"" + PasswordDigest("") +
            "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>");
  Sarnol::SessionKey owner{};
  for (std::uint64_t i = 0; i < kSessions; ++i) {
    Sarnol::SessionKey opened{};
    Sarnol::Octets_var reply = engine->ProcessRequest(Sarnol::SessionKey{}, login, opened);
    if (opened.id == 0) {
      std::fprintf(stderr, "login %llu opened no session\n", static_cast<unsigned long long>(i));
      return 1;
    }
    owner = opened;
  }
  std::printf("%llu sessions open; %llu connections from 127.0.0.1, %llu s each run\n",
              static_cast<unsigned long long>(kSessions),
              static_cast<unsigned long long>(kConnections),
              static_cast<unsigned long long>(kSeconds));

  Tally real;
  const double baseline = Run(
      provider.in(), kConnections, kSeconds, [&] { return owner; }, real);
  std::printf("calls of a real session: %.0f per second\n", baseline);

  Tally guesses;
  const double rate = Run(
      provider.in(), kConnections, kSeconds,
      [] {
        Sarnol::SessionKey key{};
        std::uint32_t low = 0;
        RAND_bytes(reinterpret_cast<unsigned char*>(&low), sizeof low);
        key.id = low == 0 ? 1 : low;
        RAND_bytes(reinterpret_cast<unsigned char*>(key.secret), sizeof key.secret);
        return key;
      },
      guesses);
  std::printf(
      "guesses answered: %.1f per second (%.2g of the real session's rate), refused "
      "unlooked at: %.0f per second, hits: %llu\n",
      rate, baseline > 0 ? rate / baseline : 0.0,
      static_cast<double>(guesses.refused) / static_cast<double>(kSeconds),
      static_cast<unsigned long long>(guesses.hits.load()));
  // A guess hits with the chance sessions / 2^32 (the number) times 2^-128 (the secret).
  const double number_only = std::ldexp(1.0, 32) / static_cast<double>(kSessions) / rate;
  const double with_secret = number_only * std::ldexp(1.0, 128);
  std::printf(
      "expected time to a hit with %llu sessions open: %s (by the number alone it would "
      "be %s)\n",
      static_cast<unsigned long long>(kSessions), Duration(with_secret).c_str(),
      Duration(number_only).c_str());

  // 16 calls without a session at once, 60 MiB each.
  const double before = server.PeakMiB();
  Sarnol::Octets large;
  large.length(60u << 20);
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int i = 0; i < 16; ++i) {
    senders.emplace_back([&] {
      try {
        Sarnol::SessionKey opened{};
        Sarnol::Octets_var reply = engine->ProcessRequest(Sarnol::SessionKey{}, large, opened);
        const std::string text(reinterpret_cast<const char*>(reply->get_buffer()), reply->length());
        if (text.find("Запрос без сессии больше допустимого") != std::string::npos) ++refused;
      } catch (const CORBA::Exception& e) {
        std::fprintf(stderr, "a large call failed: %s\n", e._name());
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  std::printf(
      "16 calls of 60 MiB without a session at once: %d refused unread; the server's peak "
      "memory %.0f MiB (%.0f MiB before)\n",
      refused.load(), server.PeakMiB(), before);
  return guesses.hits == 0 ? 0 : 1;
}
