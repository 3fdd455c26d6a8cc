#include "commands/fetch.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/unique_fd.h"
#include "commands/fetch_dump.h"
#include "commands/fetch_files.h"
#include "commands/http_only.h"
#include "har/decode.h"
#include "log/log.h"
#include "client/client.h"
#include "http/request.h"
#include "wire/transport.h"
#include "inspect/inspect.h"

namespace velmic::commands {

namespace {

// Streams the body into the file as it arrives, so no body is ever held
// whole in memory.
class FileWriter : public net::BodyWriter {
 public:
  // `path` names the object in a write error.
  FileWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}

  Error Write(std::string_view data) override {
    if (int errnum = WriteAll(fd_, data, &written_)) {
      error_ = SystemError("write", path_, errnum);
      return error_;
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

std::string dateString() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

// A recorded revisit asks the server whether the browser's cached copy is
// still good; fetch has no copy and wants the object, not a 304.
void dropConditionalHeaders(net::Header& header) {
  for (const char* name : {"If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since",
                           "If-Range"}) {
    header.erase(name);
  }
}

// Removes the unfinished file after `err` and says so in the error's text
// when there was anything in it.
Error discard(const RunDirectory& dir, const std::string& temp, int64_t written, Error err) {
  std::string text = err.message();
  if (Error removed = dir.Remove(temp)) {
    text += "; partial file not removed: " + removed.message();
  } else if (written > 0) {
    text += "; partial file removed";
  }
  return Error(text);
}

// Saves the object of `req` under a name of its own in `dir`.  The body is
// written to a dot-file first and takes its name only when complete, so a
// file under an object's name is always a whole body.  A failure is returned,
// not logged.
Error downloadFile(const net::Request& req, const net::Retargets& targets,
                   const RunDirectory& dir, RunNames& names, std::ostream& out) {
  const std::string name = names.Claim(ObjectFileName(req.URL.Path));
  const std::string path = dir.PathOf(name);
  if (Error err = dir.CheckName(name)) return err;
  const std::string temp = names.TempName();
  Result<UniqueFd> file = dir.CreateNew(temp);
  if (!file.ok()) return file.error;

  net::Client client = net::NewReplayClient(req);
  client.Targets = &targets;
  inspect::Dump(out, DescribeClient(client));
  inspect::Dump(out, DescribeRequestReference(req));
  out.flush();

  FileWriter writer(file.value.fd(), path);
  auto sent = net::Do(client, req, net::BodyMode::kRead, &writer);
  // A failure of our own write is the one to report; otherwise the body's
  // own (connection lost, bad gzip data...).
  Error failed = !sent.ok() ? sent.error : writer.error() ? writer.error() : sent.value.BodyError;
  if (!failed) failed = dir.Publish(temp, name);
  if (failed) return discard(dir, temp, writer.written(), failed);

  char line[64];
  std::snprintf(line, sizeof line, " [%" PRId64 " bytes]\n", writer.written());
  out << "Downloaded " << path << line;
  out.flush();
  return {};
}

}  // namespace

Error Fetch(Reader& r, std::ostream& out, const ReplayOptions& options,
            const std::string& dir_name) {
  // A read error is logged twice: as the reading's error and as the
  // command's; what was read is still fetched.
  auto [har, read_err] = har::DecodeQuiet(r);
  har::check(read_err);
  har::check(read_err);

  Result<std::string> made = {dir_name, Error()};
  if (dir_name.empty()) {
    made = MakeRunDirectory("./velmic-fetch-" + dateString());
  } else {
    made.error = MakeNamedDirectory(dir_name);
  }
  if (!made.ok()) {
    log::Error(made.error);
    return made.error;
  }
  Result<RunDirectory> dir = RunDirectory::Open(made.value);
  if (!dir.ok()) {
    log::Error(dir.error);
    return dir.error;
  }

  SelectAndRetarget(options, har.Log.Entries);
  RunNames names;
  for (const auto& entry : har.Log.Entries) {
    if (SkipUnlessHttp(entry)) continue;
    out << "URL: " << entry.Request.URL << "\n";
    out.flush();
    auto req = net::EntryToRequest(entry);
    if (!req.ok()) {
      // Nothing can be fetched without a request; like every other failure
      // of an entry, it ends the command.
      log::Error(req.error);
      return req.error;
    }
    dropConditionalHeaders(req.value.Header);
    WarnIfBodyLost(entry);
    if (Error e = downloadFile(req.value, options.targets, dir.value, names, out)) {
      // Logged twice: as the download's failure and as the command's, which
      // stops here.
      log::Error(e);
      log::Error(e);
      return e;
    }
  }
  return read_err;
}

}  // namespace velmic::commands
