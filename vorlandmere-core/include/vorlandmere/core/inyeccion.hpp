// Hidden-text checks: instructions a reader does not see but a program
// reading the text does. Unicode tag characters outside emoji flag
// sequences, and zero-width characters placed inside words.
#pragma once

#include <string_view>
#include <vector>

#include "vorlandmere/records/detection.hpp"

namespace vorlandmere::core {

// Findings for one text buffer, the tag-character one first; nothing for
// text that is not valid UTF-8.
std::vector<records::Detection> hidden_text_checks(std::string_view text);

}  // namespace vorlandmere::core
