// A page of the window alone in a window of its own, offscreen, over the
// real root window and texts, for tests that read it as assistive
// technology does.
#pragma once

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>
#include <QTest>
#include <QUrl>

#include <memory>
#include <vector>

#include "accessible_tree.hpp"
#include "vorlandmere/gui/app/startup.hpp"

namespace vorlandmere::gui::app::testing {

class PageWindowTest : public ::testing::Test {
protected:
    // Shows the module's component `page` filling a window of `width` by
    // `height`.
    void open_page(const QString& page, int width, int height) {
        objects_.texts.fill();
        objects_.brand.fill();
        engine_.addImportPath(QStringLiteral("qrc:/"));
        component_ = std::make_unique<QQmlComponent>(&engine_);
        component_->setData(QStringLiteral("import QtQuick\n"
                                           "import Vorlandmere.Anv\n"
                                           "Window {\n"
                                           "    width: %1; height: %2; visible: true\n"
                                           "    %3 { anchors.fill: parent }\n"
                                           "}\n")
                                .arg(width)
                                .arg(height)
                                .arg(page)
                                .toUtf8(),
                            QUrl(QStringLiteral("qrc:/page_window_test.qml")));
        window_.reset(qobject_cast<QQuickWindow*>(component_->create()));
        ASSERT_NE(window_, nullptr) << component_->errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    // The accessible tree once the last change has been drawn.
    std::vector<AccessibleNode> tree() {
        QTest::qWait(30);
        return accessible_tree(window_.get());
    }

    WindowObjects objects_;
    QQmlEngine engine_;
    std::unique_ptr<QQmlComponent> component_;
    std::unique_ptr<QQuickWindow> window_;
};

}  // namespace vorlandmere::gui::app::testing
