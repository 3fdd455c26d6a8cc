/*
 * Prints a decoded archive as plain text: two lines about the archive, then one block per entry in
 * archive order. Headings are written even when their lists are empty, so the layout does not
 * depend on the data. Decoding comes first, and its error is held back until the listing is
 * written.
 */
#include "commands/dump.h"

#include <string>
#include <string_view>

#include "commands/out_buffer.h"
#include "har/decode.h"

namespace velmic::commands {

namespace {

void Pairs(OutBuffer& out, const std::vector<har::NVP>& list) {
  // Values go out unchanged, so one with a line break continues on a line without the tab.
  for (const auto& p : list) out << "\t" << p.Name << ": " << p.Value << "\n";
}

}  // namespace

Error Dump(Reader& r, std::ostream& os) {
  // Decode logs a read error itself; the listing shows what was read.
  auto [decoded, err] = har::Decode(r);
  // `log` refers into the archive KeepUntilExit returns, which must therefore outlive the loop
  // below.
  const auto& log = har::KeepUntilExit(std::move(decoded)).Log;

  OutBuffer out(os);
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
  return err;
}

}  // namespace velmic::commands
