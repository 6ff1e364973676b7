#include "shell/workink/sources.hpp"

namespace tolvik::workink {

ConfirmationSources confirmation_sources(const std::string&) {
  ConfirmationSources sources;
  // Until the statistics client provides its readers the facts are empty: no job, nothing sent,
  // no file written.
  sources.facts = [] { return JobFacts{}; };
  // The system events call note_confirmation_event() on Resume and NetworkChange; there is no
  // listener list to join before they provide one.
  sources.register_listener = [] {};
  return sources;
}

}  // namespace tolvik::workink
