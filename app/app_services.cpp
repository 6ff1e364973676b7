/*
 * Looks the services up, stores the real ones when absent, and returns whichever value was kept.
 */
#include "app/app_services.hpp"

namespace kalvora {

std::shared_ptr<AppServices> app_services(fw::AppHandle& app) {
  if (auto stored = app.state().try_get<AppServices>()) return stored;
  app.state().manage(make_app_services());
  return app.state().try_get<AppServices>();
}

}  // namespace kalvora
