#include "framework/app_handle.hpp"

namespace fw {

const config::AppContext& AppHandle::context() const {
  static const config::AppContext empty{};
  return empty;
}

}  // namespace fw
