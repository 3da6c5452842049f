/*
 * Builds fonts from a family list with a sans-serif fallback hint, and centres windows in their
 * screen's work area.
 */
#include "client/ui/window_design.h"

#include <QScreen>

namespace sarnol {

QFont DesignFont(const QStringList& families, int pixel_size) {
  QFont font;
  font.setFamilies(families);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixel_size);
  return font;
}

void CentreOnScreen(QWidget* window, QSize outer_size) {
  if (const QScreen* screen = window->screen()) {
    const QRect area = screen->availableGeometry();
    // A 490 by 58 window starts 245 left of the centre and 29 above it.
    window->move(area.center() - QPoint(outer_size.width() / 2, outer_size.height() / 2));
  }
}

}  // namespace sarnol
