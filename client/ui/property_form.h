// TPropertyForm, the settings dialog and the program's main window: it shows the settings model
// (the update kind, the source folder or list of folders, and the components to update) and passes
// every change of its controls to it. OK saves the choices into UpdaterParams and runs the update;
// the dialog then finishes accepted. Cancel finishes it rejected without
// saving. A failed connection or update leaves it open for another try. User-interface thread only;
// UpdaterParams must exist.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "client/ui/action_link.h"
#include "client/ui/anchors.h"
#include "client/updater/1_parameters/settings_model.h"

class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;

namespace sarnol {

// What OK reaches beyond the dialog; unset actions are the program's own.
using PropertyFormActions = SettingsActions;

class TPropertyForm : public QDialog {
 public:
  explicit TPropertyForm(PropertyFormActions actions = {});

  // The program's entry: runs the whole start-up with these windows, or with the console when no
  // display is to be used, and returns the process's exit status. Defined by the program.
  static int Start();

  void OkActionExecute();
  void CancelActionExecute();

  int CountChecked() const { return model_.CountChecked(); }
  std::vector<std::string> ResList() const { return model_.ResList(); }

  QGroupBox* grpType() const { return grpType_; }
  QRadioButton* cmbShare() const { return cmbShare_; }
  QLabel* lblPath() const { return lblPath_; }
  QLineEdit* edtPath() const { return edtPath_; }
  QRadioButton* cmbCORBA() const { return cmbCORBA_; }
  QRadioButton* cmbExPathes() const { return cmbExPathes_; }
  QLabel* lblExPathes() const { return lblExPathes_; }
  QLineEdit* edtExPathes() const { return edtExPathes_; }
  QGroupBox* grpList() const { return grpList_; }
  QListWidget* lstList() const { return lstList_; }
  QPushButton* btnOK() const { return btnOK_; }
  QPushButton* btnCancel() const { return btnCancel_; }
  QAction* OkAction() const { return OkAction_; }
  QAction* CancelAction() const { return CancelAction_; }

 protected:
  void reject() override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Loads the settings and shows them in the controls; an error while loading is shown in the
  // error box and the controls show what was loaded.
  void FormCreate();
  // The enabling rules, run after every change that they depend on.
  void aclPropertyUpdate();
  void OkActionUpdate();
  void lstListClickCheck(QListWidgetItem* item);
  // Runs one handler at the window's boundary: an error that escapes it is shown in the standard
  // error box.
  void Guarded(const std::function<void()>& handler);

  // The settings the controls show; each change of a control is passed to it.
  SettingsModel model_;

  QGroupBox* grpType_;
  QRadioButton* cmbShare_;
  QLabel* lblPath_;
  QLineEdit* edtPath_;
  QRadioButton* cmbCORBA_;
  QRadioButton* cmbExPathes_;
  QLabel* lblExPathes_;
  QLineEdit* edtExPathes_;
  QGroupBox* grpList_;
  QListWidget* lstList_;
  QPushButton* btnOK_;
  QPushButton* btnCancel_;
  QAction* OkAction_;
  QAction* CancelAction_;
  ActionLink ok_link_;
  ActionLink cancel_link_;
  Anchors anchors_;
};

}  // namespace sarnol
