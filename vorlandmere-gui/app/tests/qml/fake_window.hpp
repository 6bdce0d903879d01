// The root window as the page tests see it: the real `RootWindow` singleton,
// with every callback recorded instead of handled, and a way to fill its
// lists from the test's markup. Reached in the tests as the context
// property `fake`:
//
//   fake.reset()                 empty state (defaults), no recorded calls
//   fake.calls                   every callback so far, oldest first, as
//                                {name: "start_scan", args: [...]}
//   fake.count("navigate")       how many times one callback ran
//   fake.last_args("navigate")   the arguments of its latest run ([] if none)
//   fake.clear_calls()           forgets the calls, keeps the state
//   fake.tr("gui.state.stale")   a catalog text in the run's language
//   fake.set_rows("scan_threats", [{threat_name: "x", file_path: "/y"}])
//                                replaces one list of the window state by
//                                its field names (a text list takes strings)
//                                and publishes it; missing fields keep their
//                                defaults. `force` true resets the model even
//                                when the rows are equal, as a new reply does.
//
// Plain properties are written on `RootWindow` itself (they are writable
// and notify). A recorded callback changes nothing in the state, so a test
// says what the shell's answer would be by writing it.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "vorlandmere/gui/app/root_window.hpp"

namespace vorlandmere::gui::app::testing {

class FakeWindow : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList calls READ calls NOTIFY callsChanged)
public:
    explicit FakeWindow(RootWindow* window, QObject* parent = nullptr);

    QVariantList calls() const { return calls_; }

    Q_INVOKABLE void reset();
    Q_INVOKABLE void clear_calls();
    Q_INVOKABLE int count(const QString& name) const;
    Q_INVOKABLE QVariantList last_args(const QString& name) const;
    Q_INVOKABLE QString tr(const QString& key) const;
    // False (and a warning) for an unknown list name.
    Q_INVOKABLE bool set_rows(const QString& list, const QVariantList& rows, bool force = false);

signals:
    void callsChanged();

private:
    void record(const QString& name, QVariantList args);

    RootWindow* window_;
    QVariantList calls_;
};

}  // namespace vorlandmere::gui::app::testing
