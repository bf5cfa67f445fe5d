// Work a caller runs beside its own and waits for before it goes on.
#pragma once

#include <functional>
#include <future>

namespace tarnwick::core {

// Runs `fn` on one of a few threads that stay (so that a caller starts no thread of its own
// and the work finds its thread's caches warm); the future is ready once `fn` has returned
// or thrown. When no thread can be had, `fn` runs here before the answer.
std::future<void> RunBeside(std::function<void()> fn);

}  // namespace tarnwick::core
