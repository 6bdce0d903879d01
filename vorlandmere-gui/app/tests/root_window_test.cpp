// The root window object: properties notify only on change, list models are
// reset only when their list was replaced, callbacks reach their handlers,
// and the window's markup loads with the texts in place.
#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QUrl>

#include "vorlandmere/gui/app/root_window.hpp"
#include "vorlandmere/gui/app/startup.hpp"
#include "vorlandmere/gui/app/ui_texts.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::gui::app {
namespace {

// Property setters compare with the current value first: writing the same value again is silent,
// and a real change signals once and lands in `state()`.
TEST(RootWindow, SettersNotifyOnlyOnChange) {
    RootWindow w(nullptr);
    QSignalSpy page(&w, &RootWindow::pageChanged);
    QSignalSpy text(&w, &RootWindow::scan_targetChanged);
    // 0 and the empty text are the values a new window starts with, so these writes change
    // nothing.
    w.set_page(0);
    w.set_scan_target(QString());
    EXPECT_EQ(page.count(), 0);
    EXPECT_EQ(text.count(), 0);
    w.set_page(4);
    // The repeated write is the point: each spy must end at 1, not 2.
    w.set_page(4);
    w.set_scan_target(QStringLiteral("/home/ana"));
    w.set_scan_target(QStringLiteral("/home/ana"));
    EXPECT_EQ(page.count(), 1);
    EXPECT_EQ(text.count(), 1);
    EXPECT_EQ(w.state().page, 4);
    EXPECT_EQ(w.state().scan_target, "/home/ana");
    // fw_countdown starts at -1 and scan_act at true, as the window's state.
    EXPECT_EQ(w.fw_countdown(), -1);
    EXPECT_TRUE(w.scan_act());
}

// Values written into `state()` stay unannounced until `publish()`, which signals the properties
// that differ from what was last published.
TEST(RootWindow, PublishEmitsWhatTheShellChanged) {
    RootWindow w(nullptr);
    QSignalSpy busy(&w, &RootWindow::busyChanged);
    QSignalSpy count(&w, &RootWindow::busy_countChanged);
    QSignalSpy message(&w, &RootWindow::message_textChanged);
    w.state().busy_count = 2;
    w.state().busy = true;
    // Nothing is told before publishing, and then every changed value
    // is already in place when the first signal goes out.
    EXPECT_EQ(count.count(), 0);
    // Starts at -1, which neither the old count (0) nor the new one (2) can be, so the check below
    // also fails if the slot never ran. Reading 2 inside `busyChanged` shows that the other
    // property was already up to date.
    int seen_busy_count = -1;
    QObject::connect(&w, &RootWindow::busyChanged, [&] { seen_busy_count = w.busy_count(); });
    w.publish();
    EXPECT_EQ(busy.count(), 1);
    EXPECT_EQ(count.count(), 1);
    // `message_text` was not touched, so it must stay silent while its neighbours signal.
    EXPECT_EQ(message.count(), 0);
    EXPECT_EQ(seen_busy_count, 2);
    // With no change in between, a second publishing adds no signal.
    w.publish();
    EXPECT_EQ(count.count(), 1);
}

// A model reset throws the page's scroll position away, so publishing must cause one just when a
// list was replaced. Then the roles are read back as the markup would see them.
TEST(RootWindow, ListModelsResetOnlyOnReplacement) {
    RootWindow w(nullptr);
    auto* model = w.quarantine_rows();
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    w.state().quarantine_rows = {{"a1", "/tmp/x", "Eicar"}, {"b2", "/tmp/y", "Trojan"}, {"c3", "/tmp/z", "Worm"}};
    w.publish();
    EXPECT_EQ(reset.count(), 1);
    // Stops the test here on a wrong row count, as the reads below rely on three rows.
    ASSERT_EQ(model->rowCount(), 3);
    const auto roles = model->roleNames();
    // `roleNames()` maps numbers to names, so `key` searches it backwards to find the number for a
    // field name.
    const int path_role = roles.key("path_text");
    const int id_role = roles.key("item_id");
    EXPECT_EQ(model->data(model->index(1, 0), path_role).toString(), QStringLiteral("/tmp/y"));
    EXPECT_EQ(model->data(model->index(2, 0), id_role).toString(), QStringLiteral("c3"));
    // Row 3 is one past the last of three rows; the model must answer with an invalid value
    // instead of reading beyond its list.
    EXPECT_FALSE(model->data(model->index(3, 0), id_role).isValid());
    w.publish();
    EXPECT_EQ(reset.count(), 1);

    // An events reply installs its list even when the rows are the same, so
    // the page goes back to its top; publishing again without one does not.
    QSignalSpy events_reset(w.event_rows(), &QAbstractItemModel::modelReset);
    // Both passes install an equal list, so comparing rows would miss the second one. Raising
    // `event_replies` marks it as a new reply: one reset per pass gives 2, and the publishing
    // after the loop, with the counter unchanged, adds none.
    for (int reply = 0; reply < 2; ++reply) {
        w.state().event_rows = {EventRow{}};
        ++w.state().event_replies;
        w.publish();
    }
    w.publish();
    EXPECT_EQ(events_reset.count(), 2);

    // Text lists show one role, and a settings row its choices as a list.
    w.state().fw_rules = {"permitir entrada tcp puerto 22"};
    // Filled by position: the last three values are the shown choices, their stored values and the
    // index, where 1 stands for "Tag" and agrees with the value "tag".
    w.state().settings_entries = {SettingEntry{"general", "", "mail.action", "Choice", "Action", "tag",
                                               {"Reject", "Tag"}, {"reject", "tag"}, 1}};
    w.publish();
    auto* rules = w.fw_rules();
    EXPECT_EQ(rules->data(rules->index(0, 0), rules->roleNames().key("text")).toString(),
              QStringLiteral("permitir entrada tcp puerto 22"));
    auto* settings = w.settings_entries();
    const auto sroles = settings->roleNames();
    EXPECT_EQ(settings->data(settings->index(0, 0), sroles.key("choices")).toStringList(),
              QStringList({"Reject", "Tag"}));
    EXPECT_EQ(settings->data(settings->index(0, 0), sroles.key("choice_index")).toInt(), 1);
}

// Calls arriving from the markup are passed to the handlers with their texts converted, and what a
// handler writes into the state is published afterwards.
TEST(RootWindow, CallbacksRunTheirHandlersAndPublish) {
    RootWindow w(nullptr);
    // Without a handler a callback does nothing.
    w.navigate(3);
    // The callback does not move the page itself; that is the handler's job, and none is set yet.
    EXPECT_EQ(w.page(), 0);

    std::vector<std::string> calls;
    Handlers h;
    h.navigate = [&](int32_t page) {
        // Writes the state without publishing, so the single `pageChanged` counted below has to
        // come from the window's own publishing after the handler.
        w.state().page = page;
        calls.push_back("navigate " + std::to_string(page));
    };
    h.remove_firewall_entry = [&](const std::string& section, int32_t index, const std::string& shown) {
        calls.push_back("remove " + section + " " + std::to_string(index) + " " + shown);
    };
    h.edit_setting = [&](const std::string& key, const std::string& value) {
        calls.push_back("edit " + key + "=" + value);
    };
    w.set_handlers(std::move(h));
    QSignalSpy page(&w, &RootWindow::pageChanged);
    w.navigate(5);
    // The ñ shows that texts reach the handlers as UTF-8, unharmed by the conversion from QString.
    w.remove_firewall_entry(QStringLiteral("reglas"), 2, QStringLiteral("Permitir ñ"));
    w.edit_setting(QStringLiteral("mail.action"), QStringLiteral("tag ñ"));
    // Other handlers are set by now but not this one; the call must pass quietly and leave no
    // entry in `calls`.
    w.check_rootkits();
    EXPECT_EQ(page.count(), 1);
    EXPECT_EQ(w.page(), 5);
    EXPECT_EQ(calls, (std::vector<std::string>{"navigate 5", "remove reglas 2 Permitir ñ", "edit mail.action=tag ñ"}));
}

// Pins the table's order and size, since a row is addressed by its index. Rows 43 and 54 share the
// source "fw.title" but fill two different properties.
TEST(UiTexts, RowsInFillingOrder) {
    const auto& rows = ui_text_rows();
    ASSERT_EQ(rows.size(), 80u);
    EXPECT_EQ(rows[0].source, "gui.busy");
    EXPECT_EQ(rows[43].source, "fw.title");
    EXPECT_EQ(rows[43].property, "fw_title");
    EXPECT_EQ(rows[54].source, "fw.title");
    EXPECT_EQ(rows[54].property, "fw_title_page");
    EXPECT_EQ(rows[76].source, "fw.none");
    EXPECT_EQ(rows[78].source, "gui.fw.apply_again");
    EXPECT_EQ(rows[79].source, "gui.scan.stop");
    for (std::size_t i = 38; i < 42; ++i) EXPECT_TRUE(rows[i].profile) << i;
    EXPECT_EQ(rows[41].source, "servidor_correo");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Profile rows are exempt from the catalog check. For the others, getting the key itself
        // back counts as having no Spanish text.
        if (rows[i].profile) continue;
        EXPECT_NE(i18n::tr(i18n::Lang::Es, rows[i].source), rows[i].source) << "no text for " << rows[i].source;
    }
}

TEST(UiTexts, RightToLeftOnlyForArabicAndHebrew) {
    // Comparing the two conditions for equality checks both directions: the two languages must be
    // right to left, and every other one must not be.
    for (i18n::Lang lang : i18n::all_langs())
        EXPECT_EQ(right_to_left_language(lang), lang == i18n::Lang::Ar || lang == i18n::Lang::He)
            << i18n::lang_code(lang);
}

TEST(UiTexts, FilledFromTheCatalogWithTheirOwnProperties) {
    UiTexts texts(nullptr);
    texts.fill();
    const i18n::Lang lang = i18n::current_lang();
    const auto& rows = ui_text_rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // `property()` wants a C string, so the name is copied into a `std::string` that lives
        // until the end of the statement. An unknown name gives an invalid value, which the next
        // line catches.
        const QVariant v = texts.property(std::string(rows[i].property).c_str());
        ASSERT_TRUE(v.isValid()) << rows[i].property;
        EXPECT_EQ(v.toString(), texts.text(i)) << rows[i].property;
        if (!rows[i].profile) {
            EXPECT_EQ(texts.text(i).toStdString(), i18n::tr(lang, rows[i].source)) << rows[i].property;
        }
    }
    // Two properties, one source: both are filled from "fw.title".
    EXPECT_EQ(texts.fw_title(), texts.fw_title_page());
}

// The markup loads with the pinned style, at the window's sizes, and binds
// the title to the page's label and the short name.
TEST(RootWindow, MarkupLoadsWithTheWindowSizes) {
    // Declared before the engine, so it is destroyed after it and the markup does not outlive the
    // objects it is bound to.
    WindowObjects objects;
    RootWindow& root = objects.root;
    UiTexts& texts = objects.texts;
    UiBrand& brand = objects.brand;
    texts.fill();
    brand.fill();
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/Vorlandmere/Anv/Main.qml")));
    // `load` returns nothing; markup that failed to load shows as an empty list of roots, and
    // `first()` must not be called on that.
    ASSERT_FALSE(engine.rootObjects().isEmpty());
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->width(), 980);
    EXPECT_EQ(window->height(), 680);
    EXPECT_EQ(window->minimumWidth(), 918);
    EXPECT_EQ(window->minimumHeight(), 520);
    EXPECT_EQ(window->title(), texts.gui_nav_home() + QString::fromUtf8(" — VorlandMere-ANV"));
    // Nothing is reloaded here: the title follows through the page's change signal.
    root.set_page(6);
    EXPECT_EQ(window->title(), texts.fw_title() + QString::fromUtf8(" — VorlandMere-ANV"));
    root.set_page(9);
    // Page 9 has no label, so the part before the dash is empty.
    EXPECT_EQ(window->title(), QString::fromUtf8(" — VorlandMere-ANV"));
}

}  // namespace
}  // namespace vorlandmere::gui::app
