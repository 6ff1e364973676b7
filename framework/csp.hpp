// The content-security policy sent with every HTML page of the asset scheme.
#pragma once

#include <string>
#include <vector>

namespace fw {

// The configured directives, then "; script-src 'self'" and the script hashes in ascending
// order, each after a blank. The configured text is used as it is, bar trailing blanks and
// semicolons, so the joint never doubles a ";".
std::string compose_csp(const std::string& configured, std::vector<std::string> script_hashes);

}  // namespace fw
