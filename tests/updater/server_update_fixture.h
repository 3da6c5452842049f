// What the tests of the update from the server share: a client folder of real files, a session
// opened over a scripted transport that answers each task in turn, and the replies that the server
// gives to the inventory and to get_file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/base/ini_file.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/session/n_server.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "client/updater/6_update/server_update.h"
#include "tests/kernel/support/scripted_session.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol::testing {

constexpr std::int64_t kOld = 1600000000111000000;
// 2023-11-15 01:13:20.222 in Moscow.
constexpr std::int64_t kListed = 1700000000222000000;

// CLIENT takes the libraries of the root and the reports; EXTRA, which the updates leave out, the
// help.
constexpr char kDescription[] =
    "<RESOURCELIST><RESOURCE><RESOURCE NAME='CLIENT' REQUIRED='1'><ITEM><ITEM PATH='*.dll'/>"
    "<ITEM PATH='Reports\\*.fr3'/></ITEM></RESOURCE><RESOURCE NAME='EXTRA'><ITEM>"
    "<ITEM PATH='*.chm'/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>";

inline std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// A reply to get_file; part_size -1 means the length of the bytes.
inline std::string Part(std::string_view bytes, const char* finished = "1",
                        const char* time = "2024-03-01T10:20:31.500", long part_size = -1) {
  const long size = part_size < 0 ? static_cast<long>(bytes.size()) : part_size;
  return "<CLIENTUPDATE part_size=\"" + std::to_string(size) + "\" finished=\"" + finished +
         "\" time=\"" + time + "\"><FILE>" + Base64(bytes) + "</FILE></CLIENTUPDATE>";
}

inline std::string CrcText(std::string_view bytes) {
  return std::to_string(Crc32Update(0, bytes.data(), bytes.size()));
}

// The client folder before every update of these tests.
inline const std::map<std::string, std::string> kClient = {{"servintf.dll", "library in use"},
                                                           {"a.dll", "old a"},
                                                           {"gone.dll", "old gone"},
                                                           {"Reports/r.fr3", "old report"},
                                                           {"help.chm", "help"}};

class ServerUpdateTest : public UpdaterTest {
 public:
  using Files = std::map<std::string, std::string>;

 protected:
  ServerUpdateTest() {
    SetAsideFileWait([](int) {});
    transport_ = MakeComObject<ScriptedTransport>();
    // One request after another, the order of the scripted replies.
    RegisterTransport("CORBA", [this](const IniFile*) { return ComPtr<IServIntf>(transport_); });
    const IniFile ini = IniFile::FromText("[SERVER]\nParallelRequests=1\nInteractive=0\n");
    NServer()->Init(&ini);
    transport_->Reply("<SESSIONPROVIDER/>");
    transport_->Reply("<SESSIONPROVIDER SESSION_ID=\"42\"/>");
    NServer()->OpenNoBody();
    transport_->calls.clear();
    for (const auto& [name, content] : kClient) client_.Write(name, content, kOld);
  }
  ~ServerUpdateTest() override {
    fs::SetFaultHook({});
    transport_->answers.clear();
    NServer()->Done();
    RegisterDefaultTransports();
    SetAsideFileWait({});
    TUpdaterTransaction::GlobalFreeInstance();
  }

  void Update(const std::string& folder) {
    ServerUpdate({"CLIENT"}, ElementFromText(kDescription, true), folder);
  }
  void Update() { Update(client_.Win()); }

  // The tasks sent, each as XML without the attributes that the job execution adds.
  std::vector<std::string> Tasks() const {
    std::vector<std::string> tasks;
    for (const std::string& text : transport_->Tasks()) {
      const XmlElement task = ElementFromText(text, true);
      task.RemoveAttribute("zip_result");
      task.RemoveAttribute("TRUST_CODE");
      tasks.push_back(task.Xml());
    }
    return tasks;
  }
  // The get_file requests sent, as "name@offset".
  std::vector<std::string> Requests() const {
    std::vector<std::string> requests;
    for (const std::string& text : transport_->Tasks()) {
      const XmlElement task = ElementFromText(text, true);
      if (task.Attribute("action") != "get_file") continue;
      requests.push_back(task.Attribute("file_name").value_or("?") + "@" +
                         task.Attribute("offset").value_or("?"));
    }
    return requests;
  }

  // Every file of the client folder and its content.
  Files Contents() const {
    Files files;
    for (const auto& [name, state] : client_.Snapshot()) files[name] = state.content;
    return files;
  }

  ScratchFolder client_;
  ComPtr<ScriptedTransport> transport_;
};

}  // namespace sarnol::testing
