// Where fetch puts what it downloads: a directory of its own per run, one
// file per object under a name no other object of the run has, each file
// appearing under that name only once its body is complete.
//
// Names come from the archive, so nothing here follows a symbolic link or
// replaces a file it did not make: every name is created exclusively.  Not
// thread-safe; fetch works on one entry at a time.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace velmic::commands {

// The error "<op> <path>: <reason>", the reason being the system's text for
// `errnum` in lower case ("open ./d/x: is a directory").
Error SystemError(std::string_view op, const std::string& path, int errnum);

// The file name of an object from the decoded path of its URL: the last
// segment once trailing slashes are removed, "index.html" when nothing is
// left.  Control bytes (0x00-0x1F and 0x7F) are written as "%" and two
// upper-case hex digits, so no name carries a line feed, an escape sequence
// or a NUL that would cut it short.  The name never holds a "/".
std::string ObjectFileName(std::string_view decoded_path);

// Makes the directory `base` (permission bits 0777 as the file-creation mask
// allows) or, when that name exists as anything at all, the first of
// `base`-2, `base`-3, ... that does not, relying on mkdir refusing an
// existing name: two runs never share a directory and a planted link is
// never followed.  Returns the name made; any failure other than an existing
// name ends the search with the error "mkdir <name>: <reason>".
[[nodiscard]] Result<std::string> MakeRunDirectory(const std::string& base);

// Makes the directory `name` as MakeRunDirectory does, but only that name:
// one that exists already, as anything at all, is the error "mkdir <name>:
// file exists", so a run never writes among the files of another.
[[nodiscard]] Error MakeNamedDirectory(const std::string& name);

// The names of the objects one run has saved or is saving.
class RunNames {
 public:
  // `name` itself when no object of the run has it yet, otherwise the first
  // free of `name`.1, `name`.2, ...  The name is taken from now on.
  std::string Claim(const std::string& name);

  // A name for the file being written, starting with a dot and taken by no
  // object: ".velmic-partial", or ".velmic-partial.N" when an object took
  // that.  Not taken by the call: the file is renamed before the next object
  // is claimed, so a later object may have the name.
  std::string TempName() const;

 private:
  std::string firstFree(const std::string& name) const;

  std::set<std::string, std::less<>> used_;
};

// A run's directory, held open so that every file operation is relative to
// the directory itself, whatever later happens to its name.
class RunDirectory {
 public:
  // Opens `path` (which must be a directory, not a link to one).
  [[nodiscard]] static Result<RunDirectory> Open(const std::string& path);

  // `path`/`name`, as shown in output and errors.
  std::string PathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Checks a final name before anything is sent for it: "." and ".." name
  // directories ("open <path>: is a directory"), and a name longer than the
  // file system takes is refused ("open <path>: file name too long").
  [[nodiscard]] Error CheckName(const std::string& name) const;

  // Creates the file `name` for writing (permission bits 0666 as the mask
  // allows).  Fails, as "open <path>: <reason>", when anything of that name
  // exists, a link included.
  [[nodiscard]] Result<UniqueFd> CreateNew(const std::string& name) const;

  // Gives the complete file `from` the name `to`.  Fails, as "rename <from
  // path> <to path>: <reason>", when `to` exists as anything; `from` is then
  // left in place.
  [[nodiscard]] Error Publish(const std::string& from, const std::string& to) const;

  // Removes the file `name`; "unlink <path>: <reason>" on failure.
  [[nodiscard]] Error Remove(const std::string& name) const;

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace velmic::commands
