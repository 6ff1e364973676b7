// "A started sharing SDK": raised once per process, by whichever comes first, this process's
// first successful start of its local service or, in a delegate, the owner's SDK start. The
// install confirmation waits for it.
#pragma once

namespace tolvik {

// True once the signal was raised in this process.
bool sharing_sdk_started();
// Raises the signal; the first call wakes the install confirmation. True for that first call.
bool raise_sharing_sdk_started();

}  // namespace tolvik
