// The hidden relaunch after a crash, an unexpected exit or a hang.
#pragma once

namespace tolvik {

// Starts the program's own executable with "--autostart", "--restarted" and
// "--relaunch-after=<this pid>" after withdrawing the restart registration. Does nothing at all
// when the executable's path is unknown; a failed start is ignored.
void relaunch_hidden();

}  // namespace tolvik
