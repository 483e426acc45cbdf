#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

/// The completion token of every awaited operation of the server: the operation's error
/// comes back as the first element of a tuple beside its results, as a value to check,
/// rather than as an exception.
inline constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
