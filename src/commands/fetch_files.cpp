#include "commands/fetch_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/errno_text.h"

namespace velmic::commands {

Error SystemError(std::string_view op, const std::string& path, int errnum) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(errnum));
}

std::string ObjectFileName(std::string_view decoded_path) {
  size_t end = decoded_path.find_last_not_of('/');
  if (end == std::string_view::npos) return "index.html";
  std::string_view trimmed = decoded_path.substr(0, end + 1);
  size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos) trimmed.remove_prefix(slash + 1);

  std::string name;
  name.reserve(trimmed.size());
  for (unsigned char c : trimmed) {
    if (c < 0x20 || c == 0x7F) {
      AppendPercentEscaped(name, c);
    } else {
      name += static_cast<char>(c);
    }
  }
  return name;
}

Result<std::string> MakeRunDirectory(const std::string& base) {
  std::string name = base;
  for (int n = 2;; ++n) {
    if (::mkdir(name.c_str(), 0777) == 0) return {name, Error()};
    if (errno != EEXIST) return {"", SystemError("mkdir", name, errno)};
    name = base + "-" + std::to_string(n);
  }
}

Error MakeNamedDirectory(const std::string& name) {
  if (::mkdir(name.c_str(), 0777) == 0) return {};
  return SystemError("mkdir", name, errno);
}

std::string RunNames::firstFree(const std::string& name) const {
  if (!used_.contains(name)) return name;
  for (int n = 1;; ++n) {
    std::string numbered = name + "." + std::to_string(n);
    if (!used_.contains(numbered)) return numbered;
  }
}

std::string RunNames::Claim(const std::string& name) {
  std::string free = firstFree(name);
  used_.insert(free);
  return free;
}

std::string RunNames::TempName() const { return firstFree(".velmic-partial"); }

Result<RunDirectory> RunDirectory::Open(const std::string& path) {
  RunDirectory dir;
  dir.path_ = path;
  dir.fd_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.fd_.valid()) return {RunDirectory(), SystemError("open", path, errno)};
  return {std::move(dir), Error()};
}

Error RunDirectory::CheckName(const std::string& name) const {
  if (name == "." || name == "..") return SystemError("open", PathOf(name), EISDIR);
  long max = ::fpathconf(fd_.fd(), _PC_NAME_MAX);
  if (max > 0 && name.size() > static_cast<size_t>(max)) {
    return SystemError("open", PathOf(name), ENAMETOOLONG);
  }
  return Error();
}

Result<UniqueFd> RunDirectory::CreateNew(const std::string& name) const {
  UniqueFd file(::openat(fd_.fd(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) return {UniqueFd(), SystemError("open", PathOf(name), errno)};
  return {std::move(file), Error()};
}

Error RunDirectory::Publish(const std::string& from, const std::string& to) const {
  if (::renameat2(fd_.fd(), from.c_str(), fd_.fd(), to.c_str(), RENAME_NOREPLACE) == 0) {
    return Error();
  }
  int err = errno;
  // Some file systems cannot rename without replacing; a hard link gives the
  // same refusal of an existing name there.
  if (err == EINVAL || err == ENOSYS) {
    if (::linkat(fd_.fd(), from.c_str(), fd_.fd(), to.c_str(), 0) == 0) {
      (void)::unlinkat(fd_.fd(), from.c_str(), 0);
      return Error();
    }
    err = errno;
  }
  return SystemError("rename", PathOf(from) + " " + PathOf(to), err);
}

Error RunDirectory::Remove(const std::string& name) const {
  if (::unlinkat(fd_.fd(), name.c_str(), 0) == 0) return Error();
  return SystemError("unlink", PathOf(name), errno);
}

}  // namespace velmic::commands
