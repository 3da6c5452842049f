/*
 * Drives the client's update against a scratch client folder and a scripted transport. A test
 * queues the server's replies in the order they will be used: the first answers compare_files and
 * names the files to copy or delete, the later ones are the parts that get_file fetches. It then
 * runs the update and checks the folder, the offsets asked for, file times, the boot log and the
 * progress window, or the error raised. Tests that loop over cases share one folder and transport
 * between rounds, so they put back files and clear queued replies where a round could disturb the
 * next. The last two tests check the request text and the reading of the compare reply by
 * themselves.
 */
#include "client/updater/6_update/server_update.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/session/n_server.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "tests/kernel/support/scripted_session.h"
#include "tests/support/expect_error.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/server_update_fixture.h"

namespace sarnol {
namespace {

using testing::Base64;
using testing::CrcText;
using testing::ExpectError;
using testing::kClient;
using testing::kDescription;
using testing::kListed;
using testing::kOld;
using testing::Part;
using testing::Raised;
using testing::ScratchFolder;
using testing::ServerUpdateTest;
using Files = testing::ServerUpdateTest::Files;

// Calls CompareFiles directly, so only the request and the returned reply matter here; the copy
// named in the reply is not carried out.
TEST_F(ServerUpdateTest, CompareFilesSendsTheInventoryAndTheSelection) {
  // Files the masks take, the update's own staging files that they also take, and files outside.
  client_.Write("b.dll", "abc", kListed);
  // Neither staging name appears in the task expected below, although the masks would take both,
  // so leftovers of an update are not reported to the server. The upper-case suffix is left out
  // like the lower-case one.
  client_.Write("c.dll.~new", "staged", kListed);
  client_.Write("d.dll.~DEL", "set aside", kListed);
  // An empty file is still listed, with size 0 and CRC 0, which is the CRC-32 of no bytes.
  client_.Write("Reports/r.fr3", "", kListed);
  const XmlElement reply =
      ElementFromText("<R><X><FILE action='copy' NAME='\\a.dll'/></X></R>", true);
  transport_->Reply(reply.Xml());
  const XmlElement root =
      CompareFiles({"CLIENT", "Extra"}, ElementFromText(kDescription, true), client_.Win());
  EXPECT_EQ(root.Xml(), reply.Xml());
  // Listed times are local and carry milliseconds without a zone; the epoch values used in these
  // tests agree with them at UTC+3.
  const std::string old_time = "2020-09-13T15:26:40.111";
  auto entry = [](const std::string& name, const std::string& size, const std::string& time,
                  const std::string& crc) {
    return "<FILE NAME=\"" + name + "\" SIZE=\"" + size + "\" TIME=\"" + time + "\" CRC=\"" + crc +
           "\"/>";
  };
  // CLIENT and Extra (as given) take *.dll, Reports\*.fr3 and *.chm, in the inventory's order.
  EXPECT_EQ(Tasks(), std::vector<std::string>{
                         "<CLIENTUPDATE action=\"compare_files\"><FILE>" +
                         entry("a.dll", "5", old_time, CrcText("old a")) +
                         entry("b.dll", "3", "2023-11-15T01:13:20.222", "891568578") +
                         entry("gone.dll", "8", old_time, CrcText("old gone")) +
                         entry("help.chm", "4", old_time, CrcText("help")) +
                         entry("Reports\\r.fr3", "0", "2023-11-15T01:13:20.222", "0") +
                         entry("servintf.dll", "14", old_time, CrcText("library in use")) +
                         "</FILE><RESOURCE><RESOURCE NAME=\"CLIENT\"/><RESOURCE NAME=\"Extra\"/>"
                         "</RESOURCE></CLIENTUPDATE>"});
}

// An element that is not a FILE asks for nothing, so both replies give an empty plan. The second
// update runs right after the first, and no transaction may remain when they are done.
TEST_F(ServerUpdateTest, NothingToDoCommitsAnEmptyUpdateWithoutAProgressWindow) {
  const Files before = Contents();
  for (const char* reply :
       {"<CLIENTUPDATE/>", "<CLIENTUPDATE><OTHER NAME='\\a.dll'/></CLIENTUPDATE>"}) {
    SCOPED_TRACE(reply);
    transport_->Reply(reply);
    Update();
  }
  EXPECT_EQ(Contents(), before);
  EXPECT_TRUE(ui_.progresses.empty());
  EXPECT_EQ(TUpdaterTransaction::Instance(), nullptr);
}

TEST_F(ServerUpdateTest, AMissingClientFolderFailsBeforeAnythingIsSent) {
  const std::string folder = client_.Win("missing");
  const std::string shown = fs::NativePath(folder);
  // The folder is passed with a trailing backslash, but the message must show it without one. The
  // boot log gets the same text with the exception's class in front.
  ExpectError<ENError>([&] { Update(folder + "\\"); },
                       "Указанный путь: " + shown + " не доступен. ");
  EXPECT_TRUE(transport_->Tasks().empty());
  EXPECT_EQ(BootLogLines(),
            std::vector<std::string>{"ENError: Указанный путь: " + shown + " не доступен. "});
}

// One reply mixes two plain copies, a deletion, an action in the wrong case and an empty file.
// Only the three exact "copy" entries use up a queued part reply, so the parts below must follow
// the order of those entries.
TEST_F(ServerUpdateTest, CopiesAndRemovesWithProgressAndBootLog) {
  const std::string big(250000, 'x');
  std::string content = big;
  // Every seventh byte is overwritten, starting with a zero byte and going up to 250, so the
  // content is binary and its three parts differ. A lost, swapped or text-converted part would
  // then change the content and its CRC.
  for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i % 251);
  transport_->Reply(
      "<CLIENTUPDATE>"
      "<FILE action='copy' NAME='\\a.dll' CRC='" +
      CrcText("new a") +
      "'/>"
      "<FILE action='delete' NAME='\\gone.dll'/>"
      "<FILE action='Copy' NAME='\\help.chm'/>"
      "<FILE action='copy' NAME='\\Reports\\Новый отчёт.fr3' CRC='" +
      CrcText(content) +
      "'/>"
      "<FILE action='copy' NAME='\\Reports\\empty.fr3' CRC='0'/>"
      "</CLIENTUPDATE>");
  transport_->Reply(Part("new a"));
  // The 250000 bytes arrive as 100000, 100000 and 50000, hence the offsets 0, 100000 and 200000
  // expected below. The finished flag is spelled differently in each reply, and the unreadable
  // time in the middle one does no harm because only the last reply's time is used.
  transport_->Reply(Part(content.substr(0, 100000), "0"));
  transport_->Reply(Part(content.substr(100000, 100000), "False", "bad time, not read"));
  transport_->Reply(Part(content.substr(200000), "TRUE", "2023-05-17T10:20:31.250"));
  // An empty first part that is marked finished, here with -1, completes an empty file after a
  // single request.
  transport_->Reply(Part("", "-1"));
  Update();

  Files expected = kClient;
  expected["a.dll"] = "new a";
  expected.erase("gone.dll");
  expected["Reports/Новый отчёт.fr3"] = content;
  expected["Reports/empty.fr3"] = "";
  EXPECT_EQ(Contents(), expected);
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{
                "\\a.dll@0", "\\Reports\\Новый отчёт.fr3@0", "\\Reports\\Новый отчёт.fr3@100000",
                "\\Reports\\Новый отчёт.fr3@200000", "\\Reports\\empty.fr3@0"}));
  // The time of the last reply, to the even second below it (local time).
  EXPECT_EQ(client_.MTimeNs("Reports/Новый отчёт.fr3"), 1684308030000000000);
  EXPECT_EQ(client_.MTimeNs("a.dll"), 1709277630000000000);
  // The action 'Copy' does not match exactly, so help.chm is neither fetched nor touched and keeps
  // its time.
  EXPECT_EQ(client_.MTimeNs("help.chm"), kOld);

  const std::string folder = client_.Win();
  // The backslash is doubled because the names from the server begin with one and are joined to
  // the folder with another. The deletion writes no line to the log.
  EXPECT_EQ(BootLogLines(), (std::vector<std::string>{
                                "Копируется файл: " + folder + "\\\\a.dll",
                                "Копируется файл: " + folder + "\\\\Reports\\Новый отчёт.fr3",
                                "Копируется файл: " + folder + "\\\\Reports\\empty.fr3",
                                "Выпуски не проверяются: не задан ключ издателя (PublisherKeys)"}));
  ASSERT_EQ(ui_.progresses.size(), 1u);
  const auto& progress = *ui_.progresses[0];
  EXPECT_EQ(progress.caption, "Обновление файлов программы");
  // The ignored element keeps the status before it.
  EXPECT_EQ(
      progress.texts,
      (std::vector<std::string>{
          "Процесс обновления..", "Копируется файл: \\a.dll", "Удаляется файл: \\gone.dll",
          "Копируется файл: \\Reports\\Новый отчёт.fr3", "Копируется файл: \\Reports\\empty.fr3"}));
  // The range counts all five FILE elements, the ignored 'Copy' among them, and the position must
  // still reach the end.
  EXPECT_EQ(progress.range, 5);
  EXPECT_EQ(progress.position, 5);
  EXPECT_TRUE(progress.closed);
  EXPECT_EQ(TUpdaterTransaction::Instance(), nullptr);
}

// The library in use keeps its content, and the server's copy lands in _SERVINTF.DLL whichever
// case the server writes. The content sent is the name itself, so the second round shows that an
// existing _SERVINTF.DLL is replaced.
TEST_F(ServerUpdateTest, TheServersCopyOfTheLibraryInUseGoesBesideIt) {
  for (const char* name : {"\\servintf.dll", "\\SERVINTF.DLL"}) {
    SCOPED_TRACE(name);
    transport_->Reply(std::string("<R><FILE action='copy' NAME='") + name + "'/></R>");
    transport_->Reply(Part(name));
    Update();
    Files expected = kClient;
    expected["_SERVINTF.DLL"] = name;
    EXPECT_EQ(Contents(), expected);
    // The recorded calls are not cleared between the rounds, so only the last request belongs to
    // this one. It carries the name as the server spelled it, not the name the file is stored
    // under.
    EXPECT_EQ(Requests().back(), std::string(name) + "@0");
  }
}

// A staged file of an earlier run saves its download only when it is this user's own file of the
// right size and checksum. Anything else under the staged name, even with the checksum of the
// release (anyone who may write the folder can choose such content), is replaced by the download.
TEST_F(ServerUpdateTest, StagedFileIsReusedOnlyWhenItIsOwnAndItsSizeAndChecksumMatch) {
  // How the staged file is set up: a plain file of this user, one given to another user, a
  // symbolic link, or a file with a second hard link.
  enum Planted { kOwn, kOtherUser, kLink, kTwoNames };
  const struct {
    const char* crc;  // the CRC attribute of the copy
    const char* size;
    const char* staged;
    Planted planted;
    // Whether a get_file request is expected; false means the staged file is committed as it is.
    bool fetched;
  } cases[] = {
      {"1", nullptr, "new a", kOwn, false},  // CRC of "new a" put in below
      {"1", "5", "new a", kOwn, false},
      {nullptr, nullptr, "new a", kOwn, true},  // no CRC: unknown
      {"0", nullptr, "new a", kOwn, true},      // 0: unknown
      {"zero", nullptr, "new a", kOwn, true},   // no integer: unknown
      {"1", nullptr, "damaged a", kOwn, true},  // a staged file that does not match
      {"1", "6", "new a", kOwn, true},          // the size the server tells differs
#ifndef _WIN32
      // Files given to another user, and links, are made by POSIX calls alone here.
      {"1", "5", "new a", kOtherUser, true},
      {"1", "5", "new a", kLink, true},  // to a file of the right content elsewhere
#endif
      {"1", "5", "new a", kTwoNames, true},  // the same file has another name too
  };
  const std::string staged = client_.Native() + "/a.dll.~new";
  const std::string elsewhere = client_.Native() + "/elsewhere.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.crc ? c.crc : "none") + " " + c.staged + " " +
                 std::to_string(c.planted));
#ifndef _WIN32
    if (c.planted == kOtherUser && ::geteuid() != 0) continue;  // only root can give files away
#endif
    // The link and two-names rounds leave this file behind, and create_hard_link fails when the
    // new name already exists.
    std::filesystem::remove(client_.Native() + "/elsewhere.txt");
    // Each round commits "new a", so the old file has to be put back before the next one.
    client_.Write("a.dll", "old a", kOld);
    if (c.planted == kLink) {
      client_.Write("elsewhere.txt", c.staged, kOld);
      std::filesystem::remove(staged);
      std::filesystem::create_symlink(elsewhere, staged);
    } else {
      client_.Write("a.dll.~new", c.staged, kOld);
    }
    // The content, size and checksum all match here; only the link count of 2 tells this file from
    // one that may be reused.
    if (c.planted == kTwoNames) std::filesystem::create_hard_link(staged, elsewhere);
#ifndef _WIN32
    if (c.planted == kOtherUser) {
      ASSERT_EQ(::chown(staged.c_str(), 65534, 65534), 0);
    }
#endif
    // A cell of "1" becomes the checksum of "new a", while "0" and "zero" are sent as written. A
    // null cell leaves the whole attribute out of the reply.
    const std::string crc = !c.crc ? "" : std::string(c.crc) == "1" ? CrcText("new a") : c.crc;
    transport_->Reply("<R><FILE action='copy' NAME='\\a.dll'" +
                      (c.crc ? " CRC='" + crc + "'" : std::string()) +
                      (c.size ? std::string(" SIZE='") + c.size + "'" : std::string()) + "/></R>");
    // A part is queued only where a download is expected; an unused one would answer the next
    // round's compare_files.
    if (c.fetched) transport_->Reply(Part("new a"));
    // Clears the record of calls, not the queued replies, so that Requests() counts this round
    // alone.
    transport_->calls.clear();
    Update();
    EXPECT_EQ(client_.Read("a.dll"), "new a");
    EXPECT_EQ(Requests().size(), c.fetched ? 1u : 0u);
    // A kept staged file keeps its time.
    EXPECT_EQ(client_.MTimeNs("a.dll"), c.fetched ? 1709277630000000000 : kOld);
    // What was committed is a file of this user with one name; nothing elsewhere was written.
    const std::string committed = client_.Native() + "/a.dll";
    // symlink_status does not follow links, so a link committed as a.dll would be seen as a link
    // even though its target is a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(committed)));
    EXPECT_EQ(std::filesystem::hard_link_count(committed), 1u);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::lstat(committed.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
#endif
    // The download has the same bytes as the planted file, so the content alone would not reveal a
    // write through the link or the shared hard link. The unchanged time does.
    if (c.planted == kLink || c.planted == kTwoNames) {
      EXPECT_EQ(client_.Read("elsewhere.txt"), c.staged);
      EXPECT_EQ(client_.MTimeNs("elsewhere.txt"), kOld);
    }
  }
}

TEST_F(ServerUpdateTest, ACrcAboveThirtyTwoBitsUsesItsLowBits) {
  // Adds 5 * 2^32 = 21474836480, which leaves the low 32 bits as they were. The staged file
  // therefore matches, and no part is queued because none may be asked for.
  const std::uint64_t crc = std::stoull(CrcText("new a")) + (std::uint64_t{5} << 32);
  client_.Write("a.dll.~new", "new a", kOld);
  transport_->Reply("<R><FILE action='copy' NAME='\\a.dll' CRC='" + std::to_string(crc) +
                    "'/></R>");
  Update();
  EXPECT_EQ(client_.Read("a.dll"), "new a");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ServerUpdateTest, TheUpdatesRequestsWaitAtMostUpdateTimeoutAndPartsAreBounded) {
  // Drops limits recorded earlier, so that entry 0 belongs to compare_files and entry 1 to
  // get_file.
  transport_->task_limits.clear();
  transport_->Reply("<R><FILE action='copy' NAME='a.dll' SIZE='5'/></R>");
  transport_->Reply(Part("new a"));
  Update();
  EXPECT_EQ(client_.Read("a.dll"), "new a");
  const RequestLimits task = NServer()->TaskLimits();
  ASSERT_EQ(transport_->task_limits.size(), 2u);
  // Both are reads: tried again when no byte of the reply arrived.
  EXPECT_EQ(transport_->task_limits[0], NServer()->UpdateReadLimits());
  EXPECT_EQ(transport_->task_limits[0].idle_timeout_sec, 120);
  EXPECT_EQ(transport_->task_limits[0].tries, 3);
  // A reply to get_file holds 100000 bytes in base64 and little more.
  const RequestLimits part = transport_->task_limits[1];
  EXPECT_EQ(part.idle_timeout_sec, 120);
  EXPECT_EQ(part.tries, 3);
  // Base64 turns each 3 bytes into 4 characters: 100000 bytes make 33334 groups, or 133336
  // characters. The limit must leave room for the XML around them, yet stay under 262144 bytes.
  EXPECT_GT(part.max_reply_size, 133336u);
  EXPECT_LT(part.max_reply_size, 256u * 1024);
  // Other tasks wait as before.
  EXPECT_EQ(transport_->limits, task);
  EXPECT_EQ(task.idle_timeout_sec, 0);
}

// The offset moves on only by the bytes received: "new" takes it to 3, the empty reply leaves it
// there, and " a" is then fetched from 3. The empty reply also shows that FILE may be nested
// deeper and that an unfinished, empty part needs neither part_size nor time.
TEST_F(ServerUpdateTest, AnEmptyPartAsksForTheSameOffsetAgain) {
  transport_->Reply("<R><FILE action='copy' NAME='a.dll'/></R>");
  transport_->Reply(Part("new", "0"));
  transport_->Reply("<R finished='0'><X><FILE/></X></R>");
  transport_->Reply(Part(" a"));
  Update();
  EXPECT_EQ(client_.Read("a.dll"), "new a");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"a.dll@0", "a.dll@3", "a.dll@3"}));
}

// Failures leave the client folder as it was (staged copies aside) and nothing committed.
TEST_F(ServerUpdateTest, FailuresRollBackAndLeaveTheOldFiles) {
  const std::string copy_a = "<FILE action='copy' NAME='\\a.dll' CRC='" + CrcText("new a") + "'/>";
  const std::string then_b = "<FILE action='copy' NAME='\\b.dll'/>";
  // Placed before the copy in many rows, so that a deletion is already planned when the copy
  // fails; gone.dll must still be there afterwards.
  const std::string delete_gone = "<FILE action='delete' NAME='\\gone.dll'/>";
  const struct {
    const char* title;
    std::string files;
    // Answers to get_file in order. The last argument of Part sets part_size, so the first row
    // declares 4 for the 5 bytes of "new a".
    std::vector<std::string> replies;
    // The exception's class and message as Raised gives them. Empty means that only the class
    // EConvertError is checked.
    std::string error;
    // How many parts are asked for before the failure. With SIZE 7, the first 5 bytes fit and the
    // second 5 make 10, so it takes two requests; empty parts are given up at the tenth in a row.
    // A bad name gives 0 even when listed last, because the names are checked before anything is
    // fetched.
    size_t requests;
  } cases[] = {
      {"a part one byte longer than its part_size",
       delete_gone + copy_a,
       {Part("new a", "1", "2024-03-01T10:20:31.500", 4)},
       "EAssertionFailed: Assertion failure (ClientUpdateUtils, line 378)",
       1},
      {"a part without part_size",
       delete_gone + copy_a,
       {"<R finished='1' time='2024-03-01'><FILE>" + Base64("new a") + "</FILE></R>"},
       "EAssertionFailed: Assertion failure (ClientUpdateUtils, line 378)",
       1},
      {"content that differs from the checksum",
       delete_gone + copy_a,
       {Part("new b")},
       "ENError: Контрольная сумма файла не совпадает: \\a.dll",
       1},
      {"a reply without FILE",
       copy_a,
       {"<R part_size='0' finished='1' time='2024-03-01'/>"},
       "Exception: XML format error: child node with name \"FILE\" not found",
       1},
      {"a reply without finished",
       copy_a,
       {"<R><FILE/></R>"},
       "EConvertError: Could not convert variant to type (Boolean)",
       1},
      {"finished that is no boolean",
       copy_a,
       {Part("new a", "yes")},
       "EConvertError: Could not convert variant of type (String) into type (Boolean)",
       1},
      {"a last reply without time",
       copy_a,
       {"<R part_size='5' finished='1'><FILE>" + Base64("new a") + "</FILE></R>"},
       "EConvertError: Could not convert variant to type (String)",
       1},
      {"content that is no base64",
       copy_a,
       {"<R part_size='1' finished='1'><FILE>*</FILE></R>"},
       "",
       1},
      // A server that sends more than asked, more than the file holds, or nothing for ever.
      {"a part larger than asked for",
       delete_gone + copy_a,
       {Part(std::string(100001, 'p'), "0")},
       "ENError: Сервер прислал часть файла больше запрошенной (100001 байт при запрошенных "
       "100000): \\a.dll",
       1},
      {"more bytes than the file's size",
       delete_gone + "<FILE action='copy' NAME='\\a.dll' SIZE='7'/>",
       {Part("new a", "0"), Part("new a", "0")},
       "ENError: Сервер прислал больше данных, чем размер файла (7 байт): \\a.dll",
       2},
      {"empty parts that never finish the file", delete_gone + copy_a,
       std::vector<std::string>(10, "<R finished='0'><FILE/></R>"),
       "ENError: Сервер не передаёт файл: 10 пустых частей подряд: \\a.dll", 10},
      {"a server error on the second file",
       copy_a + delete_gone + then_b,
       {Part("new a"), "error: <ERROR code='5'><MESSAGE><![CDATA[Файл занят]]></MESSAGE></ERROR>"},
       "ENError: Файл занят",
       2},
      {"a name outside the client folder, listed last",
       copy_a + delete_gone + "<FILE action='delete' NAME='\\Reports\\..\\..\\x.dll'/>",
       {},
       "ENError: Недопустимое имя файла: \\Reports\\..\\..\\x.dll",
       0},
      {"a drive prefix",
       copy_a + "<FILE action='copy' NAME='C:\\x.dll'/>",
       {},
       "ENError: Недопустимое имя файла: C:\\x.dll",
       0},
      {"an empty name",
       copy_a + "<FILE action='copy'/>",
       {},
       "ENError: Недопустимое имя файла: ",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    for (const auto& [name, content] : kClient) client_.Write(name, content, kOld);
    // A complete staged "new a" from an earlier row would match the checksum in copy_a and save
    // the download, which would upset the request count.
    std::filesystem::remove(client_.Native() + "/a.dll.~new");
    transport_->calls.clear();
    // A row that fails early can leave replies unused, and they would be taken as the answer to
    // the next compare_files.
    transport_->answers.clear();
    transport_->Reply("<CLIENTUPDATE>" + c.files + "</CLIENTUPDATE>");
    for (const std::string& reply : c.replies) transport_->Reply(reply);
    const std::string raised = Raised([&] { Update(); });
    if (c.error.empty()) {
      EXPECT_TRUE(raised.starts_with("EConvertError: ")) << raised;
    } else {
      EXPECT_EQ(raised, c.error);
    }
    Files after = Contents();
    // Staged copies may outlive a failure, since a later run can reuse them; apart from these two
    // names the folder must equal the original exactly.
    after.erase("a.dll.~new");
    after.erase("b.dll.~new");
    EXPECT_EQ(after, kClient);
    EXPECT_EQ(Requests().size(), c.requests);
    EXPECT_EQ(TUpdaterTransaction::Instance(), nullptr);
  }
}

TEST_F(ServerUpdateTest, AFileThatCannotBeWrittenFailsTheUpdate) {
  // The hook compares paths in this Windows form, while the error messages show the native form.
  const std::string staged = client_.Win("a.dll.~new");
  const std::string shown = fs::NativePath(staged);
  const std::string io_error = "\". " + fs::SysErrorMessage(EIO);
  // Lack of room takes away what the run staged and says so; the disk's free space is no help
  // where the server names no sizes.
  const std::string disk_full = "ENError: Недостаточно места на диске для обновления.";
  const struct {
    fs::FsOperation operation;
    // The n-th call of the operation on the staged file fails: its creation, the writes of the
    // two parts, the setting of its size.
    int failing_call;
    // The errno value that the hook returns for the chosen call; 0 lets a call go ahead.
    int error_code;
    std::string error;
  } cases[] = {
      {fs::FsOperation::kWrite, 1, EIO,
       "EFOpenError: Не удалось создать файл \"" + shown + io_error},
      {fs::FsOperation::kWrite, 2, EIO,
       "EInOutError: Не удалось записать файл \"" + shown + io_error},
      {fs::FsOperation::kWrite, 4, EIO,
       "EInOutError: Не удалось записать файл \"" + shown + io_error},
      {fs::FsOperation::kWrite, 1, ENOSPC, disk_full},
      {fs::FsOperation::kWrite, 3, ENOSPC, disk_full},
#ifdef EDQUOT  // the C library of Windows has no quotas
      {fs::FsOperation::kWrite, 4, EDQUOT, disk_full},
#endif
      // A file whose time cannot be set is still the right file.
      {fs::FsOperation::kSetFileTime, 1, EIO, "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(c.operation) << " " << c.failing_call << " " << c.error_code);
    client_.Write("a.dll", "old a", kOld);
    int calls = 0;
    // Only calls of the chosen operation on the staged file are counted, because && skips the
    // increment for the others. With failing_call 3, the creation and the write of "new" pass and
    // the write of " a" fails.
    fs::SetFaultHook([&](const fs::FsCall& call) {
      const bool counted = call.operation == c.operation && std::string(call.path) == staged;
      return counted && ++calls == c.failing_call ? c.error_code : 0;
    });
    transport_->answers.clear();
    // No CRC is given, so a staged file left by an earlier row counts as unknown and is written
    // anew, which keeps the numbering of the calls the same in each row.
    transport_->Reply("<R><FILE action='copy' NAME='\\a.dll'/></R>");
    transport_->Reply(Part("new", "0"));
    transport_->Reply(Part(" a"));
    EXPECT_EQ(Raised([&] { Update(); }), c.error);
    // "no error" is the result when nothing is raised. Only then is the new content committed;
    // after any failed write the old file must still be in place.
    EXPECT_EQ(client_.Read("a.dll"), c.error == "no error" ? "new a" : "old a");
    if (c.error == disk_full) {
      EXPECT_FALSE(client_.Exists("a.dll.~new"));
    }
  }
}

TEST(GetFileTaskTest, WritesTheNameAsAttributeText) {
  const struct {
    std::string name;
    // Offsets need 64 bits: 5000000000 is above 2^32 = 4294967296 and must be written out in full.
    std::int64_t offset;
    // The exact text, including the spaces around the last equals sign. The apostrophe stays as it
    // is because the attribute stands in double quotes, while tab, CR and LF become character
    // references, since an XML parser would turn the raw characters into spaces.
    std::string task;
  } cases[] = {
      {"\\Reports\\a.fr3", 0,
       "<CLIENTUPDATE action=\"get_file\" file_name=\"\\Reports\\a.fr3\" max_size=\"100000\" "
       "offset = \"0\"/>"},
      {"\\R&D <\"new\">'s.dll", 5000000000,
       "<CLIENTUPDATE action=\"get_file\" file_name=\"\\R&amp;D &lt;&quot;new&quot;&gt;'s.dll\" "
       "max_size=\"100000\" offset = \"5000000000\"/>"},
      {"a\tb\r\nc", 1,
       "<CLIENTUPDATE action=\"get_file\" file_name=\"a&#9;b&#13;&#10;c\" max_size=\"100000\" "
       "offset = \"1\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetFileTask(c.name, c.offset), c.task);
    // The server reads back the name exactly.
    EXPECT_EQ(ElementFromText(c.task, true).Attribute("file_name"), c.name);
  }
}

// The root is named FILE too but is not an entry itself. Below it the entries are numbered from 0
// in document order, nested ones after their parent: \a, b, c, d, e, f.
TEST(CompareReplyTest, TakesEveryFileElementInDocumentOrder) {
  const XmlElement root = ElementFromText(
      "<FILE action='delete' NAME='root itself'>"
      "<FILE action='copy' NAME='\\a' CRC='4294967295'><FILE action='delete' NAME='b'/></FILE>"
      "<X><FILE action='COPY' NAME='c' CRC='1'/><FILE action='copy' NAME='d' CRC='-1'/></X>"
      "<FILE NAME='e'/><FILE action='copy' NAME='f' CRC='12x'/></FILE>",
      true);
  // Only "copy" and "delete", exactly, make a step: "COPY" and a missing action ask nothing, but
  // count as entries.
  int entries = 0;
  const UpdatePlan plan = ReadCompareReply(root, &entries);
  EXPECT_EQ(entries, 6);
  // The last field is the position among all entries, not among the steps, so the skipped c and e
  // leave gaps at 2 and 4.
  std::vector<std::tuple<TActionUpdate, std::string, std::uint32_t, int>> steps;
  for (const UpdatePlan::PlanStep& s : plan.steps)
    steps.emplace_back(s.action, s.name, s.crc, s.entry);
  // A CRC of -1 becomes 4294967295 by its low 32 bits. A missing one, as for b, and one that is no
  // integer, as "12x" for f, both become 0, which the copy treats as unknown.
  EXPECT_EQ(steps, (decltype(steps){{actCopy, "\\a", 4294967295u, 0},
                                    {actDelete, "b", 0, 1},
                                    {actCopy, "d", 4294967295u, 3},
                                    {actCopy, "f", 0, 5}}));
}

}  // namespace
}  // namespace sarnol
