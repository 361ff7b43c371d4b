// The one way a test waits for something to happen: it polls the condition
// and goes on as soon as it holds. The deadline is only a safety net for a
// machine that is busy or slow; it never decides whether a test passes when
// the behaviour is right. A check that something does NOT happen keeps its
// own short window instead (a slow machine can only make it pass).
#pragma once

#include <chrono>
#include <functional>

// Generous enough for a sanitizer build on a machine whose every core is busy.
constexpr int kWaitMs = 30000;
constexpr std::chrono::milliseconds kWaitDeadline{kWaitMs};

// True once done() holds; false when the deadline passes first.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = kWaitDeadline);
