// Dialog units: a template gives positions and sizes in units of its font, a quarter of the
// average character width horizontally and an eighth of the character height vertically.
#pragma once

#include <QFont>
#include <QRect>

struct DIALOG_RESOURCE;

struct DialogBaseUnits
{
    int cx; // average character width in pixels
    int cy; // character height in pixels
};

// The font a template names, as installed here: "MS Shell Dlg" (and its relatives) become the
// installed sans font, DejaVu Sans. The size is set in pixels at 96 dots per inch, so a layout
// does not depend on the screen the window system reports.
QFont DialogFont(const char* face, int pointSize);
QFont DialogFont(const DIALOG_RESOURCE& dialog);

// The base units of `font`: the average width of the 52 letters A-Z and a-z, rounded, and the
// height of a line.
DialogBaseUnits GetDialogBaseUnits(const QFont& font);

// The pixel rectangle of a rectangle in dialog units (MapDialogRect).
QRect MapDialogRect(const DialogBaseUnits& units, int x, int y, int cx, int cy);
