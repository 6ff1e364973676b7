// The login session as logind on the system bus sees it: whether the system is on its way down
// (PreparingForShutdown).
#pragma once

namespace plat {

// True only when logind answers that a shutdown or reboot is under way. No system bus, no
// logind or no answer within one second reads as false.
bool system_shutting_down();

}  // namespace plat
