// Helpers of the window tests: pictures of windows for people to look at, and answering a modal
// window that a call under test opens.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

namespace sarnol::testing {

// Saves the window's picture as build/<kind>/window-pictures/<name>.png, and checks that the file
// holds a picture of the window's size with something drawn on it.
inline void SaveShot(QWidget* window, const std::string& name) {
  SCOPED_TRACE(name);
  const QString folder = QString(CU_BINARY_DIR) + "/window-pictures";
  QDir().mkpath(folder);
  const QString path = folder + "/" + QString::fromStdString(name) + ".png";
  QFile::remove(path);
  EXPECT_TRUE(window->grab().save(path));
  EXPECT_GT(QFileInfo(path).size(), 0);
  const QImage picture(path);
  EXPECT_EQ(picture.size(), window->size() * window->devicePixelRatio());
  bool drawn = false;
  const QRgb background = picture.isNull() ? 0 : picture.pixel(0, 0);
  for (int y = 0; y < picture.height() && !drawn; ++y) {
    for (int x = 0; x < picture.width() && !drawn; ++x) drawn = picture.pixel(x, y) != background;
  }
  EXPECT_TRUE(drawn);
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
