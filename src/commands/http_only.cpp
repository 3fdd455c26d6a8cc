#include "commands/http_only.h"

#include "log/log.h"
#include "http/url.h"

namespace velmic::commands {

bool SkipUnlessHttp(const har::Entry& entry) {
  Result<net::URL> url = net::Parse(entry.Request.URL);
  if (!url.ok() || url.value.Scheme.empty()) return false;
  if (url.value.Scheme == "http" || url.value.Scheme == "https") return false;
  log::Warning("Skipping ", url.value.Redacted(), ": not an http or https URL");
  return true;
}

}  // namespace velmic::commands
