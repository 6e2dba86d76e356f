// Renders the settings sheet with each page selected, and the restart question, to PNG files:
//   ostrapanel_screenshots <directory of config.xml> <output directory>
// The windows are the program's own: the sheet with the caption made of the program's title and
// its version resource, and the restart question.
// Run it without a display (QT_QPA_PLATFORM=offscreen); scripts/screenshots.sh does.
#include "configtool/CConfigDlg.h"
#include "configtool/CRestartDlg.h"
#include "configtool/CVersionInfo.h"
#include "platform/dialogs/Afx.h"
#include "settings/CLocalSettings.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QWidget>

#include <cstdio>
#include <string>

namespace
{

// The window system draws no title bar without a display; a plain one is painted above the
// window so the picture shows the caption and the icon, as a desktop would.
QImage Framed(QWidget* window)
{
    QImage content = window->grab().toImage();
    const int border = 1;
    const int bar = 24;
    QImage image(content.width() + 2 * border, content.height() + bar + 2 * border,
                 QImage::Format_ARGB32);
    image.fill(QColor(0x5a, 0x5a, 0x5a));
    QPainter painter(&image);
    painter.fillRect(border, border, content.width(), bar, QColor(0x2f, 0x4f, 0x7f));
    int x = border + 4;
    QIcon icon = window->windowIcon();
    if (!icon.isNull())
    {
        painter.drawPixmap(x, border + (bar - 16) / 2, icon.pixmap(16, 16));
        x += 16 + 6;
    }
    QFont font = window->font();
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(x, border, content.width() - x - 28, bar),
                     Qt::AlignVCenter | Qt::AlignLeft, window->windowTitle());
    // The close box.
    QRect close(border + content.width() - 22, border + 4, 16, 16);
    painter.drawLine(close.topLeft() + QPoint(4, 4), close.bottomRight() - QPoint(4, 4));
    painter.drawLine(close.topRight() + QPoint(-4, 4), close.bottomLeft() + QPoint(4, -4));
    painter.drawImage(border, border + bar, content);
    return image;
}

bool Save(QWidget* window, const std::string& path)
{
    QApplication::processEvents();
    bool saved = Framed(window).save(QString::fromStdString(path), "PNG");
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", path.c_str());
    return saved;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s <config directory> <output directory>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    SetMessageBoxAnswerer(
        [](const MESSAGEBOX_REQUEST& request)
        {
            std::fprintf(stderr, "message: %s\n", request.text.GetString());
            return IDOK;
        });
    CLocalSettings settings(argv[1]);
    settings.Load();
    CVersionInfo version;
    CString caption =
        LoadResourceString(AFX_IDS_APP_TITLE) + " ver. " + version.GetProductVersion();
    std::string out = argv[2];

    bool ok = true;
    {
        CConfigDlg sheet(&settings, caption);
        sheet.Create();
        const char* names[] = {"1-server", "2-authentication", "3-exclusions", "4-inclusions",
                               "5-misc"};
        for (int i = 0; i < sheet.GetPageCount(); ++i)
        {
            sheet.SetActivePage(i);
            ok = Save(sheet.GetSafeHwnd(), out + "/sheet-" + names[i] + ".png") && ok;
        }
        sheet.PressButton(PSBTN_CANCEL);
    }
    {
        CRestartDlg restart;
        restart.Create();
        ok = Save(restart.GetSafeHwnd(), out + "/restart.png") && ok;
    }
    return ok ? 0 : 1;
}
