// Text files as the archive keeps them: CR LF on disk for every LF in memory,
// and files replaced whole through a temporary file and a rename.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/unique_fd.h"

// Reads a whole file as bytes. Returns 0, or -1 when it does not open.
[[nodiscard]] int ReadBinaryFile(const std::string& path, std::string* out);
// Reads a text file: CR LF becomes LF, a bare LF stays LF. 0 or -1.
[[nodiscard]] int ReadTextFile(const std::string& path, std::string* out);
// Memory form of disk text (CR LF to LF) and disk form of memory text (LF to CR LF).
[[nodiscard]] std::string ToMemoryText(std::string_view disk);
[[nodiscard]] std::string ToDiskText(std::string_view memory);
// Replaces the file whole with `text` written as text, through "<path>.tmpXXXXXX"
// in the same folder and a rename, so a crash never leaves half a file.
// Returns 0, or -1 when the folder is missing or a write fails (nothing changed).
[[nodiscard]] int WriteTextFileWhole(const std::string& path, std::string_view text);
// A small text file read and then rewritten in place through one descriptor
// (the trace's counters, read and rewritten on every visit): the same inode,
// no temporary file and no rename. A rename frees the old file's block, and on
// a file system mounted with "discard" that waits for the disk; the file's
// reader reads its first lines only, and a crash in between can leave bytes of
// the old text after the new. Open takes only a regular file that opens for
// reading and writing, without following a link or waiting on a FIFO;
// otherwise it fails and the caller reads and writes by path (ReadTextFile,
// WriteTextFileWhole), which then do what they always do.
class TextFileInPlace {
  public:
    // Reads the file as ReadTextFile does. False when it cannot be taken so.
    [[nodiscard]] bool Open(const std::string& path, std::string* text);
    [[nodiscard]] bool IsOpen() const { return fd_.Get() != -1; }
    // Writes `text` as text over the start of the file and cuts the file to
    // it. Returns 0, or -1 when a write fails.
    [[nodiscard]] int Overwrite(std::string_view text);

  private:
    UniqueFd fd_;
    off_t size_ = 0;
    std::string path_;
};
// Appends `text` written as text, whole or not at all: when a write fails
// part way (a full disk), the file is cut back to its size before. Returns 0,
// or -1 when the file does not open or the record could not be written.
[[nodiscard]] int AppendTextFile(const std::string& path, std::string_view text);
// Removes the temporary files that an interrupted WriteTextFileWhole left
// ("<name>.tmpXXXXXX", changed before `before`) in `folder` and the folders
// below it (eight levels at most, symbolic links not followed). Returns how
// many were removed.
int RemoveReplaceTemps(const std::string& folder, std::time_t before);
// Reads the text file `rel` ("a/b/c.log") below the folder `root` without
// following any symbolic link below root: each part is opened with
// O_NOFOLLOW. Returns 0, or -1 when it does not open, is no regular file, or a
// part is a link, ".", ".." or empty.
[[nodiscard]] int ReadTextFileBeneath(const std::string& root, std::string_view rel,
                                      std::string* out);
// True when `path` names an existing regular file or folder.
[[nodiscard]] bool FileExists(const std::string& path);
[[nodiscard]] bool IsFolder(const std::string& path);
