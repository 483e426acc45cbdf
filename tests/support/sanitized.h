#pragma once

/// Whether this build runs under AddressSanitizer and UndefinedBehaviorSanitizer (the
/// asan preset builds with both), which hold freed memory back for a while and need
/// descriptors of their own for some checks.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
inline constexpr bool sanitized = __has_feature(address_sanitizer);
#else
inline constexpr bool sanitized = false;
#endif

/// Whether this build runs under ThreadSanitizer (the tsan preset), whose shadow of
/// every byte the program touches takes about four times that memory again.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool thread_sanitized = true;
#elif defined(__has_feature)
inline constexpr bool thread_sanitized = __has_feature(thread_sanitizer);
#else
inline constexpr bool thread_sanitized = false;
#endif

/// Whether a process's peak memory tells what it allocated, which neither sanitizer's
/// build lets it do.
inline constexpr bool peak_memory_judged = !sanitized && !thread_sanitized;
