/*
 * Turns the reading of an archive into a verdict: text on `out`, log lines, and a success flag
 * paired with an error. Validate decodes the records and then tests only the declared version,
 * while ValidateStrict goes by the report of har::CheckStrict. In both, a read error ends the
 * check before any verdict is printed.
 */
#include "commands/validate.h"

#include <string>

#include "base/quote.h"
#include "har/decode.h"
#include "har/strict.h"
#include "log/log.h"

namespace velmic::commands {

std::pair<bool, Error> Validate(Reader& r, std::ostream& out) {
  auto [decoded, err] = har::Decode(r);  // logs the error's own line
  if (err) {
    switch (err.kind()) {
      case ErrorKind::kTypeMismatch:
        // A status written as "200" gives Value: string - Type: int64. Decode stores what follows
        // such a mismatch, but the archive still fails here.
        log::Errorf("UnmarshalTypeError Value: %s - Type: %s - Offset: %lld\n", err.value().c_str(),
                    err.type().c_str(), static_cast<long long>(err.offset()));
        break;
      case ErrorKind::kSyntax:
        log::Errorf("SyntaxError %s - Offset: %lld\n", err.message().c_str(),
                    static_cast<long long>(err.offset()));
        break;
      default:
        log::Error("Other error: ", err);
        break;
    }
    return {false, err.WithStatus(kUnreadableStatus)};
  }
  const har::Har& har = har::KeepUntilExit(std::move(decoded));
  // The comparison is exact, so "1.20" fails. A null version stores nothing and so counts as
  // undeclared, like a missing one.
  if (har.Log.Version != "1.2") {
    Error unsupported(har.Log.Version.empty()
                          ? std::string("No HAR version declared: velmic reads version 1.2")
                          : "Unsupported HAR version " + Quote(har.Log.Version) +
                                ": velmic reads version 1.2");
    log::Error(unsupported);
    return {false, unsupported};
  }
  out << "Valid HAR file! \xF0\x9F\x98\x8A\n";
  return {true, {}};
}

std::pair<bool, Error> ValidateStrict(Reader& r, std::ostream& out) {
  auto [report, err] = har::CheckStrict(r);
  if (err) {
    har::check(err);  // the error's own line
    // The strict reading meets no type mismatch: only the syntax errors and
    // the others remain.
    if (err.kind() == ErrorKind::kSyntax) {
      log::Errorf("SyntaxError %s - Offset: %lld\n", err.message().c_str(),
                  static_cast<long long>(err.offset()));
    } else {
      log::Error("Other error: ", err);
    }
    return {false, err.WithStatus(kUnreadableStatus)};
  }
  if (report.ok()) {
    out << "Valid HAR file! \xF0\x9F\x98\x8A\n";
    return {true, {}};
  }
  for (const std::string& line : report.lines) out << line << '\n';
  if (report.more > 0) out << "... and " << report.more << " more\n";
  // The violations are already on `out`, so the error stays empty: callers must test the flag, not
  // the error, to see this failure.
  return {false, {}};
}

}  // namespace velmic::commands
