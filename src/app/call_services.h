#pragma once
// What calls take from the program's surroundings: the microphone, speaker and cameras, the
// call control client's waits and clock, and the bell that rings an incoming call. The
// program leaves them empty for the system's own; tests hand in devices in memory and count
// the rings.

#include <functional>

#include "elmavor/calls/voice_client.h"

namespace elmavor::app {

struct CallServices {
    calls::VoiceOptions voice;
    // None: the system bell.
    std::function<void()> bell;
};

}  // namespace elmavor::app
