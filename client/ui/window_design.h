// What the windows share of their design: the fonts they are drawn in, the frame of a dialog with
// a system menu only, and the place in the middle of the screen.
#pragma once

#include <QFont>
#include <QSize>
#include <QWidget>

namespace sarnol {

// A dialog frame with a caption and a close button, without minimise or maximise.
inline constexpr Qt::WindowFlags kSystemMenuDialog =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
    Qt::WindowCloseButtonHint;

// The font of the window's design, the family of the platform where it is missing.
QFont DesignFont(const QStringList& families, int pixel_size);
// The classic sans-serif font of the forms.
inline QFont MsSansSerif(int pixel_size) {
  return DesignFont({"MS Sans Serif", "Microsoft Sans Serif"}, pixel_size);
}

// Moves the window so that its outer size sits in the middle of its screen's work area.
void CentreOnScreen(QWidget* window, QSize outer_size);

}  // namespace sarnol
