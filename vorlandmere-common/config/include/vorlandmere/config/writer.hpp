// Writing the configuration record: the whole configuration file as TOML
// text in one fixed layout, the value tree that settings edit, and the
// firewall section as a standalone text.
#pragma once

#include <string>
#include <string_view>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/toml/toml.hpp"

namespace vorlandmere::config {

// One TOML string in the first form that holds the text: basic, literal,
// multi-line basic, multi-line literal, else an escaped basic form. Bytes
// that are not UTF-8 are written as U+FFFD (a file with them would not read
// back at all).
std::string toml_string(std::string_view text);

// The whole configuration file: every section in the record's order, keys
// in the record's order, lists of two or more elements one per line, one
// `[[response.rules]]` table per rule, no comments. `updates.channel` is
// never written. Reads back into an equal record (channel aside).
std::string config_to_toml_text(const Config& c);

// The record as a value tree: a table of the section tables, keys in byte
// order. Integers keep their full unsigned 64-bit value; no `channel`.
toml::Document config_to_toml_value(const Config& c);

// The firewall section's 22 keys, one line each, lists on one line, no
// header. Two records give the same text exactly when they are equal.
std::string firewall_section_to_toml(const Firewall& f);

}  // namespace vorlandmere::config
