#include "commands/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "commands/fetch_dump.h"
#include "har/decode.h"
#include "log/log.h"
#include "net/client.h"
#include "net/request.h"
#include "net/transport.h"
#include "spew/spew.h"

namespace velmic::commands {

namespace {

Error SysError(std::string_view op, const std::string& path, int errnum) {
  std::string text = std::strerror(errnum);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Error(std::string(op) + " " + path + ": " + text);
}

// Streams the body into the file as it arrives, so no body is ever held
// whole in memory.
class FileWriter : public net::BodyWriter {
 public:
  FileWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = SysError("write", path_, errno);
        return error_;
      }
      data.remove_prefix(static_cast<size_t>(n));
      written_ += n;
    }
    return {};
  }

  int64_t written() const { return written_; }
  const Error& error() const { return error_; }

 private:
  int fd_;
  const std::string& path_;
  int64_t written_ = 0;
  Error error_;
};

// The last segment of the decoded path with trailing slashes removed;
// "index.html" when nothing is left.  The name never holds a "/", so the
// file always lands in the output directory.
std::string fileName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "index.html";
  std::string_view trimmed(path.data(), end + 1);
  size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::string dateString() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

Error downloadFile(const net::Request& req, const std::string& outdir, std::ostream& out) {
  std::string path = outdir + "/" + fileName(req.URL.Path);

  // The name comes from the archive: a NUL in it (from %00) would cut the
  // name short at the system call and write a different file.  Refuse it the
  // way the system refuses other names it cannot take.
  if (path.find('\0') != std::string::npos) {
    Error err = SysError("open", path, EINVAL);
    log::Error(err);
    return err;
  }
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd() < 0) {
    Error err = SysError("open", path, errno);
    log::Error(err);
    return err;
  }

  net::Client client = net::NewReplayClient(req);
  spew::Dump(out, DescribeClient(client));
  spew::Dump(out, DescribeRequestReference(req));
  out.flush();

  FileWriter writer(file.fd(), path);
  auto sent = net::Do(client, req, net::BodyMode::kRead, &writer);
  if (!sent.ok()) {
    log::Error(sent.error);
    return sent.error;
  }
  // A failure of our own write is the one to report; otherwise the body's
  // own (connection lost, bad gzip data...).
  Error copy_err = writer.error() ? writer.error() : sent.value.BodyError;
  if (copy_err) {
    log::Error(copy_err);
    return copy_err;
  }

  char line[64];
  std::snprintf(line, sizeof line, " [%" PRId64 " bytes]\n", writer.written());
  out << "Downloaded " << path << line;
  out.flush();
  return {};
}

}  // namespace

Error Fetch(Reader& r, std::ostream& out) {
  auto [har, err] = har::Decode(r);
  har::check(err);

  std::string outdir = "./velmic-fetch-" + dateString();
  if (::mkdir(outdir.c_str(), 0777) != 0) har::check(SysError("mkdir", outdir, errno));

  for (const auto& entry : har.Log.Entries) {
    out << "URL: " << entry.Request.URL << "\n";
    out.flush();
    auto req = net::EntryToRequestUnchecked(entry);
    if (!req.ok()) {
      // Nothing can be fetched without a request; like every other failure
      // of an entry, it ends the command.
      log::Error(req.error);
      return req.error;
    }
    if (Error e = downloadFile(req.value, outdir, out)) {
      log::Error(e);
      return e;
    }
  }
  return {};
}

}  // namespace velmic::commands
