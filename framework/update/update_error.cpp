/*
 * Sorts error kinds into signature-check failures and the rest; a kind not listed in the switch
 * counts as the rest.
 */
#include "framework/update/update_error.hpp"

namespace fw::update {

bool UpdateError::is_signature_error() const {
  switch (kind) {
    case UpdateErrorKind::Minisign:
    case UpdateErrorKind::Base64:
    case UpdateErrorKind::Utf8:
    case UpdateErrorKind::VersionMismatch:
    case UpdateErrorKind::VersionMissing: return true;
    default: return false;
  }
}

}  // namespace fw::update
