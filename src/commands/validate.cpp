#include "commands/validate.h"

#include <memory>

#include "har/decode.h"
#include "log/log.h"

namespace velmic::commands {

std::pair<bool, Error> Validate(Reader& r, std::ostream& out) {
  auto [har, err] = har::Decode(r);  // logs the error's own line
  if (err) {
    switch (err.kind()) {
      case ErrorKind::kTypeMismatch:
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
    // The process status is the low byte of -2.
    log::Exit(254);
  }
  bool valid = har.Log.Version == "1.2";
  // Nothing reads the archive after the verdict and the process ends soon
  // after this body returns.  Freeing a big archive string by string takes a
  // good share of the run, so the last one read is kept until the end.
  // (A leaky holder, so that no destructor runs at exit either.)
  static auto& kept = *new std::unique_ptr<har::Har>();
  kept = std::make_unique<har::Har>(std::move(har));
  if (!valid) return {false, {}};
  out << "Valid HAR file! \xF0\x9F\x98\x8A\n";
  return {true, {}};
}

}  // namespace velmic::commands
