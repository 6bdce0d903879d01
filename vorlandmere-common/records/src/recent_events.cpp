/*
 * Maps RecentEvent and RecentEvents to JSON objects with one table each. Callers reach a table
 * through its table_of specialisation, which returns a reference to the same object on every call.
 */
#include "vorlandmere/records/recent_events.hpp"

namespace vorlandmere::records::json {

template <>
const Record<RecentEvent>& table_of<RecentEvent>() {
    // Built on the first call, once even with several threads, so it does not depend on the
    // initialisation order of globals in other source files.
    static const Record<RecentEvent> table{"recent event",
                                           Form::Object,
                                           {
                                               member<&RecentEvent::seq>("seq"),
                                               member<&RecentEvent::event>("event"),
                                           },
                                           "RecentEvent"};
    return table;
}

template <>
const Record<RecentEvents>& table_of<RecentEvents>() {
    static const Record<RecentEvents> table{"recent events",
                                            Form::Object,
                                            {
                                                member<&RecentEvents::last>("last"),
                                                member<&RecentEvents::events>("events"),
                                            },
                                            "RecentEvents"};
    return table;
}

}  // namespace vorlandmere::records::json
