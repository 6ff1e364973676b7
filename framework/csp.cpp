/*
 * Composes the policy text; sorting the hashes makes the result independent of the order in which
 * they were given.
 */
#include "framework/csp.hpp"

#include <algorithm>

namespace fw {

std::string compose_csp(const std::string& configured, std::vector<std::string> script_hashes) {
  std::string policy = configured;
  while (!policy.empty() && (policy.back() == ' ' || policy.back() == ';' || policy.back() == '\t')) policy.pop_back();
  std::sort(script_hashes.begin(), script_hashes.end());
  // With nothing configured there is no separator, and the policy starts at script-src.
  if (!policy.empty()) policy += "; ";
  policy += "script-src 'self'";
  for (const auto& hash : script_hashes) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

}  // namespace fw
