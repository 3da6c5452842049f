/*
 * Drives the delivery of server replies that carry data packets, either inline as base64 or
 * fetched part by part from a test server, and checks the files the callback gets to see. The
 * fixture serves the parts from transfers_ and turns the recorded calls back into short request
 * strings, so a test can compare a whole conversation. Packet files live as long as the result
 * unless the callback saves them, and a reply that cannot be read must fail before the callback
 * and leave no file. The last tests call the part reader and the unique-file maker directly,
 * without a server.
 */
#include "client/kernel/session/exec_xml_result.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/job_manager.h"
#include "client/platform/runtime/scope_exit.h"
#include "tests/kernel/support/task_server.h"
#include "tests/support/expect_error.h"

namespace sarnol {
namespace {

using testing::EncodeBase64;
using testing::ExpectError;
using testing::Raised;
using testing::TaskCall;
using testing::TaskReply;

// Takes the Windows form of a path, as the results give it, and reads in binary so that bytes
// compare exactly. A path that cannot be opened gives an empty string.
std::string FileText(const std::string& windows_path) {
  std::ifstream in(fs::NativePath(windows_path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bytes of every value, in a pattern that a shifted or dropped part would break.
std::string PacketBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // i * 7 alone repeats every 256 bytes, and a part of 16384 bytes is a multiple of that, so
  // swapped parts would look alike. The i / 251 term breaks the period: with seed 1, byte 0 is 1
  // but byte 256 is 2.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
  return bytes;
}

std::string InCData(const std::string& ident, const std::string& bytes) {
  return "<file data_packet_ident=\"" + ident + "\" transfer_type=\"in_cdata\"><![CDATA[" +
         EncodeBase64(bytes) + "]]></file>";
}

// Carries no bytes, only the id under which the client must ask the server for them.
std::string ByTransfer(const std::string& ident, const std::string& transfer_id) {
  return "<file data_packet_ident=\"" + ident +
         "\" transfer_type=\"by_file_transfer_id\" file_transfer_id=\"" + transfer_id + "\"/>";
}

// The session against a server that keeps packets for part-by-part transfer.
class TaskResultTest : public testing::TaskSessionTest {
 protected:
  // The handler reads the fixture's members at each call, so a test can change them after SetUp.
  void SetUp() override {
    TaskSessionTest::SetUp();
    server_.SetHandler([this](const TaskCall& call) { return ServePart(call); });
  }

  // The server's side of getPart and dropPart; break_part, when set, answers a part instead.
  TaskReply ServePart(const TaskCall& call) {
    // A part request run as job 5, complete at its first poll.
    if (call.method == "job_get_status") {
      return {
          "<JOB><status global_work_amount=\"1\" global_completion_status=\"1\" "
          "global_task_name=\"\" local_work_amount=\"0\" local_completion_status=\"0\" "
          "local_task_name=\"\"/></JOB>"};
    }
    // Outcome of the part request that was run as a job: a valid but empty part.
    if (call.method == "job_fetch") return {"<P file_body_part_length=\"0\"/>"};
    const XmlElement task = call.Task();
    // Answered ahead of the name check below, which would turn a heartbeat into a status 500.
    if (task && task.Name() == "HEART_BEAT") return {"<HEART_BEAT/>"};
    // Only getPart becomes a job; the two job methods above then answer its polls.
    if (part_as_job_ && task && task.Attribute("action") == "getPart") return {"job started:5"};
    if (!task || task.Name() != "STOREDATAONCLIENTINFILEPROCESSOR") return {"", 500};
    const std::string id = task.Attribute("file_transfer_id").value_or("");
    if (task.Attribute("action") == "dropPart") return {"<STOREDATAONCLIENTINFILEPROCESSOR/>"};
    // Positions count from 1, so the first part is asked for with from=1.
    const long long from = std::stoll(task.Attribute("from").value_or("0"));
    const int length = std::stoi(task.Attribute("length").value_or("0"));
    // Counts over all transfers and before the comparison, so break_at_ = 2 breaks the second
    // part.
    ++parts_served_;
    if (break_part_ && parts_served_ == break_at_) return break_part_(from);
    const std::string& data = transfers_.at(id);
    // With 40000 bytes, from=32769 yields the last 7232 and from=40001 yields none, which tells
    // the client that the transfer is over. The comparison also keeps substr from throwing on a
    // position past the end.
    const std::string part =
        static_cast<std::size_t>(from - 1) < data.size() ? data.substr(from - 1, length) : "";
    // The length is that of the raw bytes, not of their base64 text.
    return {"<STOREDATAONCLIENTINFILEPROCESSOR file_body_part_length=\"" +
            std::to_string(part.size()) + "\"><![CDATA[" + EncodeBase64(part) +
            "]]></STOREDATAONCLIENTINFILEPROCESSOR>"};
  }

  // The requests of the transfers: "getPart <id> <from>" and "dropPart <id>".
  std::vector<std::string> Transfers() const {
    std::vector<std::string> requests;
    for (const TaskCall& call : server_.Calls()) {
      const XmlElement task = call.Task();
      // Calls without a task, such as job polls, are not part of the conversation.
      if (!task) continue;
      std::string request = task.Attribute("action").value_or("") + " " +
                            task.Attribute("file_transfer_id").value_or("");
      // dropPart has no position, so its entry ends with the id.
      if (task.HasAttribute("from")) request += " " + *task.Attribute("from");
      requests.push_back(request);
    }
    return requests;
  }

  // Delivers the reply to a callback that runs `inspect`; counts the calls.
  void Deliver(const std::string& reply, const std::function<void(IExecXMLResult&)>& inspect) {
    // Stays null to deliver the reply as a success.
    std::unique_ptr<ENError> ex;
    DeliverResult(reply, ex, true, [&](IExecXMLResult& result, std::unique_ptr<ENError>& error) {
      // Counted because the expectations inside a callback prove nothing unless it has run; the
      // tests check the count afterwards.
      ++callbacks_;
      EXPECT_FALSE(error);
      inspect(result);
    });
  }

  // Full contents of the packets by transfer id.
  std::map<std::string, std::string> transfers_;
  // Running count of getPart requests; a test that loops over cases has to reset it.
  int parts_served_ = 0;
  // Number of the part to break, counted from 1, so 0 matches none.
  int break_at_ = 0;
  // Gets the position asked for and returns the reply to send in place of the part.
  std::function<TaskReply(long long from)> break_part_;
  bool part_as_job_ = false;
  int callbacks_ = 0;
};

TEST_F(TaskResultTest, BothTransferTypesArriveInTheirOwnFilesAndGoWithTheResult) {
  const std::string small = PacketBytes(1000, 1);
  // Two full parts of 16384 bytes and a short one of 7232.
  transfers_["T-1"] = PacketBytes(40000, 2);
  // The unknown element among the files is passed over, and KEEP shows that only the packet holder
  // is cut from the result.
  const std::string reply = "<R a=\"1\"><files_for_transfer>" + InCData("small", small) +
                            ByTransfer("big", "T-1") + "<other/></files_for_transfer><KEEP/></R>";
  std::vector<std::string> names;
  Deliver(reply, [&](IExecXMLResult& result) {
    EXPECT_EQ(result.getResultText(), "<R a=\"1\"><KEEP/></R>");
    EXPECT_EQ(FileText(result.getFileName("small")), small);
    // Identifiers compare without regard to case, and 0 is the sub-result used when none is given.
    EXPECT_EQ(FileText(result.getFileName("BIG", 0)), transfers_["T-1"]);
    // Copied out of the callback, as the files and the result are gone after it.
    names = {result.getFileName("small"), result.getFileName("big")};
  });
  EXPECT_EQ(callbacks_, 1);
  // Parts of 16384 bytes from position + 1, then the empty part that ends it, then dropPart.
  EXPECT_EQ(Transfers(),
            (std::vector<std::string>{"getPart T-1 1", "getPart T-1 16385", "getPart T-1 32769",
                                      "getPart T-1 40001", "dropPart T-1"}));
  EXPECT_EQ(server_.Calls()[0].Task().Attribute("length"), "16384");
  // Files of the user's application-data folder, named by the prefix, a random number, a try
  // number and the extension; gone once the result has ended.
  const std::string folder = fs::WindowsPath(PacketFolder().string()) + "\\";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Must hold before the folder's length is cut off the name below.
    ASSERT_TRUE(name.starts_with(folder));
    // A nine-digit number starting with 1 and then the try: 123456789 with try 1 gives
    // dpt_1234567891.tmp.
    EXPECT_TRUE(
        std::regex_match(name.substr(folder.size()), std::regex(R"(dpt_1\d{8}\d{1,4}\.tmp)")));
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(PacketFiles(), std::vector<std::string>{});
}

TEST_F(TaskResultTest, CompoundReplyKeepsPacketsOfEachSubResultApart) {
  // Six bytes, so the request after the first part starts at position 7.
  transfers_["T-2"] = "second";
  transfers_["T-3"] = "";
  // The root "task" in lower case is a compound reply too.
  const std::string reply = "<task><R1><files_for_transfer>" + InCData("rep", "first") +
                            "</files_for_transfer></R1><R2><FILES_FOR_TRANSFER>" +
                            ByTransfer("rep", "T-2") + ByTransfer("Report-2", "T-3") +
                            "</FILES_FOR_TRANSFER></R2></task>";
  Deliver(reply, [&](IExecXMLResult& result) {
    // The packet holder is removed from both sub-results, whichever case its name is in.
    EXPECT_EQ(result.getResultText(), "<task><R1/><R2/></task>");
    EXPECT_EQ(FileText(result.getFileName("rep")), "first");
    // The same identifier occurs in both sub-results; the index alone tells the two packets apart.
    EXPECT_EQ(FileText(result.getFileName("REP", 1)), "second");
    std::vector<std::string> idents;
    // getFiles matches by prefix and ignores case, so REP finds both rep and Report-2. The
    // identifiers come back in the order of the files.
    const std::vector<std::string> files = result.getFiles("REP", 1, idents);
    EXPECT_EQ(idents, (std::vector<std::string>{"rep", "Report-2"}));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], result.getFileName("rep", 1));
    EXPECT_EQ(FileText(files[1]), "");
    EXPECT_EQ(result.getFiles("rep", 0, idents).size(), 1u);
    EXPECT_EQ(idents, std::vector<std::string>{"rep"});
    // An empty prefix matches nothing, and idents is emptied rather than left with the earlier
    // answer.
    EXPECT_TRUE(result.getFiles("", 1, idents).empty());
    EXPECT_TRUE(idents.empty());
    ExpectError<Exception>([&] { result.getFileName("rep", 2); },
                           "Отсутствует пакет данных с идентификатором "
                           "\"job#_2_dataPacketId_rep\".");
    // This packet exists, but in sub-result 1, so asking for it in 0 must fail.
    ExpectError<Exception>([&] { result.saveFile("Report-2", 0); },
                           "Отсутствует пакет данных с идентификатором "
                           "\"job#_0_dataPacketId_Report-2\".");
  });
  EXPECT_EQ(callbacks_, 1);
  // A transfer whose first part is empty leaves an empty file and still ends with dropPart.
  EXPECT_EQ(Transfers(), (std::vector<std::string>{"getPart T-2 1", "getPart T-2 7", "dropPart T-2",
                                                   "getPart T-3 1", "dropPart T-3"}));
  EXPECT_EQ(PacketFiles(), std::vector<std::string>{});
}

TEST_F(TaskResultTest, SavedFileStaysAndTheOthersGo) {
  std::string kept;
  Deliver("<R><files_for_transfer>" + InCData("keep", "kept bytes") + InCData("drop", "x") +
              "</files_for_transfer></R>",
          [&](IExecXMLResult& result) {
            // Saving names the packet by its identifier, again in any case, and exempts that one
            // file from removal.
            result.saveFile("KEEP");
            kept = result.getFileName("keep");
          });
  // Stops the test here when the list is empty, as its first entry is used next.
  ASSERT_EQ(PacketFiles().size(), 1u);
  EXPECT_EQ(fs::WindowsPath((PacketFolder() / PacketFiles()[0]).string()), kept);
  EXPECT_EQ(FileText(kept), "kept bytes");
}

TEST_F(TaskResultTest, BrokenTransferLeavesNoFileAndNoCallback) {
  transfers_["T-4"] = PacketBytes(50000, 3);
  // The inline packet is complete before the transfer breaks, so its file has to be removed as
  // well.
  const std::string reply = "<R><files_for_transfer>" + InCData("first", "done") +
                            ByTransfer("big", "T-4") + "</files_for_transfer></R>";
  const struct Case {
    const char* name;
    std::function<TaskReply(long long)> part;  // the answer to the second part
    std::string error;
  } cases[] = {
      {"the server fails",
       [](long long) {
         return TaskReply{"", 500};
       },
       "500"},
      {"a server error",
       [](long long) {
         return TaskReply{
             "error: <ERROR code=\"12\"><MESSAGE><![CDATA[Передача прервана]]>"
             "</MESSAGE></ERROR>"};
       },
       "Передача прервана"},
      {"a part longer than asked for",
       [](long long) {
         // One byte more than the 16384 asked for, with a length that is true, so only the limit
         // can refuse it.
         return TaskReply{"<P file_body_part_length=\"16385\"><![CDATA[" +
                          EncodeBase64(std::string(16385, 'x')) + "]]></P>"};
       },
       "Exception: Передача пакета данных. Получена часть длиной 16385 байт при запросе 16384 "
       "байт."},
      {"a part shorter than its length",
       [](long long) {
         // The attribute says 100 while the text decodes to 99 bytes.
         return TaskReply{"<P file_body_part_length=\"100\"><![CDATA[" +
                          EncodeBase64(std::string(99, 'x')) + "]]></P>"};
       },
       "Exception: Передача пакета данных. Длина части (100) не совпадает с числом полученных "
       "байт (99)."},
      {"a part without its length", [](long long) { return TaskReply{"<P>QUJD</P>"}; },
       "EConvertError: Could not convert variant of type (Null) into type (Integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rows, so the recorded calls and the part count start afresh for
    // each.
    server_.ClearCalls();
    parts_served_ = 0;
    break_at_ = 2;
    break_part_ = c.part;
    std::string error;
    try {
      Deliver(reply, [](IExecXMLResult&) {});
    } catch (const ENError& e) {
      // A server error is read by its msg, because its base message would be the whole document.
      error = e.Msg();
    } catch (const Exception& e) {
      error = e.ClassName() + ": " + e.Message();
    }
    // If nothing was raised, error is still empty and the search fails, so a missing error is
    // caught here too.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(callbacks_, 0);
    EXPECT_EQ(PacketFiles(), std::vector<std::string>{});
    // The transfer ended at the broken part, without dropPart.
    EXPECT_EQ(Transfers(), (std::vector<std::string>{"getPart T-4 1", "getPart T-4 16385"}));
  }
}

TEST_F(TaskResultTest, APartRequestLeftRunningAsAJobEndsTheTransfer) {
  // The job manager's clock. It is declared before end_jobs, so it outlives the manager that reads
  // it.
  std::int64_t now = 0;
  CreateJobManager(nullptr, [&] { return now; });
  // Runs even when an ASSERT leaves the test early; otherwise the job manager would remain for the
  // next test.
  const ScopeExit end_jobs([] {
    SetJobProgressDialog(nullptr);
    DestroyJobManager();
  });
  // The progress window of the job is hidden at once; the job runs on without the transfer.
  SetJobProgressDialog([](Window*, std::int32_t, bool) { return int{mrOk}; });
  // From here the server answers getPart with a started job in place of a part.
  part_as_job_ = true;
  transfers_["T-5"] = "lost";
  ExpectError<Exception>(
      [&] {
        Deliver("<R><files_for_transfer>" + ByTransfer("p", "T-5") + "</files_for_transfer></R>",
                [](IExecXMLResult&) {});
      },
      "Передача пакета данных. Ответ сервера на запрос части не получен.");
  EXPECT_EQ(callbacks_, 0);
  EXPECT_EQ(PacketFiles(), std::vector<std::string>{});
  // The job's outcome arrives after the transfer has given up, and is not taken.
  ASSERT_EQ(JobManager()->JobCount(), 1u);
  for (int i = 0; i < 2; ++i) {
    // Time moves only here, so the job advances just when the test ticks it.
    now += 1000;
    JobManager()->Tick();
  }
  EXPECT_EQ(JobManager()->JobCount(), 0u);
  // The handler of the abandoned request must be released with the job.
  EXPECT_EQ(LiveHandlerCount(), 0u);
}

TEST_F(TaskResultTest, RepliesThatCannotBeReadFailBeforeTheCallback) {
  // An unreadable second packet must also take the file of the first with it. Base64 offsets count
  // from 0, so the asterisk in QU*D is at 2. Text among the files fails because it is a node but
  // no element.
  const struct {
    std::string reply;
    const char* error;
  } cases[] = {
      {"", "Exception: Ошибка загрузки результатов работы серверного процессора."},
      {"<R><files_for_transfer><file data_packet_ident=\"a\" transfer_type=\"by_mail\"/>"
       "</files_for_transfer></R>",
       "Exception: Неизвестный тип передачи данных."},
      {"<R><files_for_transfer><file data_packet_ident=\"a\" "
       "transfer_type=\"by_file_transfer_id\"/></files_for_transfer></R>",
       "Exception: Передача пакета данных. Ошибка при получение атрибута \"file_transfer_id\". "
       "Could not convert variant of type (Null) into type (String)"},
      {"<R><files_for_transfer><file transfer_type=\"in_cdata\">QUJD</file>"
       "</files_for_transfer></R>",
       "EConvertError: Could not convert variant of type (Null) into type (String)"},
      {"<R><files_for_transfer>" + InCData("a", "ok") +
           "<file data_packet_ident=\"b\" transfer_type=\"in_cdata\">QU*D</file>"
           "</files_for_transfer></R>",
       "EConvertError: Invalid base64 text at offset 2"},
      {"<R><files_for_transfer>text<file/></files_for_transfer></R>",
       "EIntfCastError: Interface not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Raised gives the class name along with the message, so the kind of error is pinned as well.
    EXPECT_EQ(Raised([&] { Deliver(c.reply, [](IExecXMLResult&) {}); }), c.error);
    EXPECT_EQ(callbacks_, 0);
    EXPECT_EQ(PacketFiles(), std::vector<std::string>{});
  }
  // None of the replies gets as far as asking for a part.
  EXPECT_TRUE(server_.Calls().empty());
}

TEST(ReadDataPacketPart, LengthAndBytesMustAgree) {
  // QUJD decodes to the three bytes ABC. With length 0 the text is not counted at all, and text
  // inside a child element counts like the part's own. The last row has a true length of 9 and
  // fails only on the limit of 8.
  const struct {
    const char* reply;
    std::int32_t length;  // -1: the error below
    const char* error;
  } cases[] = {
      {"<P file_body_part_length=\"3\"><![CDATA[QUJD]]></P>", 3, ""},
      {"<P file_body_part_length=\"0\"/>", 0, ""},
      {"<P file_body_part_length=\"0\">QUJD</P>", 0, ""},
      {"<P file_body_part_length=\"3\"><B>QUJD</B></P>", 3, ""},
      {"<P file_body_part_length=\"3\"/>", -1,
       "Exception: Передача пакета данных. Длина части (3) не совпадает с числом полученных байт "
       "(0)."},
      {"<P file_body_part_length=\"5\">QUJD</P>", -1,
       "Exception: Передача пакета данных. Длина части (5) не совпадает с числом полученных байт "
       "(3)."},
      {"<P file_body_part_length=\"-1\"/>", -1,
       "Exception: Передача пакета данных. Неверная длина части: -1."},
      {"<P file_body_part_length=\"0x10\"/>", -1,
       "EConvertError: \"0x10\" не является целым числом"},
      {"<P file_body_part_length=\"9\">QUJDRUZHSElK</P>", -1,
       "Exception: Передача пакета данных. Получена часть длиной 9 байт при запросе 8 байт."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::vector<std::uint8_t> bytes;
    std::int32_t length = -1;
    const std::string error =
        Raised([&] { length = ReadDataPacketPart(ElementFromText(c.reply, true), 8, bytes); });
    if (c.length < 0) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error, "no error");
      EXPECT_EQ(length, c.length);
      // The returned length and the decoded bytes must agree, since the caller moves on by that
      // length.
      EXPECT_EQ(bytes.size(), static_cast<std::size_t>(c.length));
    }
  }
}

TEST(CreateUniqueFile, NewFilesInAFolderItMakes) {
  testing::TempDir temp;
  // Neither a nor b exists yet, so both levels have to be created.
  const std::string folder = fs::WindowsPath((temp / "a" / "b").string()) + "\\";
  UniqueFile first = CreateUniqueFile(folder, "dpt_", ".tmp");
  // Same folder, prefix and extension while the first file is still open: the names must differ
  // all the same.
  UniqueFile second = CreateUniqueFile(folder, "dpt_", ".tmp");
  EXPECT_NE(first.file_name, second.file_name);
  for (UniqueFile* file : {&first, &second}) {
    ASSERT_TRUE(file->file.IsOpen());
    EXPECT_TRUE(file->file_name.starts_with(folder + "dpt_"));
    EXPECT_TRUE(file->file_name.ends_with(".tmp"));
  }
  ASSERT_TRUE(first.file.Write("abc"));
  // Closed before it is read back, so that all written bytes have reached the file.
  ASSERT_TRUE(first.file.Close());
  EXPECT_EQ(FileText(first.file_name), "abc");

  // Where no file can be made, the tries end with the error.
  std::ofstream(temp / "file") << "x";
  // The parent is a regular file, so no folder can be created below it and every try fails.
  const std::string blocked = fs::WindowsPath((temp / "file" / "sub").string()) + "\\";
  ExpectError<Exception>([&] { CreateUniqueFile(blocked, "dpt_", ".tmp"); },
                         "Невозможно создать файл в каталоге \"" + blocked + "\"");
}

}  // namespace
}  // namespace sarnol
