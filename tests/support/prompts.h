#pragma once

#include <string_view>

/// The prompts as the user must see them, byte for byte, line feeds included. They are
/// written out here apart from the program's own texts, so that a change to those shows.
namespace prompts {

inline constexpr std::string_view opening = "Create your transaction: \nID of transaction:\n";
inline constexpr std::string_view sender = "Sender:\n";
inline constexpr std::string_view receiver = "Receiver:\n";
inline constexpr std::string_view amount = "Amount:\n";
inline constexpr std::string_view fake = "Is it fake?(Y/N):\n";
inline constexpr std::string_view fake_retry = "type Y or N:\n";
inline constexpr std::string_view action =
    "What do you want to do with it? creantTrans or Rate?(C/R):\n";
inline constexpr std::string_view action_retry = "type C or R:\n";

}  // namespace prompts
