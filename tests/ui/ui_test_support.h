// Helpers of the window tests: pictures of windows for people to look at, and answering a modal
// window that a call under test opens.
#pragma once

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

namespace sarnol::testing {

// Saves the window's picture as build/<kind>/ui-shots/<name>.png.
inline void SaveShot(QWidget* window, const std::string& name) {
  const QString folder = QString(CU_BINARY_DIR) + "/ui-shots";
  QDir().mkpath(folder);
  window->grab().save(folder + "/" + QString::fromStdString(name) + ".png");
}

// Runs the action on the next modal window that opens (once the event loop runs), then lets it
// be. The action is given the window.
inline void OnModal(std::function<void(QWidget*)> action) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, action = std::move(action)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    action(modal);
  });
  timer->start();
}

}  // namespace sarnol::testing
