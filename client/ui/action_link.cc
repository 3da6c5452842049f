/*
 * Keeps a button in step with one action through two stored signal connections.
 */
#include "client/ui/action_link.h"

#include <QAction>
#include <QPushButton>

namespace sarnol {

void ActionLink::Bind(QPushButton* button, QAction* action) {
  // Both old connections go first, so a click cannot trigger two actions; on the first Bind they
  // are empty and disconnecting does nothing.
  QObject::disconnect(click_);
  QObject::disconnect(state_);
  action_ = action;
  auto follow = [button, action] {
    button->setText(action->text());
    button->setToolTip(action->toolTip() == action->text() ? QString() : action->toolTip());
    button->setEnabled(action->isEnabled());
  };
  follow();
  click_ = QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
  state_ = QObject::connect(action, &QAction::changed, button, follow);
}

}  // namespace sarnol
