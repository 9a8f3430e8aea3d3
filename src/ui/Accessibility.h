#pragma once
// What a screen reader needs beyond the toolkit's defaults: names and tool
// tips in the current language, rows built of widgets inside a list view that
// it can walk into, and an alert raised for something the user must act on.
#include <QAccessible>
#include <QListWidget>
#include <QString>
#include <QWidget>

// Renames ARoot and every control below it in the current language from the English accessible
// name and tool tip each had when first seen here. Controls marked with KeepAccessibleName
// (their names are data) are left alone.
void TranslateAccessibleNames(QWidget* ARoot);
// Names a control from an English text, shown in the current language and renamed at each
// language change; a "%1" in it is replaced by AArg, which is data and never translated.
void SetTranslatedAccessibleName(QWidget* AWidget, const QString& AEnglish, const QString& AArg = {});
// Names a control with data (a device value, an alert's countdown): never translated.
void KeepAccessibleName(QWidget* AWidget, const QString& AName);

// The list exposes the widgets of its rows as its children, so that a screen reader finds
// what they hold (labels, buttons), instead of the rows' empty items.
void ExposeRowWidgets(QListWidget* AList);
// A widget that a screen reader sees in the given role (a row of such a list: ListItem,
// AlertMessage, ...), named by its accessible name.
void SetAccessibleRole(QWidget* AWidget, QAccessible::Role ARole);
// Tells screen readers that AWidget needs the user's attention now.
void RaiseAccessibleAlert(QWidget* AWidget);
