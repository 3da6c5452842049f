// A button bound to an action: the button shows the action's caption, hint and enabled state, and
// clicking it runs the action. Binding again replaces the previous action.
#pragma once

#include <QMetaObject>

class QAction;
class QPushButton;

namespace sarnol {

class ActionLink {
 public:
  void Bind(QPushButton* button, QAction* action);
  QAction* Action() const { return action_; }

 private:
  QAction* action_ = nullptr;
  QMetaObject::Connection click_;
  QMetaObject::Connection state_;
};

}  // namespace sarnol
