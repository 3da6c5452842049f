// Anchors of controls to the edges of their parent: a control keeps its distance to each edge it is
// anchored to, so it moves with a right or bottom edge and stretches between two opposite ones.
// Call Apply from the parent's resize event.
#pragma once

#include <QRect>
#include <QSize>
#include <vector>

class QWidget;

namespace sarnol {

enum Anchor : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

class Anchors {
 public:
  // Places the control at its designed rectangle within a parent of the designed size and keeps
  // it anchored from then on.
  void Add(QWidget* control, const QRect& designed, unsigned anchors, const QSize& parent_size);
  // Repositions every control for its parent's current size.
  void Apply() const;

 private:
  struct Entry {
    QWidget* control;
    QRect designed;
    unsigned anchors;
    QSize parent_size;
  };
  std::vector<Entry> entries_;
};

}  // namespace sarnol
