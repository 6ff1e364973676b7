/*
 * Builds the identifier for one app id: "my-app" gives the build's prefix followed by "myapp".
 */
#include "shell/startup/application_identifier.hpp"

#include "config/build_settings.hpp"

namespace tolvik {

std::string application_identifier(std::string_view app_id) {
  std::string word(app_id);
  std::erase(word, '-');
  return std::string(config::build_settings().identifier_prefix) + word;
}

}  // namespace tolvik
