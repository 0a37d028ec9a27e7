#pragma once
// Runs a function on a thread of its own with a stack of the given size and waits for it:
// the start routine builds the application context this way. The function's result comes
// back; an exception it throws is thrown again on the calling thread.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace mvr::manifest {

inline constexpr std::size_t kContextStackBytes = std::size_t{8} << 20;

// Runs `body`, which must not throw, on a new thread with `stack_bytes` of stack and joins it. Throws
// std::system_error when the thread cannot be created.
void run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

template <typename F>
auto run_on_big_stack(F&& f, std::size_t stack_bytes = kContextStackBytes) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        run_on_thread_with_stack(stack_bytes, [&] {
            try {
                f();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<R> result;
        run_on_thread_with_stack(stack_bytes, [&] {
            try {
                result.emplace(f());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

}  // namespace mvr::manifest
