/*
 * Turns the font and the dialog units of a template into pixels. DialogFont picks the font,
 * GetDialogBaseUnits measures it, and MapDialogRect scales a rectangle by those measurements. Use
 * the units of the font the dialog really shows, or texts will not fit their controls.
 */
#include "platform/dialogs/DialogUnits.h"

#include "platform/dialogs/DialogResources.h"

#include <QFontMetrics>

#include <cstring>
#include <strings.h>

namespace
{

int MulDiv(int number, int numerator, int denominator)
{
    // Widened so that the product cannot overflow. Half is added with the product's sign because
    // division truncates: 14/4 gives 16/4 = 4, and -14/4 gives -4.
    long long product = static_cast<long long>(number) * numerator;
    // Rounds half away from zero, as the Windows routine does.
    long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

} // namespace

QFont DialogFont(const char* face, int pointSize)
{
    QString family = QString::fromUtf8(face != nullptr ? face : "");
    if (face == nullptr || strcasecmp(face, "MS Shell Dlg") == 0 ||
        strcasecmp(face, "MS Shell Dlg 2") == 0 || strcasecmp(face, "MS Sans Serif") == 0 ||
        strcasecmp(face, "Tahoma") == 0 || strcasecmp(face, "Segoe UI") == 0)
        family = QStringLiteral("DejaVu Sans");
    QFont font(family);
    font.setStyleHint(QFont::SansSerif);
    // Points to pixels at 96 dots per inch: 8 points give 768/72, rounded to 11 pixels. A size of
    // zero or less counts as 8.
    font.setPixelSize(MulDiv(pointSize > 0 ? pointSize : 8, 96, 72));
    font.setKerning(false);
    return font;
}

QFont DialogFont(const DIALOG_RESOURCE& dialog)
{
    return DialogFont(dialog.fontFace, dialog.pointSize);
}

DialogBaseUnits GetDialogBaseUnits(const QFont& font)
{
    QFontMetrics metrics(font);
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    int width = metrics.horizontalAdvance(letters);
    // Dividing by 26 gives twice the average of the 52 letters, so adding 1 and halving rounds it:
    // 354 pixels give 13, then 7.
    return DialogBaseUnits{(width / 26 + 1) / 2, metrics.height()};
}

QRect MapDialogRect(const DialogBaseUnits& units, int x, int y, int cx, int cy)
{
    return QRect(MulDiv(x, units.cx, 4), MulDiv(y, units.cy, 8), MulDiv(cx, units.cx, 4),
                 MulDiv(cy, units.cy, 8));
}
