// The notification area over StatusNotifierItem: Activate is a left click, ContextMenu a right
// click, SecondaryActivate a middle click, the watcher reappearing is a host restart, and the
// point of the last activation stands in for the icon rectangle (the protocol has no geometry).
#pragma once

#include <glib.h>

#include <memory>

#include "shell/tray/notify_area.hpp"

namespace tolvik::tray {

// dispatch: where incoming calls are reported (the main loop by default).
std::shared_ptr<NotifyArea> make_sni_notify_area(GMainContext* dispatch = nullptr);

}  // namespace tolvik::tray
