// What screen readers learn about the window layer's widgets, through Qt's accessibility.
#include <QAccessible>
#include <QAccessibleWidget>

#include "platform/ui/UiQt.h"

namespace ui {

namespace {

// Plain QWidgets stand in for a form's window and for the status bar; Qt would present both as
// anonymous client areas. A widget that names its role in a property gets that role. Only plain
// widgets: a Qt control's own interface (a label's text, a bar's value) must stay.
QAccessibleInterface* interfaceWithOwnRole(const QString& className, QObject* object) {
    if (className != QLatin1String("QWidget") || !object || !object->isWidgetType()) return nullptr;
    const QVariant role = object->property(kAccessibleRoleProperty);
    if (!role.isValid()) return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object),
                                 static_cast<QAccessible::Role>(role.toInt()));
}

}  // namespace

void installAccessibleRoles() { QAccessible::installFactory(interfaceWithOwnRole); }

void removeAccessibleRoles() { QAccessible::removeFactory(interfaceWithOwnRole); }

void setAccessibleRole(QWidget& widget, QAccessible::Role role) {
    widget.setProperty(kAccessibleRoleProperty, static_cast<int>(role));
}

void giveAccessibleName(QWidget& widget, const std::string& name) {
    // Spaces around a designed text are layout, not words; and an unchanged name is not news.
    const QString trimmed = toQt(name).trimmed();
    if (widget.accessibleName() != trimmed) widget.setAccessibleName(trimmed);
}

}  // namespace ui
