// The shape of the configuration record as data: for every record its keys
// in the record's order, each with its type and where it lives. The readers
// (file and value tree) and the writers walk these tables, so the key lists,
// their order and their types exist once.
#pragma once

#include <string_view>
#include <vector>

#include "vorlandmere/config/config.hpp"

namespace vorlandmere::config::schema {

enum class FieldType : uint8_t {
    Bool,
    String,
    U64,
    U32,
    Usize,
    VecString,
    VecU16,
    Limit,   // LimitAction
    Mode,    // ResponseMode
    Mail,    // MailAction
    Rules,   // list of ResponseRule
    Record,  // a nested section (the fields of Config)
};

struct RecordDesc;

struct FieldDesc {
    std::string_view name;
    FieldType type;
    void* (*at)(void* rec);              // the field inside a record of its owner
    const RecordDesc* record = nullptr;  // FieldType::Record
};

struct RecordDesc {
    std::string_view expected;  // "struct Realtime", as type errors name it
    std::vector<FieldDesc> fields;
    void (*set_default)(void* rec);  // the record's own factory default
};

// Config, whose fields are the thirteen sections in the record's order.
const RecordDesc& config_desc();
// The firewall section alone (its standalone text form).
const RecordDesc& firewall_desc();

inline const void* field_at(const FieldDesc& f, const void* rec) { return f.at(const_cast<void*>(rec)); }

}  // namespace vorlandmere::config::schema
