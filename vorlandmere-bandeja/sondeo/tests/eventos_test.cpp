// The strict recent-event reader: the shapes it takes, those it refuses, and
// reading from the reply packet's own text.
#include <gtest/gtest.h>

#include <string>

#include "vorlandmere/bandeja/eventos.hpp"
#include "vorlandmere/records/security_event.hpp"

namespace vorlandmere::bandeja {
namespace {

namespace json = records::json;

// The one event that every successful reading in these tests is compared with, field by field, so
// it fills the path, a detection, the source and the action with values that differ from each
// other.
SecurityEvent muestra() {
    SecurityEvent e;
    e.time = DateTime{1767225600, 0, 0};
    e.source = records::Source::Realtime;
    e.path = "/srv/x.sh";
    e.detections.push_back({"Eicar-Test", records::DetectionKind::Hash, records::Severity::High, "test", {}});
    e.action = records::Action::quarantined("q1");
    return e;
}

// The event object as the service writes it, without its line feed.
std::string evento() {
    std::string line = records::security_event_to_json(muestra());
    // The last character goes without a look at it, so this relies on the writer ending its text
    // with the line feed.
    line.pop_back();
    return line;
}

// The reading, with a value not read to its end refused as trailing.
Result<RecentEvents, json::Error> leer(const std::string& text) {
    // Parsing gives a reader, and leer_eventos_recientes then takes its value from it; errors of
    // either stage come back unchanged.
    auto r = json::Reader::parse(text);
    if (r.is_err()) return err(r.error());
    auto out = leer_eventos_recientes(r.value());
    // Asked only after a good reading, so that an error of the reading itself is never replaced by
    // the trailing one.
    if (out.is_ok() && !r.value().done()) return err(json::error("json.read.trailing"));
    return out;
}

TEST(EventosRecientes, ShapesThatRead) {
    const std::string ev = evento();
    struct Case {
        std::string text;
        uint64_t last;
        std::size_t events;
    };
    // Keys may come in either order, an unknown key is passed over with everything nested in it,
    // and a two-element array stands for the object. 18446744073709551615 is the largest uint64_t
    // and must arrive without loss.
    const Case cases[] = {
        {R"({"last":7,"events":[]})", 7, 0},
        {R"({"events":[],"last":7})", 7, 0},
        {R"({"last":7,"otro":{"a":[1,{"b":null}]},"events":[]})", 7, 0},
        {R"([7,[]])", 7, 0},
        {R"({"last":18446744073709551615,"events":[]})", 18446744073709551615u, 0},
        {R"({"last":0,"events":[]})", 0, 0},
        {R"({"last":9,"events":[{"seq":8,"event":)" + ev + R"(},[9,)" + ev + R"(]]})", 9, 2},
        {R"({"last":9,"events":[{"event":)" + ev + R"(,"x":1,"seq":9}]})", 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = leer(c.text);
        // ASSERT leaves the test at the first row that fails, so the value below is never taken
        // from an error.
        ASSERT_TRUE(got.is_ok()) << got.error();
        EXPECT_EQ(got->last, c.last);
        ASSERT_EQ(got->events.size(), c.events);
        // An event wrapped as an object and one wrapped as an array must both give the same
        // SecurityEvent.
        for (const RecentEvent& e : got->events) EXPECT_EQ(e.event, muestra());
    }
    // Row 6 is the one that mixes both event forms; a row added before it must move this index
    // too. The numbers 8 and 9 show that the order of the text is kept.
    auto two = leer(cases[6].text);
    EXPECT_EQ(two->events[0].seq, 8u);
    EXPECT_EQ(two->events[1].seq, 9u);
}

// Where an error stands and what it is, as data: "RecentEvents.last
// json.read.expected", the key or name it names last.
std::string donde(const json::Error& e) {
    std::string out;
    for (const json::Step& s : e.path) {
        if (!out.empty()) out += ".";
        // A step into an array is written as its number, so the second event's missing key reads
        // "RecentEvents.events.1.RecentEvent json.read.missing_key event".
        out += s.kind == json::StepKind::Index ? std::to_string(s.index) : s.name;
    }
    // An error without a path gets no leading space: the text is then just "json.read.syntax".
    out += (out.empty() ? "" : " ") + std::string(e.id);
    // The name is added only when the error carries one, so a row that lists no name also demands
    // that there is none.
    if (!e.arg("name").empty()) out += " " + std::string(e.arg("name"));
    return out;
}

TEST(EventosRecientes, RefusedShapesNameWhatWasExpected) {
    const std::string ev = evento();
    struct Case {
        std::string text;
        std::string where;  // the error's path, kind and name
    };
    // Both wrappers take an array of exactly two values, but the event inside must be an object.
    // Numbers are told apart too: -1 is an integer out of range, while 1.5, 7.0 and
    // 18446744073709551616, one above the uint64_t maximum, are not the expected kind at all.
    const Case cases[] = {
        {R"([7])", "RecentEvents json.read.values_exactly"},
        {R"([7,[],3])", "RecentEvents json.read.values_exactly"},
        {R"({"last":7})", "RecentEvents json.read.missing_key events"},
        {R"({"events":[]})", "RecentEvents json.read.missing_key last"},
        {R"({"last":7,"events":[],"last":8})", "RecentEvents json.read.duplicate_key last"},
        {R"({"last":-1,"events":[]})", "RecentEvents.last json.read.out_of_range"},
        {R"({"last":1.5,"events":[]})", "RecentEvents.last json.read.expected"},
        {R"({"last":7.0,"events":[]})", "RecentEvents.last json.read.expected"},
        {R"({"last":"7","events":[]})", "RecentEvents.last json.read.expected"},
        {R"({"last":18446744073709551616,"events":[]})", "RecentEvents.last json.read.expected"},
        {R"({"last":7,"events":{}})", "RecentEvents.events json.read.expected"},
        {R"(7)", "RecentEvents json.read.expected"},
        {R"(null)", "RecentEvents json.read.expected"},
        {R"({"last":7,"events":[{"seq":1}]})", "RecentEvents.events.0.RecentEvent json.read.missing_key event"},
        {R"({"last":7,"events":[{"seq":1,"event":)" + ev + R"(},{"seq":2}]})",
         "RecentEvents.events.1.RecentEvent json.read.missing_key event"},
        {R"({"last":7,"events":[[1]]})", "RecentEvents.events.0.RecentEvent json.read.values_exactly"},
        {R"({"last":7,"events":[[1,)" + ev + R"(,2]]})", "RecentEvents.events.0.RecentEvent json.read.values_exactly"},
        {R"({"last":7,"events":[{"seq":-1,"event":)" + ev + R"(}]})", "RecentEvents.events.0.RecentEvent.seq json.read.out_of_range"},
        {R"({"last":7,"events":[{"seq":1.5,"event":)" + ev + R"(}]})", "RecentEvents.events.0.RecentEvent.seq json.read.expected"},
        {R"({"last":7,"events":[{"seq":1,"seq":2,"event":)" + ev + R"(}]})",
         "RecentEvents.events.0.RecentEvent json.read.duplicate_key seq"},
        {R"({"last":7,"events":[7]})", "RecentEvents.events.0.RecentEvent json.read.expected"},
        {R"({"last":7,"events":[{"seq":1,"event":["2026-01-01T00:00:00Z","realtime","/x",null,null,null,[],"alerted"]}]})",
         "RecentEvents.events.0.RecentEvent.event.SecurityEvent json.read.expected"},
        {R"({"last":7,"events":[{"seq":1,"event":{"path":"/x"}}]})",
         "RecentEvents.events.0.RecentEvent.event.SecurityEvent json.read.missing_key time"},
        {R"({"last":7,"events":[]} x)", "json.read.syntax"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = leer(c.text);
        // Must hold before error() is read below.
        ASSERT_TRUE(got.is_err());
        // The whole string is compared, so a step too many or too few in the path fails as surely
        // as a wrong id.
        EXPECT_EQ(donde(got.error()), c.where) << got.error();
    }
}

TEST(EventosRecientes, ReadFromTheReplyPacketsOwnText) {
    const std::string ev = evento();
    // The closing "]]}}" ends, in order, the event's pair, the list of events, the data and the
    // packet.
    auto objeto = leer_respuesta_eventos(R"({"ok":true,"data":{"last":3,"events":[[3,)" + ev + "]]}}");
    ASSERT_TRUE(objeto.is_ok()) << objeto.error();
    EXPECT_EQ(objeto->last, 3u);
    ASSERT_EQ(objeto->events.size(), 1u);

    // In the array form of the packet the data is the third value, after the flag and a null.
    auto sobre_en_array = leer_respuesta_eventos(R"([true,null,{"last":4,"events":[]},null])");
    ASSERT_TRUE(sobre_en_array.is_ok()) << sobre_en_array.error();
    EXPECT_EQ(sobre_en_array->last, 4u);

    // A generic value would keep the later `last`; the reply is refused.
    auto repetida = leer_respuesta_eventos(R"({"ok":true,"data":{"last":3,"events":[],"last":900}})");
    // Neither 3 nor 900 is taken: a repeated key refuses the reply even though each value alone
    // would read.
    ASSERT_TRUE(repetida.is_err());
    EXPECT_EQ(repetida.error().id, "json.read.duplicate_key") << repetida.error();
    EXPECT_EQ(repetida.error().arg("name"), "last") << repetida.error();

    // A reply that says ok but has no data, or null data, is an error and not an empty list. Data
    // given twice is refused even when both copies are equal.
    EXPECT_TRUE(leer_respuesta_eventos(R"({"ok":true})").is_err());
    EXPECT_TRUE(leer_respuesta_eventos(R"({"ok":true,"data":null})").is_err());
    EXPECT_TRUE(leer_respuesta_eventos(R"({"ok":true,"data":{"last":1,"events":[]},"data":{"last":1,"events":[]}})").is_err());
}

}  // namespace
}  // namespace vorlandmere::bandeja
