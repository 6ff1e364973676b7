// Report programs as real child processes: started from an argv array with the standard
// streams on the null device, checked without waiting, killed and reaped on demand.
#pragma once

#include "app/app_services.hpp"

namespace kalvora {

SpawnChild posix_spawn_child();

}  // namespace kalvora
