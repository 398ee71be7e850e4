// One fresh stand-in world for each fuzz input, without a call log, released when the
// input is done.
#pragma once

#include "stand_in.h"

// Resets the stand-in when the input is done, so that the input frees every block it
// allocated, the program's own included (when an input allocates more than it frees,
// libFuzzer runs it once more and then looks for a leak, which costs far more than the
// input itself), and the next input finds a fresh world, as the first one does.
struct FreshWorld {
  FreshWorld() { stand_in::world().keep_calls = false; }
  ~FreshWorld() { stand_in::reset(); }
  FreshWorld(const FreshWorld &) = delete;
  FreshWorld &operator=(const FreshWorld &) = delete;
};
