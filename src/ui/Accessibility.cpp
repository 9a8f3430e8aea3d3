#include "ui/Accessibility.h"

#include <QAccessibleWidget>
#include <functional>
#include <vector>

#include "support/Norv.Lang.h"

namespace {

// Dynamic properties: the English texts a control was named with, and what it is to a reader.
constexpr const char* kNameSource = "sealoraAccessibleNameSource";
constexpr const char* kNameArg = "sealoraAccessibleNameArg";
constexpr const char* kNameShown = "sealoraAccessibleNameShown";
constexpr const char* kTipSource = "sealoraToolTipSource";
constexpr const char* kTipShown = "sealoraToolTipShown";
constexpr const char* kKeepName = "sealoraAccessibleNameKept";
constexpr const char* kRole = "sealoraAccessibleRole";
constexpr const char* kRowWidgets = "sealoraAccessibleRowWidgets";

QString Translated(const QString& AEnglish, const QVariant& AArg) {
  QString text = QString::fromStdString(TranslateText(AEnglish.toStdString()));
  if (AArg.isValid()) text.replace(QLatin1String("%1"), AArg.toString());
  return text;
}

// Shows a text in the current language from its English source. A text that code has set since
// (it differs from the one shown here last) is taken as the new English source.
void Retranslate(QWidget* AWidget, const char* ASourceProperty, const char* AShownProperty, const QVariant& AArg,
                 const QString& ACurrent, const std::function<void(const QString&)>& ASet) {
  QVariant source = AWidget->property(ASourceProperty);
  const QVariant shown = AWidget->property(AShownProperty);
  if (!source.isValid() || (shown.isValid() && shown.toString() != ACurrent)) {
    if (ACurrent.isEmpty()) return;
    source = ACurrent;
    AWidget->setProperty(ASourceProperty, source);
  }
  const QString text = Translated(source.toString(), AArg);
  AWidget->setProperty(AShownProperty, text);
  if (text != ACurrent) ASet(text);
}

// A row of a list whose rows are widgets: its parent is the list, not the list's viewport.
class TRowAccessible : public QAccessibleWidget {
 public:
  TRowAccessible(QWidget* AWidget, QAccessible::Role ARole) : QAccessibleWidget(AWidget, ARole) {}

  QAccessibleInterface* parent() const override {
    for (QWidget* p = widget()->parentWidget(); p; p = p->parentWidget())
      if (p->property(kRowWidgets).toBool()) return QAccessible::queryAccessibleInterface(p);
    return QAccessibleWidget::parent();
  }
};

// A list view whose children are the widgets of its rows, in row order.
class TRowWidgetsAccessible : public QAccessibleWidget {
 public:
  explicit TRowWidgetsAccessible(QListWidget* AList) : QAccessibleWidget(AList, QAccessible::List) {}

  int childCount() const override { return static_cast<int>(Rows().size()); }
  QAccessibleInterface* child(int AIndex) const override {
    const std::vector<QWidget*> rows = Rows();
    if (AIndex < 0 || AIndex >= static_cast<int>(rows.size())) return nullptr;
    return QAccessible::queryAccessibleInterface(rows[static_cast<size_t>(AIndex)]);
  }
  int indexOfChild(const QAccessibleInterface* AChild) const override {
    if (!AChild) return -1;
    const std::vector<QWidget*> rows = Rows();
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i] == AChild->object()) return static_cast<int>(i);
    return -1;
  }

 private:
  std::vector<QWidget*> Rows() const {
    auto* list = static_cast<QListWidget*>(widget());
    std::vector<QWidget*> rows;
    for (int i = 0; i < list->count(); ++i)
      if (QWidget* w = list->itemWidget(list->item(i))) rows.push_back(w);
    return rows;
  }
};

QAccessibleInterface* Factory(const QString& AClassName, QObject* AObject) {
  auto* widget = qobject_cast<QWidget*>(AObject);
  // Asked once per class of the object's hierarchy, the most derived first: answer that one.
  if (!widget || AClassName != QLatin1String(AObject->metaObject()->className())) return nullptr;
  if (auto* list = qobject_cast<QListWidget*>(widget); list && list->property(kRowWidgets).toBool())
    return new TRowWidgetsAccessible(list);
  if (const QVariant role = widget->property(kRole); role.isValid())
    return new TRowAccessible(widget, static_cast<QAccessible::Role>(role.toInt()));
  return nullptr;
}

void InstallFactory() {
  static const bool installed = [] {
    QAccessible::installFactory(&Factory);
    return true;
  }();
  (void)installed;
}

// An interface the toolkit made before the property was set is dropped, so the next query makes ours.
template <class TOurs>
void DropStaleInterface(QWidget* AWidget, QAccessible::Role ARole) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(AWidget);
  if (iface && (!dynamic_cast<TOurs*>(iface) || iface->role() != ARole))
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
}

}  // namespace

void TranslateAccessibleNames(QWidget* ARoot) {
  if (!ARoot) return;
  QList<QWidget*> widgets = ARoot->findChildren<QWidget*>();
  widgets.prepend(ARoot);
  for (QWidget* w : widgets) {
    if (!w->property(kKeepName).toBool())
      Retranslate(w, kNameSource, kNameShown, w->property(kNameArg), w->accessibleName(),
                  [w](const QString& AText) { w->setAccessibleName(AText); });
    Retranslate(w, kTipSource, kTipShown, {}, w->toolTip(), [w](const QString& AText) { w->setToolTip(AText); });
  }
}

void SetTranslatedAccessibleName(QWidget* AWidget, const QString& AEnglish, const QString& AArg) {
  AWidget->setProperty(kNameSource, AEnglish);
  AWidget->setProperty(kNameArg, AArg.isNull() ? QVariant() : QVariant(AArg));
  const QString name = Translated(AEnglish, AWidget->property(kNameArg));
  AWidget->setProperty(kNameShown, name);
  AWidget->setAccessibleName(name);
}

void KeepAccessibleName(QWidget* AWidget, const QString& AName) {
  AWidget->setProperty(kKeepName, true);
  if (AWidget->accessibleName() != AName) AWidget->setAccessibleName(AName);
}

void ExposeRowWidgets(QListWidget* AList) {
  InstallFactory();
  AList->setProperty(kRowWidgets, true);
  DropStaleInterface<TRowWidgetsAccessible>(AList, QAccessible::List);
}

void SetAccessibleRole(QWidget* AWidget, QAccessible::Role ARole) {
  InstallFactory();
  AWidget->setProperty(kRole, static_cast<int>(ARole));
  DropStaleInterface<TRowAccessible>(AWidget, ARole);
}

void RaiseAccessibleAlert(QWidget* AWidget) {
  QAccessibleEvent event(AWidget, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}
