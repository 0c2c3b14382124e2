#pragma once
// Names the style sheet knows, so widgets are tagged the same way everywhere.

#include <QFont>

class QWidget;

namespace elmavor::app {

// Surfaces: the white card of forms, the top bar and the conversation pane, and the navy
// navigation surface of the login panel and the people pane.
inline constexpr const char* SURFACE = "surface";
inline constexpr const char* CARD = "card";
inline constexpr const char* NAVIGATION = "navigation";

// Marks a widget with a style class of the sheet ("primary", "title", ...).
void style_class(QWidget* widget, const char* name);

// "Segoe UI" at `points`, or the nearest sans-serif font where it is missing.
QFont ui_font(int points, bool bold = false);

// The sheet applied once at start.
QString style_sheet();

// Applies the flat theme, the palette and the sheet to the whole program; once, at start.
void configure_style();

}  // namespace elmavor::app
