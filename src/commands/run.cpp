#include "commands/run.h"

#include "commands/http_only.h"
#include "har/decode.h"
#include "client/client.h"
#include "http/request.h"

namespace velmic::commands {

Error Run(Reader& r, std::ostream& out, const ReplayOptions& options) {
  auto [archive, read_error] = har::DecodeQuiet(r);
  Error first_failure;
  // Each failure is logged where it happens and the command goes on.
  auto failed = [&first_failure](const Error& err) {
    har::check(err);
    if (err && !first_failure) first_failure = err;
  };
  // A read error is logged twice: as the reading's error and as the run's
  // failure.  The entries read before it are still sent.
  har::check(read_error);
  failed(read_error);
  SelectAndRetarget(options, archive.Log.Entries);
  for (const har::Entry& entry : archive.Log.Entries) {
    if (SkipUnlessHttp(entry)) continue;
    out << "URL: " << entry.Request.URL << "\n";
    // The line must come before any log line about this entry, and the log
    // goes to another stream.
    out.flush();
    Result<net::Request> built = net::EntryToRequest(entry);
    failed(built.error);
    if (!built.ok()) continue;
    WarnIfBodyLost(entry);
    net::Client client = net::NewReplayClient(built.value);
    client.Targets = &options.targets;
    // The body is never read: kClose leaves it unread.
    Result<net::Response> sent = net::Do(client, built.value, net::BodyMode::kClose);
    failed(sent.error);
  }
  return first_failure;
}

}  // namespace velmic::commands
