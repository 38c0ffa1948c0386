// Fonts: the designed families and the installed ones that stand in for them.
#include <QFont>
#include <QFontInfo>
#include <vector>

#include "platform/ui/UiQt.h"

namespace ui {

namespace {

struct FontStandIn {
    const char* family;
    QStringList substitutes;
    QFont::StyleHint hint;
};

// Designed families that a Linux desktop does not have, and the installed ones closest to them.
const std::vector<FontStandIn>& fontStandIns() {
    static const std::vector<FontStandIn> standIns = {
        {"MS Sans Serif", {"DejaVu Sans", "Liberation Sans", "Noto Sans"}, QFont::SansSerif},
        {"Arial monospaced for SAP",
         {"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono"},
         QFont::Monospace},
    };
    return standIns;
}

}  // namespace

void registerFontSubstitutes() {
    for (const FontStandIn& standIn : fontStandIns())
        QFont::insertSubstitutions(standIn.family, standIn.substitutes);
}

QFont makeFont(const std::string& family, int pixelHeight) {
    QFont font(toQt(family));
    font.setPixelSize(pixelHeight);
    for (const FontStandIn& standIn : fontStandIns())
        if (family == standIn.family) font.setStyleHint(standIn.hint);
    return font;
}

int fontPixelHeight(const QFont& font) {
    return font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
}

}  // namespace ui
