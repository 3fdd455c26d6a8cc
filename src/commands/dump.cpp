#include "commands/dump.h"

#include <string>
#include <string_view>

#include "har/decode.h"

namespace velmic::commands {

namespace {

// The listing is built in a string and handed to the stream in large pieces:
// on archives of many small entries, per-field stream insertions would cost
// more than reading the archive.
class Out {
 public:
  explicit Out(std::ostream& os) : os_(os) { buf_.reserve(kFlushAt + 4096); }
  ~Out() { Flush(); }

  Out& operator<<(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kFlushAt) Flush();
    return *this;
  }
  Out& operator<<(int64_t v) {
    buf_.append(std::to_string(v));
    return *this;
  }

 private:
  static constexpr size_t kFlushAt = 1 << 16;
  void Flush() {
    // A failing standard output is not an error of the listing.
    os_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
  }

  std::ostream& os_;
  std::string buf_;
};

void Pairs(Out& out, const std::vector<har::NVP>& list) {
  for (const auto& p : list) out << "\t" << p.Name << ": " << p.Value << "\n";
}

}  // namespace

void Dump(Reader& r, std::ostream& os) {
  // Decode logs a read error itself; the listing shows what was read.
  auto [har, err] = har::Decode(r);
  (void)err;
  const auto& log = har.Log;

  Out out(os);
  out << "HAR Version: " << log.Version << "\n";
  out << "Creator:  " << log.Creator.Name << " " << log.Creator.Version << "\n";
  for (const auto& e : log.Entries) {
    const auto& req = e.Request;
    out << std::string_view("----------------------------------------------------------------------\n");
    out << "Timestamp:  " << e.StartedDateTime << "\n";
    out << "Request URL:  " << req.URL << "\n";
    out << "Request Method:  " << req.Method << "\n";
    out << "HTTP Version:  " << req.HTTPVersion << "\n";
    out << "Status Code:  " << e.Response.Status << "\n";
    out << "Server IP Address:  " << e.ServerIPAddress << "\n";
    out << "Request Headers:\n";
    Pairs(out, req.Headers);
    out << "Querystring Parameters:\n";
    Pairs(out, req.QueryString);
    out << "Cookies:\n";
    for (const auto& c : req.Cookies) out << "\t\U0001F36A " << c.Name << "=" << c.Value << "\n";
    out << "POST Data:\n";
    out << "\tMIME Type: " << req.PostData.MimeType << "\n";
    for (const auto& p : req.PostData.Params) out << "\t" << p.Name << ": " << p.Value << "\n";
    out << "Response Headers:\n";
    Pairs(out, e.Response.Headers);
  }
}

}  // namespace velmic::commands
