#include "WaitUntil.h"

#include <thread>

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Short naps at first so a quick condition costs little; then a steady
    // few milliseconds so a long wait does not spin.
    auto nap = std::chrono::microseconds(200);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(nap);
        if (nap < std::chrono::milliseconds(5))
            nap *= 2;
    }
}
