// The root window's list models: each holds a copy of one list of the
// window state and is reset whole when that list is replaced, so the pages
// rebuild their rows from the new content.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QVariant>

#include "vorlandmere/gui/state.hpp"

namespace vorlandmere::gui::app {

// The roles of a row record: its fields by name, in declaration order.
template <class Row>
struct RowRoles;

// Position matters here: the entry at index i becomes role Qt::UserRole + 1 + i in RowListModel,
// so inserting a field shifts the numbers after it. Markup that reads roles by name does not
// notice.
template <class Row>
using RoleList = std::vector<std::pair<QByteArray, std::function<QVariant(const Row&)>>>;

// Overload resolution on the field's type picks the conversion, so a row field of a new type needs
// its own overload. A plain C string would land in the bool one, because pointer to bool beats the
// conversion to std::string.
QVariant to_variant(const std::string& s);
QVariant to_variant(const std::vector<std::string>& v);
inline QVariant to_variant(bool b) { return QVariant(b); }
inline QVariant to_variant(int32_t n) { return QVariant(static_cast<int>(n)); }

// The field's name becomes the role's name, so renaming a struct field also renames what the
// markup must read. The lambda is generic because the macro is not told the row type;
// std::function supplies it.
#define VL_ROLE(field) {QByteArrayLiteral(#field), [](const auto& r) { return to_variant(r.field); }}

template <>
struct RowRoles<ScanThreatRow> {
    static RoleList<ScanThreatRow> list() {
        return {VL_ROLE(threat_name), VL_ROLE(file_path), VL_ROLE(outcome_text), VL_ROLE(partial)};
    }
};
template <>
struct RowRoles<FindingRow> {
    static RoleList<FindingRow> list() { return {VL_ROLE(detail_text), VL_ROLE(title_text)}; }
};
template <>
struct RowRoles<QuarantineRow> {
    static RoleList<QuarantineRow> list() { return {VL_ROLE(item_id), VL_ROLE(path_text), VL_ROLE(threat_name)}; }
};
template <>
struct RowRoles<EventRow> {
    static RoleList<EventRow> list() {
        return {VL_ROLE(action_text), VL_ROLE(threat_names), VL_ROLE(file_name), VL_ROLE(folder),
                VL_ROLE(time_text),   VL_ROLE(reason_text),  VL_ROLE(level)};
    }
};
template <>
struct RowRoles<C2Row> {
    static RoleList<C2Row> list() { return {VL_ROLE(c2_address), VL_ROLE(c2_line)}; }
};
template <>
struct RowRoles<SettingEntry> {
    static RoleList<SettingEntry> list() {
        return {VL_ROLE(group), VL_ROLE(description), VL_ROLE(key),           VL_ROLE(kind),        VL_ROLE(label),
                VL_ROLE(value), VL_ROLE(choices),     VL_ROLE(choice_values), VL_ROLE(choice_index)};
    }
};
template <>
struct RowRoles<HelpIndexRow> {
    static RoleList<HelpIndexRow> list() {
        return {VL_ROLE(id), VL_ROLE(section), VL_ROLE(title), VL_ROLE(selected), VL_ROLE(header)};
    }
};
template <>
struct RowRoles<HelpAzRow> {
    static RoleList<HelpAzRow> list() { return {VL_ROLE(id), VL_ROLE(letter), VL_ROLE(phrase), VL_ROLE(header)}; }
};
template <>
struct RowRoles<HelpBlock> {
    static RoleList<HelpBlock> list() { return {VL_ROLE(text), VL_ROLE(kind), VL_ROLE(highlight)}; }
};
// A list of texts: one role, `text`.
template <>
struct RowRoles<std::string> {
    // A std::string has no named field for the macro to read, so the role is written out by hand.
    static RoleList<std::string> list() {
        return {{QByteArrayLiteral("text"), [](const std::string& s) { return to_variant(s); }}};
    }
};

#undef VL_ROLE

template <class Row>
class RowListModel : public QAbstractListModel {
public:
    explicit RowListModel(QObject* parent = nullptr) : QAbstractListModel(parent), roles_(RowRoles<Row>::list()) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        // Undoes the numbering of roleNames(): Qt::UserRole + 1 gives 0, Qt::UserRole + 2 gives 1.
        // Built-in roles such as Qt::DisplayRole (0) come out negative and get an empty QVariant
        // below.
        const int i = role - Qt::UserRole - 1;
        if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size() || i < 0 ||
            static_cast<std::size_t>(i) >= roles_.size())
            return {};
        return roles_[static_cast<std::size_t>(i)].second(rows_[static_cast<std::size_t>(index.row())]);
    }
    QHash<int, QByteArray> roleNames() const override {
        QHash<int, QByteArray> names;
        // For QuarantineRow this gives item_id Qt::UserRole + 1, path_text + 2 and threat_name +
        // 3. The offset must stay the same as in data().
        for (std::size_t i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + 1 + static_cast<int>(i), roles_[i].first);
        return names;
    }

    // Replaces every row at once.
    void replace(const std::vector<Row>& rows) {
        // The assignment has to sit between the begin and end calls: attached views drop their
        // rows and indexes around a reset, and would otherwise keep positions into the old vector.
        beginResetModel();
        rows_ = rows;
        endResetModel();
    }
    // A reference to the model's own copy, whose content changes with the next replace().
    const std::vector<Row>& rows() const { return rows_; }

private:
    RoleList<Row> roles_;
    std::vector<Row> rows_;
};

using TextListModel = RowListModel<std::string>;

}  // namespace vorlandmere::gui::app
