// The table mechanism itself: a table that contradicts itself is stopped
// when it is built, before it can misread a record.
#include "vorlandmere/records/json_record.hpp"

#include <gtest/gtest.h>

namespace vorlandmere::records::json {
namespace {

struct Pair {
    std::string a, b;
};

struct Message {
    enum class Kind : uint8_t { Ping, Echo };
    Kind kind = Kind::Ping;
    std::string text;
};

TEST(JsonRecordTable, ContradictoryTablesStopWhenBuilt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((Record<Pair>{"pair", Form::Object, {member<&Pair::a>("a"), member<&Pair::b>("a")}}),
                 "pair: \"a\" appears twice");
    // In the array form an optional member before a required one would
    // shift every later value.
    EXPECT_DEATH((Record<Pair>{"pair", Form::ObjectOrArray,
                               {member<&Pair::a>("a", Presence::Optional), member<&Pair::b>("b")}}),
                 "required members first");
    EXPECT_DEATH((Tagged{"cmd", &Message::kind, {{"ping", {}}, {"ping", {}}}}), "\"ping\" appears twice");
    EXPECT_DEATH((Tagged{"cmd", &Message::kind, {{"ping", {}}, {"echo", {member<&Message::text>("cmd")}}}}),
                 "echo: \"cmd\" appears twice");
    EXPECT_DEATH((Tagged{"cmd", &Message::kind,
                         {{"ping", {}}, {"echo", {member<&Message::text>("text", Presence::Optional)}}}}),
                 "members are required");
}

}  // namespace
}  // namespace vorlandmere::records::json
