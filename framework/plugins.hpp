// The plugins the framework itself provides. Their page commands are not granted to any window,
// so only their native side matters.
#pragma once

#include "framework/builder.hpp"

namespace fw {

Plugin single_instance_plugin(SecondInstanceHandler on_second_instance);
Plugin notification_plugin();
Plugin opener_plugin();
Plugin updater_plugin();

}  // namespace fw
