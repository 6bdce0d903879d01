// The firewall rule text language: the lines of `reglas`, `excepciones`,
// `excepciones_temporales` and `bloqueadas`. Spanish words with English
// synonyms, keywords compared without regard to ASCII case, values taken as
// written. Every error is a finished message in the process language.
// Pure functions: they read their text and the catalog, nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::config {

struct FwAddress {
    enum class Family : uint8_t { V4, V6 };
    Family family = Family::V4;
    std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
    uint8_t prefix = 32;              // bits beyond it are zero
    bool operator==(const FwAddress&) const = default;
    // "192.168.1.0/24", or the bare address for a single host.
    std::string to_string() const;
    // Whether `other` (a host or a network) lies wholly inside this one: the
    // same family, a prefix at least as long, the first `prefix` bits equal.
    bool contains(const FwAddress& other) const;
};

struct FwPortRange {
    uint16_t low = 0;
    uint16_t high = 0;
    bool operator==(const FwPortRange&) const = default;
};

struct FwRateLimit {
    enum class Unit : uint8_t { Second, Minute, Hour };
    uint32_t amount = 1;
    Unit unit = Unit::Second;
    bool operator==(const FwRateLimit&) const = default;
};

enum class FwAction : uint8_t { Accept, Drop, Reject };
enum class FwDirection : uint8_t { Input, Output, Forward };
enum class FwProtocol : uint8_t { Any, Tcp, Udp, Icmp, Icmpv6 };

struct FwRule {
    FwAction action = FwAction::Accept;
    FwDirection direction = FwDirection::Input;
    FwProtocol protocol = FwProtocol::Any;
    std::vector<FwAddress> sources;       // empty: any address
    std::vector<FwAddress> destinations;  // empty: any address
    std::vector<FwPortRange> ports;       // destination ports; empty: any
    std::optional<std::string> interface;
    std::optional<FwRateLimit> limit;
    bool operator==(const FwRule&) const = default;
};

// An address that stays excepted until `expiry` (seconds since the epoch).
struct FwTemporary {
    FwAddress address;
    int64_t expiry = 0;
    bool operator==(const FwTemporary&) const = default;
};

Result<FwRule, std::string> parse_fw_rule(std::string_view text);
Result<FwAddress, std::string> parse_fw_address(std::string_view text);
// ADDRESS " hasta " DATE or ADDRESS " until " DATE, DATE as
// YYYY-MM-DDTHH:MM in UTC.
Result<FwTemporary, std::string> parse_fw_temporary(std::string_view text);
// The longest a temporary exception may run: the kernel keeps an element's
// timeout in 32-bit milliseconds on older kernels (49.7 days), so a longer
// one would leave the set before its end.
inline constexpr int64_t kFwTemporaryMaxDays = 49;
inline constexpr int64_t kFwTemporaryMaxSeconds = kFwTemporaryMaxDays * 86400;

// An exception as the user types it, for the command line and the window
// alike: "<address> hasta <YYYY-MM-DDTHH:MM>" (or "until", any case) is a
// temporary exception, returned in its stored form; it is refused with the
// parser's message, when its end is not later than `now`, or when it ends
// more than 49 days from `now` (the cap named). Any other text is nothing
// here: a permanent exception or an interface, checked where it is stored.
std::optional<Result<std::string, std::string>> fw_temporary_entry(std::string_view typed, int64_t now);
// Whether a stored temporary exception is still to be listed and counted at
// `now`: false once its end has passed (the kernel has dropped it); an
// entry that does not parse stays, so it can be seen and removed.
bool fw_temporary_running(std::string_view stored, int64_t now);

// A new entry for a list (`rule`: the rules; otherwise exceptions or
// blocked addresses) that says what an entry already in it says: the same
// text, for rules the same rule however it is worded ("allow in tcp port
// 22" is "permitir entrada tcp puerto 22"), for addresses the same address
// or network however it is written (192.0.2.7/32 is 192.0.2.7). The message
// that refuses it, naming the entry; nothing when it is new. The same entry
// twice would stand twice in the file and in the rule set.
std::optional<std::string> fw_duplicate_error(const std::vector<std::string>& list, std::string_view entry, bool rule);

// Comma-separated addresses; empty pieces fail.
Result<std::vector<FwAddress>, std::string> parse_fw_list(std::string_view text);
// Comma-separated ports and ranges ("1000-2000,22").
Result<std::vector<FwPortRange>, std::string> parse_fw_port_range(std::string_view text);
Result<uint16_t, std::string> parse_fw_port(std::string_view text);
// The canonical keyword of a word ("allow" -> "permitir"), if it is one.
std::optional<std::string_view> fw_rule_keyword(std::string_view word);

// An interface name, optionally ending in one "*" (a prefix): at most 15
// bytes in all, the name before the "*" not empty and made of ASCII
// letters, digits, ".", "-" and "_".
bool is_valid_interface_name(std::string_view entry);

// The next word of a rule, advancing `index`; when none is left, the
// message that `what` is missing from `text` (index unchanged).
Result<std::string_view, std::string> next_fw_rule_word(const std::vector<std::string_view>& words, std::size_t count,
                                                        std::string_view text, std::size_t& index, std::string_view what);
std::string fw_rule_unknown_word_error(std::string_view word, std::string_view text);

}  // namespace vorlandmere::config
