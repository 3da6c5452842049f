// The server update (update kind 2, and kind 4 when no folder is reachable): the client sends the
// server the inventory of its folder ("compare_files"), the server answers which files to copy and
// which to remove, and each file to copy is fetched in parts ("get_file") and staged; the changes
// are committed as one transaction. Called on the user-interface thread; with ParallelRequests
// above 1 the files are received on worker threads of the update's own, which touch nothing but
// the transport and the staged files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/kernel/base/xml.h"
#include "client/updater/4_plan/update_plan.h"

namespace sarnol {

class ReleaseVerification;

// Runs the whole update over the open session; on any failure rolls the staged changes back and
// raises the error again. With a publisher key set, the release is checked against its manifest
// (ReleaseVerification) before the commit. Every name of the server's reply is checked before
// anything is staged: one that would lead outside the client folder raises ENError "Недопустимое
// имя файла: <name>".
// Up to the session's ParallelRequests files are fetched at once; their boot-log lines, progress
// steps and changes come in the reply's order all the same, the progress window naming the file
// whose turn it is. The first failure in that order is raised once every request has ended, and
// nothing is left of the files after it; a lost connection asks the reconnect question, and on
// Yes the files from that one on are fetched again.
void ServerUpdate(const std::vector<std::string>& resource_names, const XmlElement& description,
                  const std::string& client_folder);

// Sends the client's inventory by the masks of the named resources with the names themselves, and
// returns the root element of the reply (its warnings and hints shown). The request waits at most
// UpdateTimeout. A reply without a root
// element raises Exception "XML format error: root not found!".
XmlElement CompareFiles(const std::vector<std::string>& resource_names,
                        const XmlElement& description, const std::string& client_folder);

// Appends one FILE element (NAME, SIZE, TIME, CRC) per file of the folder's inventory by the masks,
// leaving out the update's own staged and set-aside files. A missing folder raises ENError
// "Указанный путь: <folder> не доступен. " (written to the boot log).
void AddFileEntries(const std::vector<std::string>& masks, const std::string& client_folder,
                    const XmlElement& container);

// Stages one file named by the server as the target's name + ".~new", the old target left in place
// until the commit; the server's copy of "\servintf.dll" is staged as "_SERVINTF.DLL". A staged
// file left by an earlier run is kept without asking the server when this user made it (see
// OpenOwnStagedFile), its size equals the expected size (when the server tells it) and its CRC-32
// the known (non-zero) expected CRC; otherwise whatever has the staged name is removed and the file
// is created anew, exclusively. Parts are appended to the staged file as they arrive. A download
// whose CRC-32 differs from a known expected CRC raises ENError "Контрольная сумма файла не
// совпадает: <name>" (written to the boot log). The requests wait at most UpdateTimeout; a part
// larger than asked for, more bytes than expected_size (when it is not negative; otherwise 4 GiB)
// or ten empty parts in a row that do not finish the file raise ENError (written to the boot log).
// With an active verification the file is hashed while it is written (a kept staged file is read
// once) and checked against the manifest before it joins the transaction.
void FetchFile(const std::string& name, const std::string& client_folder,
               std::uint32_t expected_crc, std::int64_t expected_size = -1,
               ReleaseVerification* verification = nullptr);

// The publisher's manifest as the server serves it ("get_file" of "\release.manifest", with the
// limits of the update's other reads and at most kMaxManifestSize bytes). A server that has none,
// or answers with an error, is refused through the verification; a lost connection passes through.
std::string FetchManifest(const ReleaseVerification& verification);

// The plan of the update as the reply to "compare_files" gives it: every element named FILE below
// the root is an entry, in document order; one with action "copy" (exactly) is a copy of NAME as
// the server wrote it, with the expected CRC-32 and the file's SIZE, one with action "delete" a
// removal of NAME, and any other action or none asks nothing. Each step keeps its entry's index;
// entries, when given, receives the number of entries. A CRC that is missing or no integer reads
// as 0 (unknown), a SIZE that is missing, negative or no integer as -1 (unknown).
UpdatePlan ReadCompareReply(const XmlElement& root, int* entries = nullptr);

// One part of a file as the reply to "get_file" carries it.
struct FilePart {
  std::string data;                 // the part's bytes
  bool finished = false;            // the part is the file's last
  std::optional<std::string> time;  // the file's modification time as sent, when present
};
// Reads a reply to "get_file". Raises Exception for a reply without a FILE element, ConvertError
// for content that is no base64 or a finished attribute that is missing or no boolean, and
// AssertionFailure when part_size differs from the length of a part that carries bytes.
FilePart ReadFilePart(const XmlElement& root);

// The text of the "get_file" task for a name as received and the number of bytes received so far;
// the name is written as XML attribute text.
std::string GetFileTask(const std::string& name, std::int64_t offset);

}  // namespace sarnol
