// The error-propagation macros of `Result`.
//
// TRY(name, expression): evaluates a `Result`, returns its error from the calling
// function, or else binds its value to `name`.
#pragma once

#include <utility>

#define TRY(var, expr)                                                             \
    auto var##_result = (expr);                                                    \
    if (!var##_result) return tl::unexpected(std::move(var##_result.error()));     \
    auto var = std::move(*var##_result)

// TRY_VOID(expression): evaluates a `Result<void>` and returns its error from the
// calling function.
#define TRY_VOID(expr)                                                      \
    do {                                                                    \
        if (auto try_result_ = (expr); !try_result_)                        \
            return tl::unexpected(std::move(try_result_.error()));          \
    } while (false)
