/*
 * Repositions controls after a parent's resize, always from the designed rectangle kept by Add and
 * never from the current one, so rounding does not build up over many resizes.
 */
#include "client/ui/anchors.h"

#include <QWidget>
#include <algorithm>

namespace sarnol {
namespace {

// One axis: the start and length for the parent's new length.
void Place(int start, int length, int designed_parent, int parent, bool near, bool far,
           int& new_start, int& new_length) {
  // For a parent designed at 400 and now 500, grow is 100: anchored to both edges, length 80
  // becomes 180; far only, start 300 becomes 400; neither, start 100 becomes 150.
  const int grow = parent - designed_parent;
  new_start = start;
  new_length = length;
  if (near && far) {
    new_length = length + grow;
  } else if (far) {
    new_start = start + grow;
  } else if (!near) {
    // Anchored to neither edge: keeps its place relative to the centre.
    new_start = start + grow / 2;
  }
}

}  // namespace

void Anchors::Add(QWidget* control, const QRect& designed, unsigned anchors,
                  const QSize& parent_size) {
  control->setGeometry(designed);
  entries_.push_back({control, designed, anchors, parent_size});
}

void Anchors::Apply() const {
  for (const Entry& e : entries_) {
    const QWidget* parent = e.control->parentWidget();
    if (!parent) continue;
    int x, w, y, h;
    Place(e.designed.x(), e.designed.width(), e.parent_size.width(), parent->width(),
          e.anchors & akLeft, e.anchors & akRight, x, w);
    Place(e.designed.y(), e.designed.height(), e.parent_size.height(), parent->height(),
          e.anchors & akTop, e.anchors & akBottom, y, h);
    // A shrunken parent can make a stretched length negative; it stops at 0.
    e.control->setGeometry(x, y, std::max(0, w), std::max(0, h));
  }
}

}  // namespace sarnol
