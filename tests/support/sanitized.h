#pragma once

/// Whether this build runs under the sanitizers (the asan preset builds with
/// AddressSanitizer and UndefinedBehaviorSanitizer both), which hold freed memory back
/// for a while and need descriptors of their own for some checks.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
inline constexpr bool sanitized = __has_feature(address_sanitizer);
#else
inline constexpr bool sanitized = false;
#endif
