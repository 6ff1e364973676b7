// The one error type of the update helper. The kind tells the update cycle which stage failed;
// the text and its causes are what the logs and statistics show (never a URL's query).
#pragma once

#include <string>
#include <vector>

namespace fw::update {

enum class UpdateErrorKind {
  Setting,  // the builder refused a setting
  Network,  // DNS, connection, TLS
  Timeout,
  HttpStatus,
  Response,  // a feed that cannot be read
  TooLarge,  // a body above its cap
  Io,        // local files
  Minisign,  // malformed signature or key, wrong key, unsupported algorithm, failed check
  Base64,
  Utf8,
  VersionMismatch,  // the signature names another version than the feed's
  VersionMissing,   // the signature names no version while signed versions are required
  Spawn,            // the installer could not be started
};

struct UpdateError {
  UpdateErrorKind kind = UpdateErrorKind::Io;
  std::string text;
  std::vector<std::string> causes;  // underlying causes, outermost first

  // Errors of the signature check (the cycle's stage "verify").
  bool is_signature_error() const;
};

}  // namespace fw::update
