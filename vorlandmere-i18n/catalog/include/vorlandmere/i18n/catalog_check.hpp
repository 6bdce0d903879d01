// Consistency check of the sixteen catalog texts against the Spanish base:
// run by the test suite over the built-in catalogs, and usable on any set of
// texts while translating.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::i18n {

struct CatalogProblem {
    Lang lang = Lang::Es;
    std::size_t line = 0;  // 1-based; 0 when the problem is not one line's
    std::string key;
    std::string message;
};

// Reports, per catalog: lines the parser would skip although they are not
// comments (no '='), empty or malformed keys, repeated keys, stray braces;
// against Spanish: keys Spanish lacks (plural bases are compared as bases,
// not forms), plural forms the language does not use or misses, and
// placeholders that the Spanish text (for a plural form, its `.other`) lacks.
std::vector<CatalogProblem> check_catalogs(const std::array<std::string_view, kLangCount>& texts);

// Completeness of one translated catalog: every Spanish key it lacks, a
// plural base counted once when the catalog holds none of its forms (a base
// with some forms is left to `check_catalogs`, which names the missing ones).
// Lines are 0; problems come in Spanish catalog order.
std::vector<CatalogProblem> missing_keys(std::string_view spanish, Lang lang, std::string_view text);

// "<code>:<line>: <key>: <message>"
std::string to_string(const CatalogProblem& p);

}  // namespace vorlandmere::i18n
