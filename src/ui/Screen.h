#pragma once
// What the window's screens share: the brand's look, colours from ARGB values,
// and whether a screen is the page its tab control shows.
#include <QColor>
#include <QString>
#include <cstdint>

class QEvent;
class QWidget;

// The brand the window is dressed in.
enum class TLook { Generic, Orvantis };

// The colour of an ARGB value.
QColor Argb(uint32_t AValue);

// Whether the page is the one its tab control shows.
bool IsShownPage(const QWidget* APage);

// Whether a focus change leaves an edit: Enter, or the focus moving on inside this window. The window
// losing activation (another program, or a message box of ours) or a popup opening is no leave: the
// edit gets the focus back as it was, text and all.
bool LeavesEdit(const QEvent* AEvent);
