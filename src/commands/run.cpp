#include "commands/run.h"

#include "har/decode.h"
#include "net/client.h"
#include "net/request.h"

namespace velmic::commands {

Error Run(Reader& r, std::ostream& out) {
  auto [archive, err] = har::Decode(r);
  har::check(err);
  for (const har::Entry& entry : archive.Log.Entries) {
    out << "URL: " << entry.Request.URL << "\n";
    // The line must come before any log line about this entry, and the log
    // goes to another stream.
    out.flush();
    Result<net::Request> built = net::EntryToRequest(entry);
    har::check(built.error);
    if (!built.ok()) continue;
    net::Client client = net::NewReplayClient(built.value);
    // The body is never read: kClose leaves it unread.
    Result<net::Response> sent = net::Do(client, built.value, net::BodyMode::kClose);
    har::check(sent.error);
  }
  return Error();
}

}  // namespace velmic::commands
